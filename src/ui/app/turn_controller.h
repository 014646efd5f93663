#pragma once
// The application's turn: one submitted prompt, then model rounds streamed
// into the transcript and tool rounds run, until the model answers without
// tools, the user stops, an error ends it or the round limit is reached.
//
// The controller owns what lives between a turn's steps: the stop request
// (its reason, the tools' abort flag, the signal that wakes a waiting
// stream), the queue of texts submitted meanwhile, and the handle of the
// answer block it fills. Its policies (continuing a cut-off answer,
// compacting after an overflow, the round limit) are small named steps.
// Features plug in through the hooks below instead of adding branches to the
// turn: each kind of hook is called in the order the hooks were added, and
// each call is awaited before the next.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/models.h"
#include "core/abort_flag.h"
#include "tools/result.h"
#include "ui/transcript/block_handle.h"

namespace zelkor::agents {
struct RoundResult;
}
namespace zelkor::api {
struct CompactOptions;
}
namespace zelkor::tools {
struct ExecuteOptions;
}

namespace zelkor::ui {

class ZelkorApp;
class TurnObserver;
struct StopSignal;

/// The turn's round limit and the continuations allowed after cut-off streams.
inline constexpr int MAX_ITERATIONS = 100;
inline constexpr int TRUNCATE_RETRY_LIMIT = 3;

/// Why a running turn was asked to stop.
enum class StopReason { NONE, USER, MODEL_CHANGED, SHUTDOWN };

/// What the before-turn hooks see, once the submitted text, the mode's
/// reminder and (for an empty conversation) the system message are in the
/// conversation, before compaction and the first round.
struct TurnStart {
  /// The submitted text after reference expansion, as recorded.
  std::string text;
  /// The conversation the first round sends; hooks may add to it (project
  /// instructions), or extend the system message at its front.
  std::vector<api::Message>& messages;
  /// True when this turn made the system message (the conversation was
  /// empty): the only turn at which instructions belong into it.
  bool new_conversation = false;
  /// The current session's id; empty when there is none.
  std::string session_id;
};

/// A tool call about to run, as the before-call hooks see it.
struct CallRequest {
  /// The canonical tool name.
  std::string tool;
  /// The normalized arguments.
  const nlohmann::ordered_json& arguments;
  /// The subagent whose call it is (its type); empty for the turn's own.
  std::string subagent = {};
};

/// A tool round once its results are recorded and saved.
struct ToolRoundEnd {
  /// 0 for the turn's first round.
  int round = 0;
  const std::vector<api::ToolCall>& calls;
  /// One per call, in the calls' order: the recorded text and its status.
  const std::vector<tools::ToolResult>& results;
};

/// How a turn ended.
enum class TurnOutcome {
  finished,     // the model answered without tools
  stopped,      // a stop request (see `TurnEnd::reason`)
  round_limit,  // MAX_ITERATIONS rounds ran
  failed,       // an error ended it (`TurnEnd::error`)
};

struct TurnEnd {
  TurnOutcome outcome = TurnOutcome::finished;
  StopReason reason = StopReason::NONE;
  /// For `failed`: the error as shown.
  std::string error;
  /// From the turn's start to its end.
  double duration_ms = 0;
};

/// Awaited before the first round (instructions, snapshots).
using BeforeTurnHook = std::function<asio::awaitable<void>(TurnStart&)>;
/// Awaited before each tool call runs (approvals): allow, deny with the text
/// the model gets instead, or stop (the call and the rest of the turn do not
/// run, as after Escape). The first hook that does not allow decides.
using BeforeCallHook = std::function<asio::awaitable<tools::CallDecision>(const CallRequest&)>;
/// Awaited after each tool round's results are recorded and saved.
using AfterRoundHook = std::function<asio::awaitable<void>(const ToolRoundEnd&)>;
/// Awaited once a turn has ended, however it ended, after the final save
/// (snapshots, titles). Not called when the turn's task is cancelled (a newer
/// turn replaced it, or the application shuts down while it runs).
using AfterTurnHook = std::function<asio::awaitable<void>(const TurnEnd&)>;

class TurnController {
 public:
  explicit TurnController(ZelkorApp& app);
  ~TurnController();
  TurnController(const TurnController&) = delete;
  TurnController& operator=(const TurnController&) = delete;

  // Hooks, each kind called in the order added.
  void add_before_turn(BeforeTurnHook hook) { before_turn_.push_back(std::move(hook)); }
  void add_before_call(BeforeCallHook hook) { before_call_.push_back(std::move(hook)); }
  void add_after_round(AfterRoundHook hook) { after_round_.push_back(std::move(hook)); }
  void add_after_turn(AfterTurnHook hook) { after_turn_.push_back(std::move(hook)); }
  /// Told of every stop request as it is made (a dialog that waits for the
  /// user closes).
  void add_stop_listener(std::function<void(StopReason)> listener) { stop_listeners_.push_back(std::move(listener)); }

