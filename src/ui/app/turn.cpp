// The turn loop: one submitted prompt, then model rounds streamed into the
// transcript and tool rounds run, until the model answers without tools, the
// user stops, an error ends it or the round limit is reached.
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
#include "ui/screens/error_dialog.h"
#include "ui/transcript/chat_area.h"
#include "ui/transcript/display_text.h"
#include "ui/widgets/chat_input.h"
#include "ui/widgets/status_bar.h"

namespace zelkor::ui {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* ITERATION_LIMIT_TEXT =
    "You have reached the iteration limit. You can no longer use tools. Respond with a summary of what you have "
    "done so far and what remains pending.";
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

std::string capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// One round as it streams into the answer block. It keeps its own copy of
// what arrived, so a round stopped while the stream waits records the same
// as one stopped at the next event.
class TurnObserver : public agents::RoundObserver {
 public:
  TurnObserver(ChatMessage* block, const bool& abort, std::function<void()> kick)
      : block_(block), abort_(abort), kick_(std::move(kick)) {}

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
    block_->update_reasoning(reasoning, false);
    kick_();
  }
  void on_content(std::string_view fragment) override {
    hide_waiting();
    content += fragment;
    buffered_ += fragment.size();
    if (fragment.find('\n') != std::string_view::npos || buffered_ >= RENDER_EVERY) render();
  }
  void on_tool_call(const tools::AccumulatedToolCall& call, bool created) override {
    hide_waiting();
    calls[call.index] = call;
    auto& shown = shown_[call.index];
    if (created || !shown) {
      shown = make_tool_call(call.id, call.name, call.arguments);
      widgets_[call.index] = block_->add_tool_call(shown);
      kick_();
      return;
    }
    // The widget reads the record it was given; later fragments complete it.
    shown->id = call.id;
    shown->name = call.name;
    shown->arguments = call.arguments;
    if (auto* w = widgets_[call.index]) w->refresh(true);
  }
  void on_retry(const api::StreamEvent& e) override {
    hide_waiting();
    block_->add_retry_message(retry_line(e));
    kick_();
  }
  void on_finish(std::string_view) override {
    hide_waiting();
    block_->clear_retry_messages();
    if (!reasoning.empty()) block_->update_reasoning(reasoning, true);
  }
  void on_error(std::string_view, bool) override { hide_waiting(); }

  /// After reading: what is still buffered is rendered.
  void flush() {
    if (buffered_ > 0) render();
  }
  void finish_reasoning() {
    if (!reasoning.empty()) block_->update_reasoning(reasoning, true);
  }
  std::vector<api::ToolCall> finalized_calls() const {
    return tools::to_tool_calls(tools::finalize_tool_calls(calls));
  }

 private:
  void hide_waiting() {
    if (waiting_hidden_) return;
    waiting_hidden_ = true;
    block_->hide_waiting();
  }
  void render() {
    block_->set_content(content);
    buffered_ = 0;
    kick_();
  }

  ChatMessage* block_;
  const bool& abort_;
  std::function<void()> kick_;
  size_t buffered_ = 0;
  bool waiting_hidden_ = false;
  std::map<int64_t, ToolCallPtr> shown_;
  std::map<int64_t, ToolWidget*> widgets_;
};

}  // namespace

// --- turn start -----------------------------------------------------------

void ZelkorApp::send_message(std::string text) {
  // Set before the task starts, so a text submitted in between is queued
  // instead of starting a second turn.
  streaming_ = true;
  abort_ = false;
  abort_reason_ = StopReason::NONE;
  tool_abort_event_ = std::make_shared<AbortFlag>();
  stop_signal_->reset();
  run_worker(run_turn(std::move(text)), "stream", "turn");
}

