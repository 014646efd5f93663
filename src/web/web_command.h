#pragma once
// `zelkor web`: serves the application to browsers until the process is stopped.
#include <string>

namespace zelkor::web {

/// The address listened on when none is given: every interface.
inline constexpr const char* DEFAULT_HOST = "0.0.0.0";

/// What `zelkor web --help` prints.
std::string web_help_text();

/// Starts the server on `host` and `port` with the public URL (empty:
/// none), prints the start line and the address to open, and serves until
/// SIGINT, SIGTERM or SIGHUP; then ends every application. Returns the exit
/// status: 1, with the reason on standard error, when the server cannot start.
int cmd_web(long long port, const std::string& public_url, const std::string& host = DEFAULT_HOST);

}  // namespace zelkor::web
