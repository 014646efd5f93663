#pragma once
// `zelkor web`: serves the application to browsers until the process is stopped.
#include <string>

namespace zelkor::web {

/// Starts the server on `port` with the public URL (empty: none), prints
/// the start line and the address to open, and serves until SIGINT, SIGTERM
/// or SIGHUP; then ends every application. Returns the exit status: 1, with
/// the reason on standard error, when the server cannot start.
int cmd_web(long long port, const std::string& public_url);

}  // namespace zelkor::web
