#pragma once
// The task tool: the model delegates work to a subagent. The tool itself only
// checks its arguments and answers with a request marker; the caller's
// post-processing hook recognises the marker and runs the subagent.
//
// Also the registry of running subagents, which the subagent runner keeps
// and the application uses to mark them cancelled. Every operation takes the
// registry's lock.
#include <optional>
#include <string>
#include <vector>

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

/// "Error: prompt is required" for an empty prompt, else the marker
/// (subagent_type "explore" and description "sub-agent task" by default).
std::string _task_execute(const Json& args, const AbortFlag* abort);

struct SubagentEntry {
  std::string parent_id;
  std::string agent;
  std::string status;  // "running" or "cancelled"
  std::string result;  // unused
};

void register_subagent(const std::string& session_id, const std::string& parent_id, const std::string& agent);
void complete_subagent(const std::string& session_id, const std::string& final_text);
void fail_subagent(const std::string& session_id, const std::string& error);
void cancel_subagent(const std::string& session_id);
/// Marks the running subagents of `parent_id` as cancelled (they stay in the
/// registry) and returns their session ids.
std::vector<std::string> cancel_all_subagents(const std::string& parent_id);
/// The entry of a subagent, if registered.
std::optional<SubagentEntry> get_subagent(const std::string& session_id);

void register_task_tool();

}  // namespace zelkor::tools
