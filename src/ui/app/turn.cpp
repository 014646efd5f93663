// The turn controller: the turn's steps, its policies and its hooks (see
// turn_controller.h).
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <variant>

#include "agents/environment.h"
#include "agents/modes.h"
#include "agents/turn.h"
#include "api/client.h"
#include "core/debuglog.h"
#include "core/prompts.h"
#include "core/version.h"
#include "store/session.h"
#include "text/lines.h"
#include "tools/context.h"
#include "tools/dispatch.h"
#include "tools/registry.h"
#include "tools/task.h"
#include "tui/unicode.h"
#include "ui/app/app.h"
#include "ui/app/refs.h"
#include "ui/app/stop_signal.h"
#include "ui/app/turn_controller.h"
#include "ui/screens/error_dialog.h"
#include "ui/transcript/chat_area.h"
#include "ui/transcript/chat_message.h"
#include "ui/transcript/tool_widget.h"
#include "ui/transcript/display_text.h"
#include "ui/widgets/chat_input.h"
#include "ui/widgets/status_bar.h"

namespace zelkor::ui {

namespace {

using namespace asio::experimental::awaitable_operators;

using agents::ITERATION_LIMIT_TEXT;
constexpr const char* CONTINUE_TEXT =
    "The response was cut off before it finished. Continue exactly from where you left off. Do not repeat what "
    "was already written.";
constexpr const char* COMPACT_FAILED_TEXT =
    "**Error:** Could not compact the conversation - it may exceed the model context limit or the summary could "
    "not be generated.";
constexpr const char* RATE_LIMIT_HINT = "Wait a moment and try again, or switch to a different model (Ctrl+O).";
constexpr const char* USAGE_LIMIT_HINT =
    "Your API credits may be exhausted. Check your plan or wait for the limit to reset. An onion a day keeps the "
    "tears away \xE2\x80\x94 use it well and you'll be okay.";
constexpr size_t RENDER_EVERY = 256;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

asio::awaitable<void> pause(double seconds) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  co_await t.async_wait(asio::use_awaitable);
}

bool is_cutoff(std::string_view error) {
  return error.starts_with("The response stream ended before the model finished") ||
         error.starts_with("Connection lost mid-response");
}

bool contains_any(const std::string& lower, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// Whether compaction gave back the conversation it was given: nothing could
// be compacted.
bool same_conversation(const std::vector<api::Message>& a, const std::vector<api::Message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].role != b[i].role || a[i].content != b[i].content || a[i].summary != b[i].summary ||
        a[i].tool_call_id != b[i].tool_call_id)
      return false;
  return true;
}

// An error of several lines ("Server error (500): it broke" and "Try again
// later." below) as sentences on one line: in the answer's Markdown and in a
// notification a lone line break would run the two together.
std::string one_line_error(std::string_view message) {
  std::string out;
  for (std::string_view line : text::split_lines(message)) {
    line = text::strip(line);
    if (line.empty()) continue;
    if (!out.empty()) {
      char last = out.back();
      out += last == '.' || last == '!' || last == '?' || last == ':' ? " " : ". ";
    }
    out += line;
  }
  return out;
}

std::string capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

// One round as it streams into the answer block. It keeps its own copy of
// what arrived, so a round stopped while the stream waits records the same
// as one stopped at the next event. Text is shown as it arrives: at once for
// the round's first text, at every line break or RENDER_EVERY characters,
// and what is still held back once the events that arrived together are
// handled, before the frame they cause is drawn, so a stream that pauses
// never hides what it sent. While text streams, the waiting line ("Writing..." with the
// turn's time so far) stands below it.
class TurnObserver : public agents::RoundObserver {
 public:
  TurnObserver(tui::App& app, BlockHandle block, const bool& abort, double since, std::function<void()> kick)
      : app_(app), block_(std::move(block)), abort_(abort), since_(since), kick_(std::move(kick)) {}
  ~TurnObserver() override { *self_ = nullptr; }
  TurnObserver(const TurnObserver&) = delete;
  TurnObserver& operator=(const TurnObserver&) = delete;

  std::string content, reasoning;
  tools::ToolCallMap calls;

