#pragma once
// Proxy settings from the environment, for the chat client's connection.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::tools {

/// First non-empty of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy,
/// ALL_PROXY, all_proxy.
std::optional<std::string> get_proxy();

/// First non-empty of NO_PROXY, no_proxy, split at commas, trimmed, empty
/// pieces dropped.
std::vector<std::string> get_no_proxy();

/// False when the no-proxy entries exclude the host.
bool host_uses_proxy(std::string_view host);

}  // namespace zelkor::tools