std::string ZelkorApp::system_message_text() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  std::vector<std::string> names;
  for (const auto& def : agents::get_tool_definitions_for_mode(*tools_, chat_mode_))
    names.push_back(def["function"]["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  std::string tools_line;
  for (const auto& n : names) tools_line += (tools_line.empty() ? "" : ", ") + n;
  std::string block = "\n\n<env>\n";
  block += "  Working directory: " + cwd + "\n";
  block += "  Platform: " + agents::platform_name() + "\n";
  block += "  Today's date: " + agents::today_text() + "\n";
  block += std::string("  Zelkor version: ") + ZELKOR_VERSION + "\n";
  block += "  Model: " + (client_->model.empty() ? std::string("unknown") : client_->model) + "\n";
  block += "  Available tools: " + tools_line + "\n";
  block += "</env>";
  return prompt("system") + block;
}

void ZelkorApp::add_mode_reminder() {
  if (chat_mode_ == "plan") {
    inject_reminder("plan");
  } else if (chat_mode_ == "chat") {
    inject_reminder("chat");
  } else if (was_in_plan_mode_) {
    inject_reminder("build-switch");
    was_in_plan_mode_ = false;
  }
}

asio::awaitable<void> ZelkorApp::run_turn(std::string text) {
  turn_active_ = true;
  double started = now_seconds();
  std::exception_ptr failure;
  try {
    co_await turn_rounds(std::move(text), started);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Cancelled: at shutdown the shell answers the open calls and saves; a
  // newer turn that replaced this one owns the state now.
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  log_exception("send_message", failure);
  end_turn_after_failure(debuglog::message_of(failure));
}

void ZelkorApp::end_turn_after_failure(const std::string& message) {
  // A failure outside the stream (compaction, a prompt file, a save) ends
  // the turn cleanly: the conversation stays well-formed, the input usable.
  notify(tui::sanitize(message), tui::Severity::ERROR, 8);
  answer_unanswered_calls(cancelled_call_text(StopReason::NONE));
  try {
    save_session();
  } catch (...) {
    log_exception("save_session");
  }
  stop_spinner();
  stop_auto_scroll();
  if (current_assistant_) current_assistant_->hide_waiting();
  reset_turn_state();
  refocus_input();
}

void ZelkorApp::reset_turn_state() {
  current_assistant_ = nullptr;
  streaming_ = false;
  abort_ = false;
  abort_reason_ = StopReason::NONE;
  tool_abort_event_.reset();
  turn_active_ = false;
}

void ZelkorApp::answer_unanswered_calls(const std::string& text) {
  // The last assistant record that called tools, and the results after it.
  for (size_t i = messages_.size(); i-- > 0;) {
    const api::Message& m = messages_[i];
    if (m.role == api::RoleKind::tool) continue;
    if (m.role != api::RoleKind::assistant || !m.tool_calls || m.tool_calls->empty()) return;
    std::vector<std::string> answered;
    for (size_t k = i + 1; k < messages_.size(); ++k)
      if (messages_[k].role == api::RoleKind::tool && messages_[k].tool_call_id) answered.push_back(*messages_[k].tool_call_id);
    std::vector<api::ToolCall> calls = *m.tool_calls;
    for (const auto& call : calls)
      if (std::find(answered.begin(), answered.end(), call.id) == answered.end())
        messages_.push_back(api::Message::tool(call.id, text));
    return;
  }
}

void ZelkorApp::shutdown_session() {
  if (!turn_active_) return;
  answer_unanswered_calls(cancelled_call_text(StopReason::SHUTDOWN));
  save_session();
  turn_active_ = false;
}

asio::awaitable<void> ZelkorApp::turn_rounds(std::string text, double started) {
  text = expand_refs(text);
  start_spinner();
  bool has_system = std::any_of(messages_.begin(), messages_.end(), [](const api::Message& m) { return m.role == api::RoleKind::system; });
  if (!has_system) {
    // Also a conversation that holds only shell escapes gets its
    // instructions first.
    std::vector<api::Message> head{api::Message::system(system_message_text())};
    if (chat_mode_ != "chat") head.push_back(api::Message::user(prompt("task-management")));
    messages_.insert(messages_.begin(), head.begin(), head.end());
  }
  messages_.push_back(api::Message::user(text));
  save_session();
  chat_area_->add_user_message(text);
  add_mode_reminder();
  co_await maybe_compact();

  int truncate_retries = 0;
  int round = 0;
  for (; round < MAX_ITERATIONS; ++round) {
    if (abort_) break;
    if (!pending_messages_.empty()) {
      current_assistant_ = nullptr;
      std::vector<std::string> queued;
      queued.swap(pending_messages_);
      for (auto& q : queued) {
        std::string expanded = expand_refs(q);
        messages_.push_back(api::Message::user(expanded));
        chat_area_->add_user_message(expanded);
      }
      save_session();
    }
    if (!current_assistant_) current_assistant_ = chat_area_->add_assistant_message("");
    try {
      input_->placeholder = DEFAULT_PLACEHOLDER;
      input_->refresh();
    } catch (...) {
    }
    if (round == MAX_ITERATIONS - 1) messages_.push_back(api::Message::user(ITERATION_LIMIT_TEXT));
    ChatMessage* block = current_assistant_;
    block->new_segment();
    block->show_waiting("Thinking...");
    TurnObserver observer(block, abort_, [this] { debounced_scroll(); });

    bool repeat = false;
    std::exception_ptr stream_failure;
    try {
      api::ChatOptions options;
      options.tools = std::make_shared<const tools::Json>(agents::get_tool_definitions_for_mode(*tools_, chat_mode_));
      options.usage = usage_.get();
      auto outcome = co_await (agents::stream_round(*client_, messages_, options, observer) || stop_signal_->wait());
      agents::RoundResult result;
      if (outcome.index() == 0) {
        result = std::get<0>(std::move(outcome));
      } else {
        // Stopped while the stream waited: as if it had ended here.
        result.end = agents::RoundEnd::stopped;
        observer.finish_reasoning();
      }
      observer.flush();
      if (result.end == agents::RoundEnd::error) {
        if (is_cutoff(result.error) && (!observer.content.empty() || !observer.reasoning.empty()) &&
            truncate_retries < TRUNCATE_RETRY_LIMIT) {
          ++truncate_retries;
          log("stream_cutoff_retry " + std::to_string(truncate_retries) + "/3: " + result.error);
          api::Message partial = api::Message::make(api::RoleKind::assistant, observer.content);
          if (!observer.reasoning.empty()) partial.reasoning_content = observer.reasoning;
          partial.tokens = usage_->last_input_tokens;
          messages_.push_back(std::move(partial));
          messages_.push_back(api::Message::user(CONTINUE_TEXT));
          save_session();
          repeat = true;
        } else {
          co_await final_error(observer.content, result.error, false);
          co_return;
        }
      } else if (result.end == agents::RoundEnd::overflow) {
        block->add_retry_message("\xE2\x9F\xB3 Context overflow detected \xE2\x80\x94 compacting and retrying...");
        api::CompactOptions co;
        co.previous_summary = current_session_ ? current_session_->compaction_summary : std::string();
        co.auto_continue = true;
        co.overflow = true;
        co.usage = usage_.get();
        auto [compacted, summary] = co_await client_->compact_context(messages_, co);
        if (same_conversation(compacted, messages_)) {
          co_await block->update_content(COMPACT_FAILED_TEXT);
          messages_.push_back(api::Message::make(api::RoleKind::assistant, COMPACT_FAILED_TEXT));
          current_assistant_ = nullptr;
          final_scroll();
          streaming_ = false;
          turn_active_ = false;
          save_session();
          co_return;
        }
        messages_ = std::move(compacted);
        if (current_session_) current_session_->compaction_summary = summary;
        save_session();
        block->clear_retry_messages();
        if (!summary.empty()) chat_area_->add_compaction_summary(summary);
        repeat = true;
      }
    } catch (...) {
      stream_failure = std::current_exception();
      if (is_cancellation(stream_failure)) throw;
    }
    if (stream_failure) {
      log_exception("send_message_stream", stream_failure);
      co_await final_error(observer.content, debuglog::message_of(stream_failure), true);
      co_return;
    }
    if (repeat) continue;

    std::vector<api::ToolCall> calls = observer.finalized_calls();
    if (!observer.content.empty() || !observer.reasoning.empty() || !calls.empty()) {
      api::Message m = api::Message::make(api::RoleKind::assistant, observer.content);
      if (!observer.reasoning.empty()) m.reasoning_content = observer.reasoning;
      if (!calls.empty()) m.tool_calls = calls;
      m.tokens = usage_->last_input_tokens;
      messages_.push_back(std::move(m));
      save_session();
    }
    if (calls.empty()) {
      if (!pending_messages_.empty()) {
        current_assistant_ = nullptr;
        continue;
      }
      break;
    }

    // Tool execution.
    tools::ExecuteOptions exec;
    exec.tools = tools_;
    exec.ask = [this](const tools::Json& q) { return ask_user(q); };
    exec.abort_event = tool_abort_event_;
    exec.context = tool_context();
    exec.mode = agents::mode_rule(chat_mode_);
    exec.aborted = [this] { return abort_; };
    exec.post_process = [this](const std::string& tool, const tools::Json& args,
                               tools::ToolResult result) -> asio::awaitable<tools::ToolResult> {
      std::string title;
      if (auto it = args.find("title"); it != args.end() && it->is_string()) title = it->get<std::string>();
      result.text = co_await post_tool(tool, std::move(title), std::move(result.text));
      co_return result;
    };
    exec.cancelled_text = [this] { return abort_ ? cancelled_call_text(abort_reason_) : std::string(); };
    auto results = co_await tools::execute_tool_calls(calls, std::move(exec));
    for (const auto& call : calls) {
      tools::ToolResult& result = results[call.id];
      block->add_tool_result(call.id, result.text);
      co_await pause(0.01);
      chat_area_->scroll_to_bottom();
      messages_.push_back(api::Message::tool(call.id, std::move(result.text), result.status));
    }
    save_session();
    co_await pause(0.01);
    chat_area_->scroll_to_bottom();
    if (abort_) {
      if (!observer.content.empty())
        block->set_content(observer.content + "\n\n_[" + interruption_note(abort_reason_) + "]_");
      break;
    }
    co_await maybe_compact();
  }
  if (round >= MAX_ITERATIONS)
    notify("Reached the 100-round tool limit. The task may be incomplete.", tui::Severity::WARNING, 8);
  co_await normal_end(started);
}

asio::awaitable<void> ZelkorApp::maybe_compact() {
  if (!client_->is_overflow(messages_, *usage_)) co_return;
  api::CompactOptions co;
  co.previous_summary = current_session_ ? current_session_->compaction_summary : std::string();
  co.auto_continue = true;
  co.usage = usage_.get();
  auto [compacted, summary] = co_await client_->compact_context(messages_, co);
  if (same_conversation(compacted, messages_)) co_return;
  chat_area_->add_compaction_divider();
  messages_ = std::move(compacted);
  if (current_session_) current_session_->compaction_summary = summary;
  save_session();
  if (!summary.empty()) chat_area_->add_compaction_summary(summary);
}

asio::awaitable<std::string> ZelkorApp::post_tool(std::string tool, std::string title, std::string result) {
  if (result == INTERRUPTED_TEXT && abort_reason_ != StopReason::USER) result = cancelled_call_text(abort_reason_);
  if (tool == "task") {
    if (auto request = tools::parse_subagent_marker(result))
      result = co_await run_subagent(request->subagent_type, request->prompt, request->description);
  } else if (tool == "todowrite" && current_session_) {
    current_session_->todos.clear();
    for (const auto& item : todos_->items()) current_session_->todos.push_back(item);
  } else if (tool == "set_title" && current_session_) {
    std::string t(text::strip(title));
    if (!t.empty()) {
      current_session_->name = store::default_session_name(current_session_->created_at) + " - " + t;
      try {
        status_bar_->set_session_name(current_session_->name);
      } catch (...) {
        log_exception("set_title_status");
      }
      save_session();
    }
  }
  co_return result;
}

asio::awaitable<void> ZelkorApp::final_error(std::string round_text, std::string message, bool raised) {
  std::string shown = (round_text.empty() ? std::string() : round_text + "\n\n") + "**Error:** " + message;
  if (current_assistant_) co_await current_assistant_->update_content(shown);
  messages_.push_back(api::Message::make(api::RoleKind::assistant, shown));
  current_assistant_ = nullptr;
  final_scroll();
  streaming_ = false;
  turn_active_ = false;
  std::string lower = text::ascii_lower(message);
  if (contains_any(lower, {"429", "rate limit", "too many requests"})) {
    co_await push_screen_wait(std::make_unique<ErrorDialogScreen>("Rate Limit Exceeded", message, RATE_LIMIT_HINT));
  } else if (raised ? contains_any(lower, {"402", "payment", "quota"})
                    : contains_any(lower, {"402", "payment", "credits", "quota"})) {
    co_await push_screen_wait(std::make_unique<ErrorDialogScreen>("Usage Limit Reached", message, USAGE_LIMIT_HINT));
  } else {
    notify(tui::sanitize(message), tui::Severity::ERROR, 8);
  }
  save_session();
}

asio::awaitable<void> ZelkorApp::normal_end(double started) {
  stop_spinner();
  if (current_assistant_) {
    current_assistant_->hide_waiting();
    current_assistant_->set_footer(capitalized(chat_mode_), footer_model(), (now_seconds() - started) * 1000.0);
  }
  final_scroll();
  reset_turn_state();
  save_session();
  if (current_session_ && is_default_session_name(current_session_->name)) {
    for (const auto& m : messages_) {
      if (m.role != api::RoleKind::user || m.text().starts_with("Always respond in the same language")) continue;
      co_await generate_title(m.text());
      break;
    }
  }
  try {
    status_bar_->update_render();
  } catch (...) {
    log_exception("statusbar_update");
  }
  refocus_input();
}

}  // namespace zelkor::ui
