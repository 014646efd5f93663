#pragma once
// The todowrite tool: the model's task list for the current session. The
// model always sends the whole list; it replaces the session's list
// (ToolContext::todos).
#include <string>

#include "tools/registry.h"

namespace zelkor::tools {

void register_todowrite_tool(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// Stores `todos` in the context's list (the session's) and answers with the
/// checklist, drawn with the context's status marks; throws
/// std::invalid_argument for an item that is not an object, leaving the list
/// unchanged.
std::string _todowrite_execute(const Json& args, const ToolContext& context);

}  // namespace detail

}  // namespace zelkor::tools