  bool should_stop() override {
    if (!abort_) return false;
    finish_reasoning();
    return true;
  }
  void on_reasoning(std::string_view fragment) override {
    hide_waiting();
    reasoning += fragment;
    if (auto* b = block_.get()) b->update_reasoning(reasoning, false);
    kick_();
  }
  void on_content(std::string_view fragment) override {
    hide_waiting();
    content += fragment;
    buffered_ += fragment.size();
    // Asked before anything here can ask for a frame, so it runs before that
    // frame is drawn: the frame shows what this batch of events brought.
    if (!flush_posted_) {
      flush_posted_ = true;
      app_.call_later([self = self_] {
        if (TurnObserver* o = *self) {
          o->flush_posted_ = false;
          o->flush();
        }
      });
    }
    if (!writing_ || fragment.find('\n') != std::string_view::npos || buffered_ >= RENDER_EVERY) render();
    show_writing();
  }
  void on_tool_call(const tools::AccumulatedToolCall& call, bool created) override {
    hide_waiting();
    calls[call.index] = call;
    auto& shown = shown_[call.index];
    if (created || !shown) {
      // The text before the call is shown first; the call has its spinner.
      flush();
      hide_writing();
      shown = make_tool_call(call.id, call.name, call.arguments);
      if (auto* b = block_.get()) {
        b->add_tool_call(shown);
        widgets_[call.index] = ToolHandle(block_, b->tool_widgets().size() - 1);
      }
      kick_();
      return;
    }
    // The widget reads the record it was given; later fragments complete it.
    shown->id = call.id;
    shown->name = call.name;
    shown->arguments = call.arguments;
    if (auto* w = widgets_[call.index].get()) w->refresh(true);
  }
  void on_retry(const api::StreamEvent& e) override {
    hide_waiting();
    if (auto* b = block_.get()) b->add_retry_message(retry_line(e));
    kick_();
  }
  void on_finish(std::string_view) override {
    hide_waiting();
    if (auto* b = block_.get()) {
      b->clear_retry_messages();
      if (!reasoning.empty()) b->update_reasoning(reasoning, true);
    }
  }
  void on_error(std::string_view, bool) override { hide_waiting(); }

  /// After reading: what is still held back is shown, the waiting line goes.
  void end_of_stream() {
    flush();
    hide_writing();
  }
  void finish_reasoning() {
    if (reasoning.empty()) return;
    if (auto* b = block_.get()) b->update_reasoning(reasoning, true);
  }
  std::vector<api::ToolCall> finalized_calls() const {
    return tools::to_tool_calls(tools::finalize_tool_calls(calls));
  }

 private:
  void hide_waiting() {
    if (waiting_hidden_) return;
    waiting_hidden_ = true;
    if (auto* b = block_.get()) b->hide_waiting();
  }
  void show_writing() {
    if (writing_) return;
    writing_ = true;
    if (auto* b = block_.get()) b->show_waiting("Writing...", since_);
  }
  void hide_writing() {
    if (!writing_) return;
    writing_ = false;
    if (auto* b = block_.get()) b->hide_waiting();
  }
  void flush() {
    if (buffered_ > 0) render();
  }
  void render() {
    if (auto* b = block_.get()) b->set_content(content);
    buffered_ = 0;
    kick_();
  }

  tui::App& app_;
  BlockHandle block_;
  const bool& abort_;
  double since_;
  std::function<void()> kick_;
  size_t buffered_ = 0;
  bool waiting_hidden_ = false;
  bool writing_ = false;
  /// What a posted flush finds: this observer, or null once it is gone.
  std::shared_ptr<TurnObserver*> self_ = std::make_shared<TurnObserver*>(this);
  bool flush_posted_ = false;
  std::map<int64_t, ToolCallPtr> shown_;
  std::map<int64_t, ToolHandle> widgets_;
};

// --- state -----------------------------------------------------------------

TurnController::TurnController(ZelkorApp& app)
    : app_(app), stop_signal_(std::make_shared<StopSignal>(app.io().get_executor())) {}

TurnController::~TurnController() = default;

void TurnController::arm() {
  abort_ = false;
  abort_reason_ = StopReason::NONE;
  tool_abort_event_ = std::make_shared<AbortFlag>();
  stop_signal_->reset();
}

void TurnController::disarm() {
  abort_ = false;
  tool_abort_event_.reset();
}

void TurnController::request_stop(StopReason reason) {
  abort_ = true;
  abort_reason_ = reason;
  if (tool_abort_event_) tool_abort_event_->set();
  // MCP servers are told of every call of theirs in flight.
  app_.cancel_mcp_calls();
  // A stream that waits for data (or the client waiting to retry) stops now,
  // not when the next byte arrives.
  stop_signal_->fire();
  for (const auto& listener : stop_listeners_) listener(reason);
}

