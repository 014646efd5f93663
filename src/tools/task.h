#pragma once
// The task tool: the model delegates work to a subagent. The tool itself only
// checks its arguments and answers with a request marker; the caller's
// post-processing hook recognises the marker and runs the subagent.
//
// The registry of running subagents is tools::SubagentRegistry
// (tools/context.h), owned by whoever runs the program.
#include <optional>
#include <string>
#include <vector>

#include "tools/context.h"
#include "tools/registry.h"

namespace zelkor::tools {

/// A subagent request read back from a marker.
struct SubagentRequest {
  std::string subagent_type;
  std::string description;
  std::string prompt;
};

/// The marker text: {"__subagent__": true, "subagent_type", "description",
/// "prompt"} with ", " and ": " separators and non-ASCII escaped.
std::string make_subagent_marker(const SubagentRequest& request);
/// The request when `result` is a marker (a JSON object whose "__subagent__"
/// is true and that has the three members as text); nothing otherwise.
std::optional<SubagentRequest> parse_subagent_marker(const std::string& result);

void register_task_tool(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// "Error: prompt is required" for an empty prompt, else the marker
/// (subagent_type "explore" and description "sub-agent task" by default).
ToolResult _task_execute(const Json& args, const AbortFlag* abort);

}  // namespace detail

}  // namespace zelkor::tools
