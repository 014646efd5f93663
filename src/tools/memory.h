#pragma once
// The memory tool: searches the conversations of earlier sessions (the
// session files, read directly) and returns matching lines or a range of a
// session's lines with the session's name and id.
#include <string>

#include "tools/registry.h"

namespace zelkor::tools {

/// Most session files searched when no session is named.
inline constexpr size_t MAX_SCAN_SESSIONS = 30;
inline constexpr long long MEMORY_DEFAULT_MAX_RESULTS = 5;

void register_memory_tool(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// Normalized arguments: query, session_id, start_line, end_line, max_results.
/// Searches the context's sessions folder and polls its abort flag.
ToolResult _memory_execute(const Json& args, const ToolContext& context);

}  // namespace detail

}  // namespace zelkor::tools