  /// Starts a turn for `text` as the background task of the group "stream".
  /// `shown`, when given, is what the transcript shows as the user's line
  /// instead of the text (a custom command's "/name ARGS"); the text is what
  /// the model gets and the session stores.
  void start(std::string text, std::string shown = {});
  /// Arms a fresh stop state for work that runs like a turn (a shell
  /// escape): no stop requested, a new tools' abort flag.
  void arm();
  /// After such work: no stop pending, no abort flag (the reason stays).
  void disarm();
  /// Asks the running work to stop: the turn notices it at its next check,
  /// running tools notice the abort flag, a waiting stream wakes at once.
  void request_stop(StopReason reason);
  bool stop_requested() const { return abort_; }
  StopReason stop_reason() const { return abort_reason_; }
  /// The tools' abort flag of the running work (null when idle).
  const AbortFlagPtr& tool_abort_event() const { return tool_abort_event_; }

  /// Shows the progress a running call of tool `tool` reported on its line
  /// (the calls of the round being run; none: nothing happens).
  void show_progress(const std::string& tool, const std::string& progress);

  /// Texts submitted while a turn or shell escape runs, oldest first.
  std::vector<std::string>& queue() { return queue_; }
  /// The answer block being filled (empty between turns).
  const BlockHandle& block() const { return block_; }
  void forget_block() { block_.reset(); }
  /// Whether a turn is between its first and its last step.
  bool active() const { return active_; }

  /// The before-call hooks' decision for a call (the turn's own, or a
  /// subagent's when `subagent` names it); a stop requests the turn's stop.
  asio::awaitable<tools::CallDecision> decide_call(std::string tool, const nlohmann::ordered_json& arguments,
                                                   std::string subagent = {});

  /// At shutdown: the running turn's unanswered calls are answered and the
  /// session saved once.
  void shutdown();

 private:
  /// What one round leads to.
  enum class Step { next_round, end_turn, turn_over };

  asio::awaitable<void> run(std::string text);
  asio::awaitable<void> rounds(std::string text, double started);
  /// The conversation's head (system message, task prompt), the text, the
  /// mode's reminder, the before-turn hooks.
  asio::awaitable<void> begin(std::string text);
  asio::awaitable<Step> round(int number, int& truncate_retries);
  /// Reads the round's stream into `observer`; a stop request ends the
  /// reading at once, also while the stream waits for data.
  asio::awaitable<agents::RoundResult> stream(TurnObserver& observer);
  /// The queued texts join the conversation (and the transcript) at a
  /// round's start.
  void take_queue();
  void add_round_limit_message(int number);
  /// Cut-off policy: whether the round's partial answer is kept and the
  /// model asked to go on; when so, it is recorded with the request.
  bool continue_after_cutoff(const agents::RoundResult& result, const TurnObserver& observer, int& retries);
  /// Overflow policy: compacts and repeats the round (true), or ends the
  /// turn with the fixed text when nothing could be compacted (false).
  asio::awaitable<bool> recover_from_overflow(BlockHandle block);
  /// What both compactions pass: the session's summary, auto-continue on.
  api::CompactOptions compact_options(bool overflow) const;
  /// Automatic compaction between rounds and at the turn's start.
  asio::awaitable<void> maybe_compact();
  void record_answer(const TurnObserver& observer, const std::vector<api::ToolCall>& calls);
  asio::awaitable<void> run_tools(int number, const std::vector<api::ToolCall>& calls, BlockHandle block);
  /// The block whose tool calls run now (empty between tool rounds).
  BlockHandle tools_block_;
  tools::ExecuteOptions execute_options();
  /// The hook every executed call's result passes: stop texts, subagent
  /// runs, the todo list and titles copied into the session.
  asio::awaitable<tools::ToolResult> post_tool(std::string tool, std::string title_arg, tools::ToolResult result);

  /// Ends the turn with an error shown in the block: a dialog for rate and
  /// usage limits, a notification otherwise. `raised`: a failure of ours, not
  /// an endpoint's error event.
  asio::awaitable<void> final_error(std::string round_text, std::string message, bool raised);
  asio::awaitable<void> end_after_failure(std::string message);
  asio::awaitable<void> normal_end(TurnOutcome outcome, double started);
  asio::awaitable<void> after_turn(TurnEnd end);
  /// Texts still queued once the turn is over (sent after a stop was asked
  /// for, while the turn wound down): a stopped or finished turn sends them
  /// on as the next turn, a failed one puts them back into the input.
  void hand_on_queue();
  void answer_unanswered_calls(const std::string& text);
  /// After a turn's end: no answer block, not busy, no stop requested.
  void reset();
  void add_mode_reminder();
  std::string system_message_text();

  ZelkorApp& app_;
  bool abort_ = false;
  StopReason abort_reason_ = StopReason::NONE;
  AbortFlagPtr tool_abort_event_;
  /// Wakes a turn that waits for the stream when a stop is requested.
  std::shared_ptr<StopSignal> stop_signal_;
  std::vector<std::string> queue_;
  /// The running turn's user line as shown, when it is not its text.
  std::string shown_;
  BlockHandle block_;
  bool active_ = false;
  double started_ = 0;
  TurnOutcome ended_ = TurnOutcome::finished;

  std::vector<BeforeTurnHook> before_turn_;
  std::vector<BeforeCallHook> before_call_;
  std::vector<AfterRoundHook> after_round_;
  std::vector<AfterTurnHook> after_turn_;
  std::vector<std::function<void(StopReason)>> stop_listeners_;
};

}  // namespace zelkor::ui
