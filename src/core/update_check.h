#pragma once
// The update check's pieces shared by `zelkor help` and the application:
// where the version file is, how it is asked for, and what in its answer
// counts as a version.
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"

namespace zelkor::updates {

/// The version file's address: $ZELKOR_VERSION_URL or the build setting.
std::string version_url();

/// A GET of the version file with `timeout` seconds for each phase; the
/// environment's proxy settings are ignored.
http::Request version_request(double timeout);

/// The version an answer names: surrounding white space and leading "v"s
/// removed, then digits and dots, beginning and ending with a digit, at most
/// 32 characters. Anything else (a captive portal's page, a server's error
/// page) names none.
std::optional<std::string> remote_version(std::string_view body);

}  // namespace zelkor::updates
