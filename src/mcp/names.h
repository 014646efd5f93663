#pragma once
// The names MCP tools are offered to the model under: "mcp__{server}__{tool}",
// kept to the characters and the length chat endpoints accept.
#include <set>
#include <string>
#include <string_view>

namespace zelkor::mcp {

inline constexpr size_t MAX_TOOL_NAME = 64;

/// "mcp__{server}__{tool}" with every character outside [A-Za-z0-9_-] as "_";
/// longer than 64 characters: cut to 55, then "_" and the 8 hex digits of
/// name_hash of the full name.
std::string tool_name(std::string_view server, std::string_view tool);

/// tool_name, unless that name is in `taken`: then the name (cut to 55 when
/// longer) with the hash suffix. The name given is added to `taken`.
std::string unique_tool_name(std::string_view server, std::string_view tool, std::set<std::string>& taken);

/// 32-bit FNV-1a of "mcp__{server}__{tool}" as written by the server.
uint32_t name_hash(std::string_view server, std::string_view tool);

}  // namespace zelkor::mcp
