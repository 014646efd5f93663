/*
 * Builds the request for the published version file and accepts an answer only when it reads as a
 * short dotted number.
 */
#include "core/update_check.h"

#include <cstdlib>

#include "build_config.h"
#include "text/lines.h"

namespace zelkor::updates {

std::string version_url() {
  // A variable that is set but empty counts as unset.
  if (const char* v = std::getenv("ZELKOR_VERSION_URL"); v && *v) return v;
  return build::VERSION_URL;
}

http::Request version_request(double timeout) {
  http::Request r;
  r.url = version_url();
  r.connect_timeout = timeout;
  r.timeout = timeout;
  r.total_timeout = timeout;
  r.proxy.clear();
  return r;
}

std::optional<std::string> remote_version(std::string_view body) {
  std::string_view v = text::strip(body);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // " v1.7.0\n" arrives here as "1.7.0" and passes; "v" alone arrives empty and names no version.
  if (v.empty() || v.size() > 32 || v.front() == '.' || v.back() == '.') return std::nullopt;
  if (v.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

}  // namespace zelkor::updates
