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
  std::function<asio::awaitable<ToolResult>(const Json& args, const AskFn& ask)> run;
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
    std::function<asio::awaitable<ToolResult>(const std::string& tool, const Json& args, ToolResult result)>;

/// Told on the loop of each call (as the model sent it) and its final result
/// as soon as that call is done, in the order the calls end. Calls that were
/// not run after an abort or a stop are not told.
using CallDoneFn = std::function<void(const api::ToolCall& call, const ToolResult& result)>;

/// Awaited for each call that is about to run, once its arguments are known
/// good and its mode allows it: the call as the model sent it, its canonical
/// tool name and its normalized arguments. Calls are asked one at a time in
/// the order they run (the read-only calls that run together are all asked
/// first, in order, then run). Failures it throws reach the caller of
/// execute_tool_calls.
using BeforeCallFn = std::function<asio::awaitable<CallDecision>(
    const api::ToolCall& call, const std::string& canonical_name, const Json& normalized_args)>;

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
  /// Asked before each call runs: allow runs it; deny answers the call with
  /// the decision's text (status denied) instead; stop runs neither this
  /// call nor any call not yet started, and the round ends as after an abort.
  /// None: every call runs.
  BeforeCallFn before_call;
  /// The text of a call that was not run because the round was aborted or
  /// stopped (status cancelled); none: the empty text.
  std::function<std::string()> cancelled_text;
};

/// Runs the calls of one round: the read-only ones together, then the rest
/// one by one in the model's order, asking `aborted` before each. The result
/// maps every call's id to its result; a call skipped after an abort or a
/// stop has the status cancelled and the text of `cancelled_text`.
asio::awaitable<std::map<std::string, ToolResult>> execute_tool_calls(std::vector<api::ToolCall> calls,
                                                                     ExecuteOptions options = {});

/// Runs one call: look-up, mode check, normalization, then the executor under
/// its time limit. `args` is a normalized or raw argument object, or the raw
/// argument text as a JSON string. Always answers with a text; the
/// dispatcher's own outcomes set the status (an unknown tool or bad arguments:
/// error; a mode refusal: denied; the time limit: timed_out; an executor's
/// failure: error). The table must outlive the awaiting.
asio::awaitable<ToolResult> execute_tool_async(const ToolTable& tools, std::string name, Json args, AskFn ask = {},
                                                AbortFlagPtr abort_event = nullptr,
                                                std::optional<Mode> mode = std::nullopt, ToolContext context = {});

/// The synchronous variant for callers off the event loop: no mode check, no
/// time limit, no abort flag. A loop tool answers "(question tool requires
/// async context)" when called from a thread that runs an event loop.
ToolResult execute_tool(const ToolTable& tools, std::string_view name, const Json& args, const AskFn& ask = {},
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
