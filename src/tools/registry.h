#pragma once
// The tool table and dispatch. The owner of the program builds the table once
// (build_tool_table) and passes it to whoever runs tool calls; it is
// read-only afterwards.
//
// This header holds the table, name resolution, the chat modes and the
// assembly of streamed tool calls; running calls lives in tools/dispatch.h
// (which brings in the event-loop types).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/abort_flag.h"
#include "tools/context.h"
#include "tools/result.h"

namespace zelkor::api {
struct ToolCall;
}

namespace zelkor::tools {

using Json = nlohmann::ordered_json;

/// A blocking executor, run on a worker thread. `args` are the normalized
/// arguments (canonical names, declared types); `context` is the call's (its
/// abort flag is null when the tool does not take the flag or the caller gave
/// none). It returns the result text the model reads with the call's status;
/// it may throw for failures the dispatcher reports as "Error executing
/// {name}: {message}".
using Executor = std::function<ToolResult(const Json& args, const ToolContext& context)>;
/// An executor that needs nothing of the context but the abort flag.
using AbortExecutor = std::function<ToolResult(const Json& args, const AbortFlag* abort)>;

/// An executor that runs on the event loop instead of a worker (the question
/// tool). Defined in tools/dispatch.h.
struct LoopExecutor;

struct ToolRecord {
  std::string name;
  std::string description;
  Json parameters;  // {"type":"object","properties":{...},"required":[...],"additionalProperties":false}
  Executor execute;
  bool takes_abort = false;  // the executor polls the abort flag
  /// Set for tools that run on the event loop; `execute` then serves only
  /// callers without a loop.
  std::shared_ptr<const LoopExecutor> loop_execute;
  /// The tool changes nothing (an MCP tool's readOnlyHint): it never waits
  /// for approval.
  bool read_only = false;
  /// Seconds the dispatcher waits for a call of this tool before it answers
  /// that the call timed out; 0: the dispatcher's own limit for the tool.
  double time_limit = 0;
};

/// The fixed order of the tool table; definition lists always follow it,
/// whichever tools have registered.
inline constexpr const char* TOOL_ORDER[] = {"bash",      "read",     "write",    "edit",     "apply_patch",
                                             "glob",      "grep",     "webfetch", "websearch", "todowrite",
                                             "question",  "task",     "codeview", "set_title", "memory"};

/// Read-only tools whose calls of one round run together.
inline constexpr const char* PARALLEL_SAFE_TOOLS[] = {"glob", "grep", "read", "memory", "webfetch", "websearch"};
bool is_parallel_safe(std::string_view canonical_name);

/// The program's tools: built once by whoever runs the program (the one-shot
/// run, the application, a test) and read-only while calls run. A value:
/// tests copy the full table and replace a tool, or start from an empty one.
class ToolTable {
 public:
  /// Adds a tool record, placed by TOOL_ORDER (names outside it go last, in
  /// registration order). Registering a name again replaces its record.
  void register_tool(std::string name, std::string description, Json parameters, Executor execute,
                     bool takes_abort);
  /// register_tool for an executor that takes only the abort flag.
  void register_abort_tool(std::string name, std::string description, Json parameters, AbortExecutor execute,
                           bool takes_abort);
  /// Makes a registered tool run on the event loop (the question tool).
  /// Throws std::logic_error when no tool of that name is registered.
  void set_loop_executor(std::string_view name, std::shared_ptr<const LoopExecutor> executor);
  /// Gives a registered tool a time limit of its own (a tool that enforces a
  /// longer one itself, such as an MCP server's call timeout).
  /// Throws std::logic_error when no tool of that name is registered.
  void set_time_limit(std::string_view name, double seconds);
  /// Marks a registered tool as changing nothing (an MCP tool's readOnlyHint).
  /// Throws std::logic_error when no tool of that name is registered.
  void set_read_only(std::string_view name, bool read_only);

  /// The records, in table order.
  const std::vector<ToolRecord>& records() const { return tools_; }

  /// Tolerant look-up of a name as the model wrote it: exact, then ignoring
  /// case, then after one of the prefixes "tools.", "function.",
  /// "functions.", "tool.", "mcp__". Surrounding white space is ignored.
  /// Null when no tool matches.
  const ToolRecord* find_tool(std::string_view name) const;
  /// The canonical name when the tool is found, otherwise the name as given.
  std::string resolve_tool_name(std::string_view name) const;

  /// Definitions of every tool, in table order (a JSON array).
  Json get_tool_definitions() const;
  /// Definitions of the tools named in `names`, in table order.
  Json get_tool_definitions(const std::vector<std::string>& names) const;

 private:
  /// The record of `name`; throws std::logic_error naming `what` otherwise.
  ToolRecord& registered(std::string_view name, const char* what);

  std::vector<ToolRecord> tools_;
};

/// The table every caller shares: read-only, kept alive by the calls that
/// use it (a call spawned in a round may outlive the awaiting coroutine).
using ToolTablePtr = std::shared_ptr<const ToolTable>;

/// Every tool of the program, in table order. The owner of the program calls
/// it once: `auto tools = std::make_shared<const tools::ToolTable>(tools::build_tool_table());`
ToolTable build_tool_table();

/// {"type": "function", "function": {"name", "description", "parameters"}}.
Json tool_definition(const ToolRecord& tool);

// ---------------------------------------------------------------------------
// Chat modes (the table of modes lives with the agents).

/// A chat mode: the tools it allows the model to run.
struct Mode {
  std::string name;
  std::string description;
  std::vector<std::string> tools;
};

// ---------------------------------------------------------------------------
// Assembly of streamed tool calls.

/// One tool call as the stream builds it up.
struct AccumulatedToolCall {
  std::string id;
  int64_t index = 0;
  std::string type = "function";
  std::string name;
  std::string arguments;  // raw argument text, possibly invalid JSON

  /// {"id", "index", "type", "function": {"name", "arguments"}}.
  Json to_json() const;
  api::ToolCall to_tool_call() const;
};

/// The calls of one round by fragment index.
using ToolCallMap = std::map<int64_t, AccumulatedToolCall>;

/// Merges one streamed fragment ({"index", "id", "function": {"name",
/// "arguments"}}); true when it created a new call. `touched`, when given,
/// receives the call the fragment went to (null for a fragment that is not
/// an object).
bool accumulate_tool_call(ToolCallMap& calls, const Json& fragment, const AccumulatedToolCall** touched = nullptr);

/// The calls in ascending index order; an empty id becomes "call_{index}".
std::vector<AccumulatedToolCall> finalize_tool_calls(const ToolCallMap& calls);
/// The finalized calls as conversation records (what execute_tool_calls and
/// the assistant message take); the turn engine's one conversion.
std::vector<api::ToolCall> to_tool_calls(const std::vector<AccumulatedToolCall>& calls);

}  // namespace zelkor::tools
