#pragma once
// Running tool calls: one call (execute_tool_async, execute_tool) or the
// calls of one model round (execute_tool_calls).
//
// The awaitables run on the event loop's executor, which must be
// single-threaded (an io_context run by one thread). Executors run on worker
// threads of their own, one per call, so a tool that hangs past its time
// limit occupies only its own thread and never blocks the loop, the next
// calls or any pool. Its late result is discarded.
#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/models.h"
#include "core/abort_flag.h"
#include "tools/registry.h"

namespace zelkor::tools {

/// One entry per question, in order: the labels picked and a typed answer.
using Answers = std::vector<std::vector<std::string>>;

/// The question callback. It receives the normalized `questions` list (each
/// item an object with "question", "header", "options" [{"label",
/// "description"}], "multiple" and optionally "custom") and completes when
/// the user has answered: nothing when the user dismissed the questions,
/// otherwise the answers. It runs on the event loop and may take as long as
/// the user needs; a failure it throws becomes the call's error text.
using AskFn = std::function<asio::awaitable<std::optional<Answers>>(const Json& questions)>;

/// An executor that runs on the event loop, awaited without a time limit.
struct LoopExecutor {
  std::function<asio::awaitable<std::string>(const Json& args, const AskFn& ask)> run;
};

/// Asked with a call's canonical tool name before it runs: nothing permits
/// the call, a non-empty text becomes its result instead.
using AllowedFn = std::function<std::optional<std::string>(const std::string& tool)>;
/// True stops the calls that have not started yet.
using AbortedFn = std::function<bool()>;
/// Awaited with (canonical name, normalized arguments, result) after a call
/// ran; its answer replaces the result. Failures it throws reach the caller
/// of execute_tool_calls.
using PostProcessFn =
    std::function<asio::awaitable<std::string>(const std::string& tool, const Json& args, std::string result)>;

/// Told on the loop of each call (as the model sent it) and its final result
/// as soon as that call is done, in the order the calls end.
using CallDoneFn = std::function<void(const api::ToolCall& call, const std::string& result)>;

struct ExecuteOptions {
  /// The program's tools; none: every call answers as an unknown tool.
  ToolTablePtr tools;
  AskFn ask;
  AbortFlagPtr abort_event;
  /// The session's side of every call (its abort flag comes from
  /// `abort_event`).
  ToolContext context;
  /// The chat mode's rule (agents::mode_rule); nothing skips the mode check
  /// (subagents use `allowed`).
  std::optional<Mode> mode;
  AllowedFn allowed;
  AbortedFn aborted;
  PostProcessFn post_process;
  CallDoneFn on_done;
};

/// Runs the calls of one round: the read-only ones together, then the rest
/// one by one in the model's order, asking `aborted` before each. The result
/// maps call ids to result texts; calls skipped after an abort have no entry.
asio::awaitable<std::map<std::string, std::string>> execute_tool_calls(std::vector<api::ToolCall> calls,
                                                                      ExecuteOptions options = {});

/// Runs one call: look-up, mode check, normalization, then the executor under
/// its time limit. `args` is a normalized or raw argument object, or the raw
/// argument text as a JSON string. Always answers with a text.
/// The table must outlive the awaiting.
asio::awaitable<std::string> execute_tool_async(const ToolTable& tools, std::string name, Json args, AskFn ask = {},
                                                AbortFlagPtr abort_event = nullptr,
                                                std::optional<Mode> mode = std::nullopt, ToolContext context = {});

/// The synchronous variant for callers off the event loop: no mode check, no
/// time limit, no abort flag. A loop tool answers "(question tool requires
/// async context)" when called from a thread that runs an event loop.
std::string execute_tool(const ToolTable& tools, std::string_view name, const Json& args, const AskFn& ask = {},
                         const ToolContext& context = {});

/// The dispatcher's time limit for a call and the way error texts print it.
struct TimeLimit {
  double seconds;
  std::string text;  // "120" for the fixed limit, "1.0", "600.0" for bash
};

/// Extra time the dispatcher gives the bash tool beyond its own timeout, so
/// the tool's own answer (with the output so far) wins over the dispatcher's.
inline constexpr double BASH_TIMEOUT_GRACE_SECONDS = 4.5;  // the tool's 3 s terminate grace plus the kill

// Entry points inside the layer, also called by its tests.
namespace detail {

TimeLimit _time_limit_for(std::string_view canonical_name, const Json& normalized_args);

}  // namespace detail

}  // namespace zelkor::tools
