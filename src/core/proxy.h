#pragma once
// Which hosts go through a proxy: the environment's proxy settings and the
// addresses no proxy can reach.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::http {

/// First non-empty of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy,
/// ALL_PROXY, all_proxy.
std::optional<std::string> get_proxy();

/// First non-empty of NO_PROXY, no_proxy, split at commas, trimmed, empty
/// pieces dropped.
std::vector<std::string> get_no_proxy();

/// False when the no-proxy entries exclude the host.
bool host_uses_proxy(std::string_view host);

/// True for "localhost", loopback, private, link-local, reserved and
/// multicast addresses: the environment's proxy cannot reach them.
bool is_local_host(std::string_view host);

}  // namespace zelkor::http
