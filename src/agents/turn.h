#pragma once
// The turn engine: one model round streamed into an observer, and one round
// of tool calls run and appended to the conversation. The one-shot run, the
// subagent runner and the application share it; each keeps only its policy
// (round limit, abort checks, continuation, compaction, what it saves and
// shows).
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/models.h"
#include "tools/dispatch.h"

namespace zelkor::agents {

/// The user message of a conversation's last allowed round: the model is to
/// answer with what it did instead of calling tools.
inline constexpr const char* ITERATION_LIMIT_TEXT =
    "You have reached the iteration limit. You can no longer use tools. Respond with a summary of what you have "
    "done so far and what remains pending.";

/// Receives one round as it streams. Every method has an empty default.
class RoundObserver {
 public:
  virtual ~RoundObserver() = default;
  virtual void on_reasoning(std::string_view fragment) {}
  virtual void on_content(std::string_view fragment) {}
  /// A tool call as the fragments have assembled it so far; `created` on the
  /// first fragment of the call.
  virtual void on_tool_call(const tools::AccumulatedToolCall& call, bool created) {}
  virtual void on_retry(const api::StreamEvent& event) {}
  virtual void on_finish(std::string_view reason) {}
  /// The endpoint failed; `overflow` when it refused the request as too long.
  /// Nothing follows.
  virtual void on_error(std::string_view message, bool overflow) {}
  /// Asked before each event is handled: true stops the round there (the
  /// transfer is closed, the event is not delivered).
  virtual bool should_stop() { return false; }
};

/// How a round ended.
enum class RoundEnd {
  finished,  // the answer ended (with or without tool calls)
  error,     // an "error" event; `error` holds its text
  overflow,  // an "overflow" event; `error` holds its text
  stopped,   // the observer stopped it
};

struct RoundResult {
  RoundEnd end = RoundEnd::finished;
  std::string text;       // the content fragments joined
  std::string reasoning;  // the reasoning fragments joined
  /// The assembled calls in index order, an empty id made "call_{index}".
  std::vector<api::ToolCall> calls;
  std::string finish_reason;  // empty when no finish event came
  std::string error;
  /// The conversation's input-token figure after the round (nothing when the
  /// endpoint never reported one).
  std::optional<long long> input_tokens;
};

/// Streams one round of `messages` into `observer` and returns what it
/// produced. Usage is recorded in `options.usage` (the conversation's), or the
/// client's own figure when none is given. Cancellation of the awaiting
/// coroutine and failures of the client other than endpoint errors throw.
asio::awaitable<RoundResult> stream_round(api::ChatClient& client, const std::vector<api::Message>& messages,
                                          api::ChatOptions options, RoundObserver& observer);

/// Runs the round's calls through the dispatcher and appends the assistant
/// record (the round's text, its calls and the input-token figure) and one
/// tool message per call (its text and status), in the calls' order. A call
/// not run after an abort gets the text of `options.cancelled_text` (none:
/// the empty text). `stop`, when set, is asked before
/// each tool message: true leaves the rest out.
asio::awaitable<void> run_tool_round(std::vector<api::Message>& messages, const RoundResult& round,
                                     tools::ExecuteOptions options, std::function<bool()> stop);
/// The same without a stop check. (No default argument: g++ 12 destroys a
/// defaulted or braced temporary argument of a coroutine twice.)
asio::awaitable<void> run_tool_round(std::vector<api::Message>& messages, const RoundResult& round,
                                     tools::ExecuteOptions options);

}  // namespace zelkor::agents
