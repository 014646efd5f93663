#pragma once
// Proxy settings from the environment, for the chat client's connection.
// No tool uses them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::tools {

/// The first non-empty of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy,
/// ALL_PROXY, all_proxy; the same proxy serves both schemes.
std::optional<std::string> get_proxy();

/// The first non-empty of NO_PROXY, no_proxy split at commas, pieces
/// trimmed, empty pieces dropped.
std::vector<std::string> get_no_proxy();

/// False when a no-proxy entry excludes the host: "*" excludes every host,
/// ".example.org" and "example.org" exclude example.org and its sub-domains.
/// Ports and address ranges in entries are not interpreted.
bool host_uses_proxy(std::string_view host);

}  // namespace zelkor::tools