void TurnController::reset() {
  block_.reset();
  app_.streaming_ = false;
  abort_ = false;
  abort_reason_ = StopReason::NONE;
  tool_abort_event_.reset();
  active_ = false;
}

// --- turn start -----------------------------------------------------------

void TurnController::start(std::string text, std::string shown) {
  // Set before the task starts, so a text submitted in between is queued
  // instead of starting a second turn.
  app_.streaming_ = true;
  shown_ = std::move(shown);
  arm();
  app_.run_worker(run(std::move(text)), "stream", "turn");
}

std::string TurnController::system_message_text() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  std::vector<std::string> names;
  for (const auto& def : agents::get_tool_definitions_for_mode(*app_.tools_, app_.chat_mode_))
    names.push_back(def["function"]["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  std::string tools_line;
  for (const auto& n : names) tools_line += (tools_line.empty() ? "" : ", ") + n;
  std::string block = "\n\n<env>\n";
  block += "  Working directory: " + cwd + "\n";
  block += "  Platform: " + agents::platform_name() + "\n";
  block += "  Today's date: " + agents::today_text() + "\n";
  block += std::string("  Zelkor version: ") + ZELKOR_VERSION + "\n";
  const std::string& model = app_.client_->model;
  block += "  Model: " + (model.empty() ? std::string("unknown") : model) + "\n";
  block += "  Available tools: " + tools_line + "\n";
  block += "</env>";
  return app_.prompt("system") + block;
}

void TurnController::add_mode_reminder() {
  if (app_.chat_mode_ == "plan") {
    app_.inject_reminder("plan");
  } else if (app_.chat_mode_ == "chat") {
    app_.inject_reminder("chat");
  } else if (app_.was_in_plan_mode_) {
    app_.inject_reminder("build-switch");
    app_.was_in_plan_mode_ = false;
  }
}

asio::awaitable<void> TurnController::run(std::string text) {
  active_ = true;
  started_ = now_seconds();
  ended_ = TurnOutcome::finished;
  std::exception_ptr failure;
  try {
    co_await rounds(std::move(text), started_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancelled: at shutdown the shell answers the open calls and saves; a
    // newer turn that replaced this one owns the state now.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log_exception("send_message", failure);
    co_await end_after_failure(debuglog::message_of(failure));
  }
  hand_on_queue();
}

void TurnController::hand_on_queue() {
  // A newer turn already running takes the queue at its next round.
  if (queue_.empty() || app_.streaming_) return;
  if (ended_ == TurnOutcome::failed)
    app_.return_queue_to_input();
  else
    app_.process_queue();
}

asio::awaitable<void> TurnController::end_after_failure(std::string message) {
  // A failure outside the stream (compaction, a prompt file, a save) ends
  // the turn cleanly: the conversation stays well-formed, the input usable.
  app_.notify(tui::sanitize(message), tui::Severity::ERROR, 8);
  answer_unanswered_calls(cancelled_call_text(StopReason::NONE));
  try {
    app_.save_session();
  } catch (...) {
    log_exception("save_session");
  }
  app_.stop_spinner();
  app_.stop_auto_scroll();
  if (auto* block = block_.get()) block->hide_waiting();
  reset();
  app_.refocus_input();
  TurnEnd end{TurnOutcome::failed, StopReason::NONE, message, (now_seconds() - started_) * 1000.0};
  co_await after_turn(std::move(end));
}

void TurnController::answer_unanswered_calls(const std::string& text) {
  auto& messages = app_.messages_;
  // The last assistant record that called tools, and the results after it.
  for (size_t i = messages.size(); i-- > 0;) {
    const api::Message& m = messages[i];
    if (m.role == api::RoleKind::tool) continue;
    if (m.role != api::RoleKind::assistant || !m.tool_calls || m.tool_calls->empty()) return;
    std::vector<std::string> answered;
    for (size_t k = i + 1; k < messages.size(); ++k)
      if (messages[k].role == api::RoleKind::tool && messages[k].tool_call_id) answered.push_back(*messages[k].tool_call_id);
    std::vector<api::ToolCall> calls = *m.tool_calls;
    tools::ToolStatus cancelled;
    cancelled.outcome = tools::Outcome::cancelled;
    for (const auto& call : calls)
      if (std::find(answered.begin(), answered.end(), call.id) == answered.end())
        messages.push_back(api::Message::tool(call.id, text, cancelled));
    return;
  }
}

void TurnController::shutdown() {
  if (!active_) return;
  answer_unanswered_calls(cancelled_call_text(StopReason::SHUTDOWN));
  app_.save_session();
  active_ = false;
}

asio::awaitable<void> TurnController::begin(std::string text) {
  auto& messages = app_.messages_;
  bool has_system = std::any_of(messages.begin(), messages.end(), [](const api::Message& m) { return m.role == api::RoleKind::system; });
  if (!has_system) {
    // Also a conversation that holds only shell escapes gets its
    // instructions first.
    std::vector<api::Message> head{api::Message::system(system_message_text())};
    if (app_.chat_mode_ != "chat") head.push_back(api::Message::user(app_.prompt("task-management")));
    messages.insert(messages.begin(), head.begin(), head.end());
  }
  messages.push_back(api::Message::user(text));
  app_.save_session();
  app_.chat_area_->add_user_message(shown_.empty() ? text : shown_);
  add_mode_reminder();
  if (before_turn_.empty()) co_return;
  TurnStart start{text, messages, !has_system, app_.current_session_ ? app_.current_session_->id : std::string()};
  for (const auto& hook : before_turn_) co_await hook(start);
}

// --- rounds ---------------------------------------------------------------

asio::awaitable<void> TurnController::rounds(std::string text, double started) {
  text = expand_refs(text);
  app_.start_spinner();
  co_await begin(std::move(text));
  co_await maybe_compact();

  int truncate_retries = 0;
  int number = 0;
  for (; number < MAX_ITERATIONS; ++number) {
    if (abort_) break;
    Step step = co_await round(number, truncate_retries);
    if (step == Step::turn_over) co_return;
    if (step == Step::end_turn) break;
  }
  if (number >= MAX_ITERATIONS)
    app_.notify("Reached the 100-round tool limit. The task may be incomplete.", tui::Severity::WARNING, 8);
  TurnOutcome outcome = number >= MAX_ITERATIONS ? TurnOutcome::round_limit
                        : abort_                ? TurnOutcome::stopped
                                                : TurnOutcome::finished;
  co_await normal_end(outcome, started);
}

void TurnController::take_queue() {
  if (queue_.empty()) return;
  // The answer to the queued texts gets a block of its own below them.
  block_.reset();
  std::vector<std::string> queued;
  queued.swap(queue_);
  for (auto& q : queued) {
    std::string expanded = expand_refs(q);
    app_.messages_.push_back(api::Message::user(expanded));
    app_.chat_area_->add_user_message(expanded);
  }
  app_.save_session();
}

void TurnController::add_round_limit_message(int number) {
  if (number == MAX_ITERATIONS - 1) app_.messages_.push_back(api::Message::user(ITERATION_LIMIT_TEXT));
}

asio::awaitable<TurnController::Step> TurnController::round(int number, int& truncate_retries) {
  take_queue();
  // A block pruned or cleared meanwhile reads empty: the round gets a new one.
  if (!block_) block_ = app_.chat_area_->add_assistant_message("")->handle();
  try {
    app_.input_->placeholder = DEFAULT_PLACEHOLDER;
    app_.input_->refresh();
  } catch (...) {
  }
  add_round_limit_message(number);
  BlockHandle block = block_;
  block.get()->new_segment();
  block.get()->show_waiting("Thinking...", started_);
  TurnObserver observer(app_, block, abort_, started_, [this] { app_.debounced_scroll(); });

  std::exception_ptr stream_failure;
  try {
    agents::RoundResult result = co_await stream(observer);
    if (result.end == agents::RoundEnd::error) {
      if (continue_after_cutoff(result, observer, truncate_retries)) co_return Step::next_round;
      co_await final_error(observer.content, result.error, false);
      co_return Step::turn_over;
    }
    if (result.end == agents::RoundEnd::overflow)
      co_return co_await recover_from_overflow(block) ? Step::next_round : Step::turn_over;
  } catch (...) {
    stream_failure = std::current_exception();
    if (is_cancellation(stream_failure)) throw;
  }
  if (stream_failure) {
    observer.end_of_stream();
    log_exception("send_message_stream", stream_failure);
    co_await final_error(observer.content, debuglog::message_of(stream_failure), true);
    co_return Step::turn_over;
  }

  std::vector<api::ToolCall> calls = observer.finalized_calls();
  record_answer(observer, calls);
  if (calls.empty()) {
    if (queue_.empty()) co_return Step::end_turn;
    block_.reset();
    co_return Step::next_round;
  }
  co_await run_tools(number, calls, block);
  if (abort_) {
    if (auto* b = block.get(); b && !observer.content.empty())
      b->set_content(observer.content + "\n\n_[" + interruption_note(abort_reason_) + "]_");
    co_return Step::end_turn;
  }
  co_await maybe_compact();
  co_return Step::next_round;
}

asio::awaitable<agents::RoundResult> TurnController::stream(TurnObserver& observer) {
  api::ChatOptions options;
  // The MCP servers ready by now join this round (a snapshot the round
  // keeps); without servers the table and the mode are the built-in ones.
  // A set a server has just announced is listed first (a stop ends the wait).
  co_await (app_.await_mcp_listings() || stop_signal_->wait());
  app_.prepare_round_tools();
  if (app_.round_mode_)
    options.tools = std::make_shared<const tools::Json>(app_.tools_->get_tool_definitions(app_.round_mode_->tools));
  else
    options.tools = std::make_shared<const tools::Json>(agents::get_tool_definitions_for_mode(*app_.tools_, app_.chat_mode_));
  options.usage = app_.usage_.get();
  auto outcome = co_await (agents::stream_round(*app_.client_, app_.messages_, options, observer) || stop_signal_->wait());
  agents::RoundResult result;
  if (outcome.index() == 0) {
    result = std::get<0>(std::move(outcome));
  } else {
    // Stopped while the stream waited: as if it had ended here.
    result.end = agents::RoundEnd::stopped;
    observer.finish_reasoning();
  }
  observer.end_of_stream();
  co_return result;
}

bool TurnController::continue_after_cutoff(const agents::RoundResult& result, const TurnObserver& observer,
                                           int& retries) {
  if (!is_cutoff(result.error) || (observer.content.empty() && observer.reasoning.empty()) ||
      retries >= TRUNCATE_RETRY_LIMIT)
    return false;
  ++retries;
  log("stream_cutoff_retry " + std::to_string(retries) + "/3: " + result.error);
  api::Message partial = api::Message::make(api::RoleKind::assistant, observer.content);
  if (!observer.reasoning.empty()) partial.reasoning_content = observer.reasoning;
  partial.tokens = app_.usage_->last_input_tokens;
  app_.messages_.push_back(std::move(partial));
  app_.messages_.push_back(api::Message::user(CONTINUE_TEXT));
  app_.save_session();
  return true;
}

asio::awaitable<bool> TurnController::recover_from_overflow(BlockHandle block) {
  if (auto* b = block.get())
    b->add_retry_message("\xE2\x9F\xB3 Context overflow detected \xE2\x80\x94 compacting and retrying...");
  api::CompactOptions co = compact_options(true);
  auto [compacted, summary] = co_await app_.client_->compact_context(app_.messages_, co);
  if (same_conversation(compacted, app_.messages_)) {
    if (auto* b = block.get()) b->set_content(COMPACT_FAILED_TEXT);
    app_.messages_.push_back(api::Message::make(api::RoleKind::assistant, COMPACT_FAILED_TEXT));
    block_.reset();
    app_.final_scroll();
    app_.streaming_ = false;
    active_ = false;
    app_.save_session();
    TurnEnd end{TurnOutcome::failed, abort_reason_, COMPACT_FAILED_TEXT, (now_seconds() - started_) * 1000.0};
    co_await after_turn(std::move(end));
    co_return false;
  }
  app_.messages_ = std::move(compacted);
  if (app_.current_session_) app_.current_session_->compaction_summary = summary;
  app_.save_session();
  if (auto* b = block.get()) b->clear_retry_messages();
  if (!summary.empty()) app_.chat_area_->add_compaction_summary(summary);
  co_return true;
}

api::CompactOptions TurnController::compact_options(bool overflow) const {
  api::CompactOptions co;
  co.previous_summary = app_.current_session_ ? app_.current_session_->compaction_summary : std::string();
  co.auto_continue = true;
  co.overflow = overflow;
  co.usage = app_.usage_.get();
  return co;
}

asio::awaitable<void> TurnController::maybe_compact() {
  if (!app_.client_->is_overflow(app_.messages_, *app_.usage_)) co_return;
  api::CompactOptions co = compact_options(false);
  auto [compacted, summary] = co_await app_.client_->compact_context(app_.messages_, co);
  if (same_conversation(compacted, app_.messages_)) co_return;
  app_.chat_area_->add_compaction_divider();
  app_.messages_ = std::move(compacted);
  if (app_.current_session_) app_.current_session_->compaction_summary = summary;
  app_.save_session();
  if (!summary.empty()) app_.chat_area_->add_compaction_summary(summary);
}

void TurnController::record_answer(const TurnObserver& observer, const std::vector<api::ToolCall>& calls) {
  // A round that produced nothing records nothing.
  if (observer.content.empty() && observer.reasoning.empty() && calls.empty()) return;
  api::Message m = api::Message::make(api::RoleKind::assistant, observer.content);
  if (!observer.reasoning.empty()) m.reasoning_content = observer.reasoning;
  if (!calls.empty()) m.tool_calls = calls;
  m.tokens = app_.usage_->last_input_tokens;
  app_.messages_.push_back(std::move(m));
  app_.save_session();
}

// --- tools ----------------------------------------------------------------

tools::ExecuteOptions TurnController::execute_options() {
  tools::ExecuteOptions exec;
  exec.tools = app_.tools_;
  exec.ask = [this](const tools::Json& q) { return app_.ask_user(q); };
  exec.abort_event = tool_abort_event_;
  exec.context = app_.tool_context();
  exec.mode = app_.round_mode_ ? *app_.round_mode_ : agents::mode_rule(app_.chat_mode_);
  exec.aborted = [this] { return abort_; };
  exec.post_process = [this](const std::string& tool, const tools::Json& args,
                             tools::ToolResult result) -> asio::awaitable<tools::ToolResult> {
    std::string title;
    if (auto it = args.find("title"); it != args.end() && it->is_string()) title = it->get<std::string>();
    co_return co_await post_tool(tool, std::move(title), std::move(result));
  };
  exec.cancelled_text = [this] { return abort_ ? cancelled_call_text(abort_reason_) : std::string(); };
  if (!before_call_.empty())
    exec.before_call = [this](const api::ToolCall&, const std::string& tool,
                              const tools::Json& args) -> asio::awaitable<tools::CallDecision> {
      co_return co_await decide_call(tool, args);
    };
  return exec;
}

asio::awaitable<tools::CallDecision> TurnController::decide_call(std::string tool,
                                                                 const nlohmann::ordered_json& arguments,
                                                                 std::string subagent) {
  CallRequest request{std::move(tool), arguments, std::move(subagent)};
  for (const auto& hook : before_call_) {
    tools::CallDecision decision = co_await hook(request);
    if (decision.kind == tools::CallDecision::Kind::stop) request_stop(StopReason::USER);
    if (decision.kind != tools::CallDecision::Kind::allow) co_return decision;
  }
  co_return tools::CallDecision{};
}

asio::awaitable<void> TurnController::run_tools(int number, const std::vector<api::ToolCall>& calls, BlockHandle block) {
  tools::ExecuteOptions options = execute_options();
  tools_block_ = block;
  auto results = co_await tools::execute_tool_calls(calls, std::move(options));
  tools_block_.reset();
  // The round's results are kept for its hooks only when there are any.
  const bool hooks = !after_round_.empty();
  std::vector<tools::ToolResult> recorded;
  if (hooks) recorded.reserve(calls.size());
  for (const auto& call : calls) {
    tools::ToolResult& result = results[call.id];
    // The record and the widget share one copy of the text, made here on the
    // loop and exactly as long as the text: the tool built it on a worker
    // thread, in that thread's allocator arena and often with room to spare
    // from appending, and a long-lived text kept there pins the arena's
    // passing buffers around it.
    api::Message message = api::Message::tool(call.id, std::string(result.text), result.status);
    if (auto* b = block.get()) b->add_tool_result(call.id, result.status, message.content.shared());
    co_await pause(0.01);
    app_.chat_area_->scroll_to_bottom();
    app_.messages_.push_back(std::move(message));
    if (hooks) recorded.push_back(std::move(result));
  }
  app_.save_session();
  co_await pause(0.01);
  app_.chat_area_->scroll_to_bottom();
  if (!hooks) co_return;
  ToolRoundEnd end{number, calls, recorded};
  for (const auto& hook : after_round_) co_await hook(end);
}

void TurnController::show_progress(const std::string& tool, const std::string& progress) {
  auto* b = tools_block_.get();
  if (!b) return;
  for (ToolWidget* w : b->tool_widgets())
    if (w && !w->result() && w->call() && w->call()->name == tool) w->set_progress(progress);
}

asio::awaitable<tools::ToolResult> TurnController::post_tool(std::string tool, std::string title,
                                                             tools::ToolResult result) {
  // The text moves through (a copy of a large output is not needed).
  result.text = stopped_call_text(tools::ToolResult(std::move(result.text), result.status), abort_reason_);
  if (tool == "task") {
    if (auto request = tools::parse_subagent_marker(result.text))
      result = co_await app_.run_subagent(request->subagent_type, request->prompt, request->description);
  } else if (tool == "todowrite" && app_.current_session_) {
    app_.current_session_->todos.clear();
    for (const auto& item : app_.todos_->items()) app_.current_session_->todos.push_back(item);
  } else if (tool == "set_title" && app_.current_session_) {
    std::string t(text::strip(title));
    if (!t.empty()) {
      app_.current_session_->name = store::default_session_name(app_.current_session_->created_at) + " - " + t;
      try {
        app_.status_bar_->set_session_name(app_.current_session_->name);
      } catch (...) {
        log_exception("set_title_status");
      }
      app_.save_session();
    }
  }
  co_return result;
}

// --- ends -----------------------------------------------------------------

asio::awaitable<void> TurnController::final_error(std::string round_text, std::string message, bool raised) {
  message = one_line_error(message);
  std::string shown = (round_text.empty() ? std::string() : round_text + "\n\n") + "**Error:** " + message;
  if (auto* block = block_.get()) {
    // The client's "retrying" line is over: this is how its retries ended.
    block->clear_retry_messages();
    block->hide_waiting();
    block->set_content(shown);
  }
  app_.messages_.push_back(api::Message::make(api::RoleKind::assistant, shown));
  block_.reset();
  app_.final_scroll();
  app_.streaming_ = false;
  active_ = false;
  std::string lower = text::ascii_lower(message);
  if (contains_any(lower, {"429", "rate limit", "too many requests"})) {
    co_await app_.push_screen_wait(std::make_unique<ErrorDialogScreen>("Rate Limit Exceeded", message, RATE_LIMIT_HINT));
  } else if (raised ? contains_any(lower, {"402", "payment", "quota"})
                    : contains_any(lower, {"402", "payment", "credits", "quota"})) {
    co_await app_.push_screen_wait(std::make_unique<ErrorDialogScreen>("Usage Limit Reached", message, USAGE_LIMIT_HINT));
  } else {
    app_.notify(tui::sanitize(message), tui::Severity::ERROR, 8);
  }
  app_.save_session();
  TurnEnd end{TurnOutcome::failed, abort_reason_, message, (now_seconds() - started_) * 1000.0};
  co_await after_turn(std::move(end));
}

asio::awaitable<void> TurnController::normal_end(TurnOutcome outcome, double started) {
  app_.stop_spinner();
  double duration_ms = (now_seconds() - started) * 1000.0;
  if (auto* block = block_.get()) {
    block->hide_waiting();
    block->set_footer(capitalized(app_.chat_mode_), app_.footer_model(), duration_ms);
  }
  StopReason reason = abort_reason_;
  app_.final_scroll();
  reset();
  app_.save_session();
  TurnEnd end{outcome, reason, {}, duration_ms};
  co_await after_turn(std::move(end));
  if (app_.current_session_ && is_default_session_name(app_.current_session_->name)) {
    for (const auto& m : app_.messages_) {
      if (m.role != api::RoleKind::user || m.text().starts_with("Always respond in the same language")) continue;
      co_await app_.generate_title(m.text());
      break;
    }
  }
  try {
    app_.status_bar_->update_render();
  } catch (...) {
    log_exception("statusbar_update");
  }
  app_.refocus_input();
}

asio::awaitable<void> TurnController::after_turn(TurnEnd end) {
  ended_ = end.outcome;
  for (const auto& hook : after_turn_) co_await hook(end);
}

}  // namespace zelkor::ui
