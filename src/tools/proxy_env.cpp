/*
 * Reads the proxy variables afresh on each call and matches hosts against the no-proxy list:
 * get_proxy picks the proxy, and host_uses_proxy, built on get_no_proxy, tells whether a given
 * host should go through it.
 */
#include "tools/proxy_env.h"

#include <cstdlib>

#include "text/lines.h"

namespace zelkor::tools {

std::optional<std::string> get_proxy() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

std::vector<std::string> get_no_proxy() {
  const char* raw = nullptr;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      raw = v;
      break;
    }
  }
  std::vector<std::string> out;
  if (!raw) return out;
  std::string_view rest(raw);
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = text::strip(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool host_uses_proxy(std::string_view host_in) {
  std::string host = text::ascii_lower(host_in);
  for (const auto& raw : get_no_proxy()) {
    std::string entry = text::ascii_lower(raw);
    if (entry == "*") return false;
    // The dot keeps the match at a label boundary: both "example.com" and ".example.com" exclude
    // example.com and api.example.com, but not myexample.com.
    if (entry.starts_with(".")) {
      if (host == entry.substr(1) || host.ends_with(entry)) return false;
    } else if (host == entry || host.ends_with("." + entry)) {
      return false;
    }
  }
  return true;
}

}  // namespace zelkor::tools
