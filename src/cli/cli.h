#pragma once
// The command line: argument handling, help, the update check and dispatch.
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/version.h"

namespace zelkor::cli {

inline constexpr const char* VERSION = ZELKOR_VERSION;
inline constexpr int DEFAULT_WEB_PORT = 10365;

/// The settings for a command, or nothing when they could not be written
/// back (the reason is on stderr; the command then ends with status 1).
std::optional<Settings> load_settings();

/// The help text, with the update notice when `latest` is given.
std::string help_text(const std::optional<std::string>& latest);

/// Runs the program on `args` (the arguments after the program name);
/// `argv` is the full vector for the debug log. Returns the exit status.
int main(const std::vector<std::string>& argv, const std::vector<std::string>& args);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// The arguments without any "--log", and whether one was there.
std::pair<std::vector<std::string>, bool> _extract_log_flag(const std::vector<std::string>& args);

/// Asks the version endpoint; the newer version text, or nothing.
std::optional<std::string> _check_for_update();

}  // namespace detail

}  // namespace zelkor::cli
