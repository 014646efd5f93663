/*
 * Builds the chat application's main screen, ties keys and input callbacks to actions, and carries
 * the application from start to shutdown. The constructor prepares settings, client, store and
 * theme; compose then creates the widgets, whose raw pointers the later methods use while the tree
 * owns them. on_start loads or creates a session and leaves network work to background workers,
 * and on_shutdown stops the turn before it flushes what must reach the disk. Turn state such as
 * the queue and the current block lives in turn_, while streaming_ decides which actions may run.
 * Most interface helpers catch and log their own failures, so a drawing problem does not end a
 * turn.
 */
#include "ui/app/app.h"

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <csignal>

#include "api/client.h"
#include "build_config.h"
#include "core/debuglog.h"
#include "core/http.h"
#include "core/prompts.h"
#include "core/update_check.h"
#include "core/version.h"
#include "store/history.h"
#include "store/session.h"
#include "store/session_store.h"
#include "text/lines.h"
#include "mcp/manager.h"
#include "mcp/transport.h"
#include "tools/approval.h"
#include "tools/bash.h"
#include "tools/context.h"
#include "tools/registry.h"
#include "tui/unicode.h"
#include "ui/app/session_checkpoints.h"
#include "ui/terminal_compat.h"
#include "ui/screens/approval_dialog.h"
#include "ui/theme.h"
#include "ui/themes.h"
#include "ui/transcript/chat_area.h"
#include "ui/widgets/chat_input.h"
#include "ui/widgets/logo.h"
#include "ui/widgets/status_bar.h"

namespace zelkor::ui {

using namespace zelkor::tui;

namespace {

// The order in which action_open_modes cycles. That method counts with a literal 3, so a mode
// added here needs both of those places changed too.
constexpr const char* MODE_ORDER[] = {"build", "plan", "chat"};

}  // namespace

// Gives "1 message queued..." for 1 and "3 messages queued..." for 3. refocus_input calls it only
// for a queue that isn't empty.
std::string queue_placeholder(size_t n) {
  return std::to_string(n) + (n == 1 ? " message queued..." : " messages queued...");
}

// NONE leaves the switch and shares the final return with values outside the enum. Without a
// default label, a compiler can still warn when a new reason has no case.
std::string cancelled_call_text(StopReason reason) {
  switch (reason) {
    case StopReason::USER: return "Tool call cancelled by user.";
    case StopReason::MODEL_CHANGED: return "Tool call cancelled because the model was changed.";
    case StopReason::SHUTDOWN: return "Tool call cancelled because the application is shutting down.";
    case StopReason::NONE: break;
  }
  return "Tool call cancelled before completion.";
}

// Rewrites a result only when three things hold: the stop was not the user's, the outcome is
// cancelled, and the text ends with the standard note. A tool that finished normally, or ended
// with other words, keeps its text.
std::string stopped_call_text(tools::ToolResult result, StopReason reason) {
  // The tools answer a stop with their output so far, then the user's note;
  // a stop for another reason says that reason instead.
  std::string& text = result.text;
  std::string_view note = INTERRUPTED_TEXT;
  if (reason == StopReason::USER || result.status.outcome != tools::Outcome::cancelled ||
      !std::string_view(text).ends_with(note))
    return std::move(text);
  // Cuts exactly the note and keeps what stood before it, separators included. For MODEL_CHANGED,
  // "abc\n" plus the note becomes "abc\n" followed by "Tool call cancelled because the model was
  // changed."
  text.resize(text.size() - note.size());
  return text + cancelled_call_text(reason);
}

std::string interruption_note(StopReason reason) {
  switch (reason) {
    case StopReason::USER: return "interrupted by user";
    case StopReason::MODEL_CHANGED: return "cancelled because the model was changed";
    case StopReason::SHUTDOWN: return "cancelled because the application is shutting down";
    case StopReason::NONE: break;
  }
  return "cancelled before completion";
}

ZelkorApp::ZelkorApp(std::optional<Settings> settings, std::string session_id, AppOptions options)
    : App(options),
      settings_(settings ? std::move(*settings) : Settings{}),
      session_id_(std::move(session_id)),
      usage_(std::make_unique<api::Usage>()),
      tools_(std::make_shared<const tools::ToolTable>(tools::build_tool_table())),
      todos_(std::make_shared<tools::TodoList>()),
      subagents_(std::make_shared<tools::SubagentRegistry>()),
      history_(std::make_shared<PromptHistory>(store::load_history(), true)),
      turn_(std::make_unique<TurnController>(*this)) {
  set_session_store(store::make_file_session_store());
  client_ = std::make_unique<api::ChatClient>(io().get_executor(), settings_.effective("model"), settings_.endpoint(),
                                              settings_.api_key());
  // The default first, then the palettes the theme picker offers.
  register_builtin_themes(*this, options.color_depth);
  // set_theme returns false for a name it can't use, such as one left in the settings from
  // elsewhere; the default registered just above then takes over.
  if (!set_theme(settings_.effective("theme"))) set_theme("quorvane-dark");
  // Without a terminal (a headless run) the depth given decides, as it
  // decides the characters of such a run's transcript.
  const bool unicode = terminal_info().is_tty ? supports_unicode() : static_cast<int>(options.color_depth) >= 2;
  set_border_rules(get_border_rules(unicode));
  install_project_hooks();
  install_approval_hooks();
  install_checkpoint_hooks();
  install_session_hooks();
}

ZelkorApp::~ZelkorApp() {
  *alive_ = false;
  // An exception leaving a destructor would end the program through std::terminate, so it is
  // logged here instead. on_shutdown makes the same call, so stop_mcp_servers has to cope with
  // running twice.
  try {
    stop_mcp_servers();
  } catch (...) {
    log_exception("stop_mcp_servers");
  }
}

// Fills the main screen with the logo, the chat area and a docked bottom zone holding input and
// status bar. mount returns a raw pointer while the parent owns the widget, so logo_, chat_area_,
// input_ and status_bar_ are valid only as long as the tree is.
void ZelkorApp::compose(Screen& main) {
  main.box.background = Color::theme(ThemeSlot::BACKGROUND);
  auto* layout = main.mount(std::make_unique<Widget>("main-layout"));
  layout->box.height = Dim::percent(100);
  layout->box.width = Dim::percent(100);
  layout->box.padding = Edges{};

  logo_ = layout->mount(std::make_unique<LogoWidget>("logo-area"));
  logo_->box.padding = Edges{1, 0, 1, 0};
  logo_->box.margin.top = 0;
  logo_->box.align_h = Align::CENTER;
  logo_->box.align_v = Align::START;

  chat_area_ = layout->mount(std::make_unique<ChatArea>("chat-area"));
  // A share of the space left over: the chat area gets the rows that the logo and the docked
  // bottom zone don't use, and grows when the logo is hidden.
  chat_area_->box.height = Dim::fr(1);

  auto* bottom = layout->mount(std::make_unique<Widget>("bottom-zone"));
  bottom->box.dock_bottom = true;
  bottom->box.width = Dim::percent(100);

  input_ = bottom->mount(std::make_unique<ChatInput>("chat-input", history_));
  input_->box.width = Dim::percent(100);
  input_->box.margin = Edges{};
  input_->box.padding = Edges::vh(0, 1);
  input_->placeholder = DEFAULT_PLACEHOLDER;
  // These callbacks capture this, so the input must not call them once the application object is
  // gone. They forward to the same actions the key bindings use where one exists, which keeps both
  // paths alike.
  input_->on_submit = [this](const std::string& text) { on_input_submit(text); };
  input_->on_file_pick = [this] { on_file_pick(); };
  input_->on_command_menu = [this] { open_command_menu(); };
  input_->on_provider = [this] { action_open_providers(); };
  input_->on_scroll_up = [this] { action_scroll_up(); };
  input_->on_scroll_down = [this] { action_scroll_down(); };
  chat_area_->set_key_target(input_);

  status_bar_ = bottom->mount(std::make_unique<StatusBar>("status-bar"));
  status_bar_->box.height = Dim::cells(1);
  status_bar_->box.padding = Edges::vh(0, 1);
  // Functions rather than values: each call reads the client, the messages and the usage as they
  // are then, so no code has to push new numbers into the bar.
  status_bar_->context_tokens = [this] { return client_->context_tokens(messages_, *usage_); };
  status_bar_->context_window = [this] { return client_->context_window_for(); };
  status_bar_->unicode = supports_unicode();

  // Bindings refer to actions by these strings, and the compiler can't check that they match.
  // Renaming one here means changing the bind calls below and any other place that runs it by
  // name.
  define_action("clear_chat", [this] { action_clear_chat(); });
  define_action("new_session", [this] { action_new_session(); });
  define_action("open_modes", [this] { action_open_modes(); });
  define_action("toggle_selection", [this] { action_toggle_selection(); });
  define_action("noop", [this] { action_noop(); });
  define_action("abort", [this] { action_abort(); });
  define_action("scroll_up", [this] { action_scroll_up(); });
  define_action("scroll_down", [this] { action_scroll_down(); });
  define_action("copy", [this] { action_copy(); });
  define_action("open_models", [this] { action_open_models(); });
  define_action("open_providers", [this] { action_open_providers(); });
  define_action("open_sessions", [this] { action_open_sessions(); });
  define_action("open_menu", [this] { action_open_menu(); });
  define_action("open_help", [this] { action_open_help(); });
  define_action("toggle_approval", [this] { action_toggle_approval(); });
  define_action("open_approvals", [this] { action_open_approvals(); });
  define_action("undo", [this] { action_undo(); });
  define_action("redo", [this] { action_redo(); });
  define_action("open_checkpoints", [this] { action_open_checkpoints(); });

  // The last argument lets this key act while a modal screen is on top. The bindings below leave
  // it false, so for instance Ctrl+L can't clear the conversation behind an open dialog.
  bind("ctrl+q", "quit", "Quit", true, true);
  bind("ctrl+l", "clear_chat", "Clear");
  bind("ctrl+n", "new_session", "New");
  bind("f1", "open_help", "Help");
  bind("ctrl+r", "open_sessions", "Sessions");
  bind("ctrl+b", "open_modes", "Mode");
  bind("ctrl+p", "open_menu", "Theme");
  bind("ctrl+t", "open_menu", "Theme");
  bind("ctrl+o", "open_models", "Model");
  bind("ctrl+u", "open_providers", "Provider");
  bind("ctrl+s", "toggle_selection", "Select");
  bind("ctrl+y", "toggle_approval", "Approval");
  // Ctrl+C copies in most terminals' habits; here it must never end the
  // application, so it is bound to nothing.
  bind("ctrl+c", "noop", "Copy", false);
  bind("escape", "abort", "Stop");
  bind("pageup", "scroll_up", "Scroll up", false);
  bind("pagedown", "scroll_down", "Scroll down", false);
}

void ZelkorApp::on_mount() {
  input_->focus();
  // The configured model until the endpoint's list has come back.
  status_bar_->set_model_name(client_->model.empty() ? "unknown" : client_->model);
  status_bar_->set_mode_name(chat_mode_);
  status_bar_->set_approval_ask(settings_.approval == "ask");
}

// Runs in a fixed order: report bad settings, clean the store, set up HTTP, start background work,
// then bring up a session. Input that arrives earlier has to wait, because there may be no session
// to put it in yet.
asio::awaitable<void> ZelkorApp::on_start() {
  debuglog::attach_loop_exception_handler();
  // A setting of the wrong type is not used; the user learns which one and
  // what stands in for it (for the endpoint: the built-in gateway).
  for (const auto& problem : settings_.problems) {
    const char* instead = problem.key == "provider_url" ? ". The built-in gateway answers until it is fixed (or set with Ctrl+U)."
                          : problem.key == "provider_api_key" ? ". The built-in key is sent until it is fixed (or set with Ctrl+U)."
                                                             : ". The default is used until it is fixed.";
    notify(tui::sanitize(problem.message) + instead, Severity::ERROR, 20);
  }
  try {
    // The session about to be resumed is spared: one saved before its title
    // came back would otherwise be gone before the banner's command works.
    store::CleanupReport report;
    // Passing session_id_ exempts that session from the cleanup. A failure here is only logged,
    // since the application can start with leftover files in the store.
    store::cleanup_invalid(session_id_, &report);
    report_broken_sessions(report);
  } catch (...) {
    log_exception("cleanup_invalid");
  }
  // After the first frame, on the loop's thread: the request threads may
  // still be running when the application ends.
  http::global_init();
  // The catalog and the model list come in the background: the application
  // never waits for them (fresh copies answer at once).
  run_worker(fetch_models_in_background(), {}, "fetch_models");
  // The MCP servers start in the background too: their tools join the
  // first round after they are ready.
  start_mcp_servers();
  // A requested session that can't be loaded is reported and replaced by a new one, so every path
  // through this branch ends with a session set up or an exception.
  if (!session_id_.empty()) {
    std::optional<store::Session> s = session_store_->load(session_id_);
    if (s) {
      co_await load_session(std::make_unique<store::Session>(std::move(*s)));
    } else {
      notify("Session not found: " + tui::sanitize(session_id_), Severity::ERROR, 5);
      new_session();
    }
  } else {
    new_session();
  }
  run_worker(check_for_updates(), {}, "check_updates");
  // Set after the session is in place and before the drain, so the early texts are handled as in a
  // started application.
  started_ = true;
  drain_early_submissions();
}

// Builds one notice from the whole report, for example "2 unreadable session files were moved to
// ..." followed by a part for each recovered session. An empty moved list gives no notice at all.
void ZelkorApp::report_broken_sessions(const store::CleanupReport& report) {
  if (report.moved.empty()) return;
  // Said once: the files are out of the sessions folder from now on.
  size_t n = report.moved.size();
  std::string text = n == 1 ? std::string("An unreadable session file was moved to ")
                            : std::to_string(n) + " unreadable session files were moved to ";
  text += store::get_broken_sessions_dir().string() + " (kept 30 days)";
  for (const auto& r : report.recovered)
    text += "; " + std::to_string(r.messages) + " messages of \"" + session_title_of(r.name) + "\" recovered";
  // Sanitized as a whole because the titles come from session files and could carry control
  // characters into the terminal.
  notify(tui::sanitize(text), Severity::WARNING, 15);
}

asio::awaitable<void> ZelkorApp::fetch_models_in_background() {
  co_await client_->fetch_models_at_start(std::nullopt);
  // Read again after the await: the start-up fetch, or the user in the meantime, may have changed
  // the model since on_mount showed it.
  status_bar_->set_model_name(client_->model.empty() ? "unknown" : client_->model);
}

asio::awaitable<void> ZelkorApp::check_for_updates() {
  // The transfer is ended and awaited also when the application quits
  // during the check: its thread must not outlive the program's loop.
  const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  // From here a cancelled coroutine can still co_await; otherwise the close below would throw at
  // once and leave the transfer running. The earlier setting is kept so it can be put back at the
  // end.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<http::HttpStream> stream;
  // Holds the cancellation until the stream is closed. C++ does not allow co_await inside a catch
  // handler, so the cleanup has to happen after the try block and the exception is rethrown last.
  std::exception_ptr cancelled;
  try {
    stream = http::HttpStream::start(io().get_executor(), updates::version_request(10.0));
    co_await stream->head();
    auto remote = updates::remote_version(co_await stream->read_all());
    if (remote && *remote != ZELKOR_VERSION)
      notify("Actualizaci\xC3\xB3n disponible: v" + *remote + " (actual: v" + ZELKOR_VERSION + ") \xF0\x9F\x91\x89 " +
                 build::WEB_ADDRESS,
             Severity::WARNING, 10);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted)
      cancelled = std::current_exception();
    else
      log_exception("check_updates");
  } catch (...) {
    log_exception("check_updates");
  }
  // Null when starting the request itself threw, in which case there is nothing to close.
  if (stream) co_await stream->close();
  co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  if (cancelled) std::rethrow_exception(cancelled);
}

// The turn, the subagents and the timers are stopped first, so nothing adds to the session while
// it is being flushed. Saves and checkpoints are awaited before the client closes and the child
// processes are killed.
asio::awaitable<void> ZelkorApp::on_shutdown() {
  request_stop(StopReason::SHUTDOWN);
  cancel_subagents();
  stop_spinner();
  stop_auto_scroll();
  final_scroll_timer_.stop();
  turn_->shutdown();
  // Quit, SIGTERM and SIGHUP alike: the last save is on disk before the
  // program ends (and the exit banner looks for it).
  co_await flush_sessions();
  // The snapshot after the turn that was running: what it changed can still
  // be taken back in the next run of this session.
  co_await flush_checkpoints();
  // Caught so that a failing close does not skip ending the processes and servers below.
  try {
    co_await client_->close();
  } catch (...) {
    log_exception("client_close");
  }
  tools::kill_all_processes();
  // The servers' own shutdown (input closed, then signals) while the
  // application ends.
  try {
    stop_mcp_servers();
  } catch (...) {
    log_exception("stop_mcp_servers");
  }
}

void ZelkorApp::on_unmount() {
  // Shells started after the shutdown began (a tool that was just starting)
  // are ended too, and so is any server process still running.
  tools::kill_all_processes();
  mcp::kill_all_servers();
}

void ZelkorApp::on_signal(int signal) {
  // Any number other than SIGHUP or SIGINT is labelled SIGTERM; the number itself is logged as
  // well.
  log(std::string(signal == SIGHUP ? "SIGHUP" : signal == SIGINT ? "SIGINT" : "SIGTERM") +
      " received (signum=" + std::to_string(signal) + ")");
  try {
    exit(0);
  } catch (...) {
    log_exception("sigterm_handler");
  }
}

// --- stopping -------------------------------------------------------------

void ZelkorApp::request_stop(StopReason reason) { turn_->request_stop(reason); }

void ZelkorApp::cancel_subagents() {
  // Subagents are looked up by the id of the current session, so without a session there is
  // nothing to cancel.
  if (current_session_) subagents_->cancel_all_subagents(current_session_->id);
}

void ZelkorApp::action_abort() {
  // Only the stop depends on a running turn. The rest also runs when idle, so Escape clears retry
  // messages and returns queued texts even then.
  if (streaming_) {
    request_stop(StopReason::USER);
    cancel_subagents();
  }
  if (auto* block = turn_->block().get()) block->clear_retry_messages();
  return_queue_to_input();
  set_placeholder(DEFAULT_PLACEHOLDER, "abort_placeholder");
}

void ZelkorApp::return_queue_to_input() {
  std::vector<std::string> queued;
  // The swap takes the messages and empties the queue in one step, so the same text can't be both
  // sent from the queue and put back in the input.
  queued.swap(turn_->queue());
  if (queued.empty()) return;
  // Oldest first, then whatever is being typed now: nothing typed is lost.
  std::string text;
  for (const auto& q : queued) text += (text.empty() ? "" : "\n\n") + q;
  try {
    std::string draft = input_->text();
    // Example: a queue of "a" and "b" with the draft "c" gives "a", "b" and "c" separated by blank
    // lines. A draft of blanks alone is dropped; any other is added as typed, with its own spaces.
    if (!text::strip(draft).empty()) text += "\n\n" + draft;
    set_input_text(text);
    input_->focus();
  } catch (...) {
    log_exception("return_queue");
  }
  notify(queued.size() == 1 ? std::string("Queued message put back in the input")
                            : std::to_string(queued.size()) + " queued messages put back in the input");
}

// --- timers ---------------------------------------------------------------

void ZelkorApp::start_spinner() {
  // Stops an earlier timer first, so repeated calls leave one chain of ticks and the spinners
  // don't speed up.
  stop_spinner();
  spinner_timer_ = set_timer(0.15, [this] {
    if (auto* block = turn_->block().get()) block->tick_spinners();
    // The timer fires once and starts itself again while streaming. When the turn has ended, the
    // next tick does not renew it, so the chain ends even without stop_spinner.
    if (streaming_) start_spinner();
  });
}

void ZelkorApp::stop_spinner() {
  try {
    spinner_timer_.stop();
  } catch (...) {
    log_exception("stop_spinner");
  }
}

void ZelkorApp::debounced_scroll() {
  // Repeated calls during a stream share one interval timer, so the area scrolls at a steady pace
  // however often new text arrives.
  if (scroll_timer_.active()) return;
  scroll_timer_ = set_interval(SCROLL_INTERVAL, [this] {
    // A tick outside a turn does nothing, but the timer stays active until stop_auto_scroll or its
    // own end; final_scroll is one place that stops it.
    if (!streaming_) return;
    try {
      chat_area_->scroll_to_bottom();
    } catch (...) {
      log_exception("auto_scroll");
    }
  });
}

void ZelkorApp::stop_auto_scroll() {
  try {
    scroll_timer_.stop();
  } catch (...) {
    log_exception("stop_auto_scroll");
  }
}

void ZelkorApp::scrolldown_once() {
  try {
    chat_area_->scroll_to_bottom();
  } catch (...) {
    log_exception("scroll_once");
  }
}

// Ends the repeated scrolling and scrolls once more 50 ms later, which leaves time for the last
// content to be laid out. The handle is kept so that on_shutdown can stop a scroll still waiting.
void ZelkorApp::final_scroll() {
  stop_auto_scroll();
  final_scroll_timer_ = set_timer(0.05, [this] { scrolldown_once(); });
}

// --- input and logo -------------------------------------------------------

void ZelkorApp::set_placeholder(const std::string& text, const char* failure_tag) {
  try {
    input_->placeholder = text;
    input_->refresh();
  } catch (...) {
    // A null tag means the failure is dropped without a log entry.
    if (failure_tag) log_exception(failure_tag);
  }
}

void ZelkorApp::refocus_input() {
  try {
    const auto& queue = turn_->queue();
    // The placeholder follows the queue, so a dialog closed while two messages wait shows "2
    // messages queued..." again rather than the default text.
    input_->placeholder = queue.empty() ? std::string(DEFAULT_PLACEHOLDER) : queue_placeholder(queue.size());
    input_->refresh();
    input_->focus();
  } catch (...) {
    log_exception("refocus_input");
  }
}

void ZelkorApp::show_logo(bool visible, const char* failure_tag) {
  try {
    // Leaves early when nothing changes, which spares a new layout. The refresh below asks for
    // layout because showing or hiding the logo changes the rows left for the chat area.
    if (logo_->box.visible == visible) return;
    logo_->box.visible = visible;
    logo_->refresh(true);
  } catch (...) {
    if (failure_tag) log_exception(failure_tag);
  }
}

// --- modes ----------------------------------------------------------------

void ZelkorApp::action_open_modes(std::optional<std::string> target) {
  // With a target, the name is matched without regard to case. No target, or one that matches no
  // mode, leaves next empty and moves on to the following mode instead.
  std::string next;
  if (target) {
    std::string lower = text::ascii_lower(*target);
    for (const char* m : MODE_ORDER)
      if (lower == m) next = m;
  }
  if (next.empty()) {
    // From "chat", i is 2 and (2 + 1) % 3 gives 0, so the cycle returns to "build". A current mode
    // not in the list keeps i at 0 and leads to "plan".
    size_t i = 0;
    for (size_t k = 0; k < 3; ++k)
      if (chat_mode_ == MODE_ORDER[k]) i = k;
    next = MODE_ORDER[(i + 1) % 3];
  }
  // Recorded before chat_mode_ is overwritten, since the test needs the old mode. Only the step
  // from plan to build sets it; going from plan to chat does not.
  if (chat_mode_ == "plan" && next == "build") was_in_plan_mode_ = true;
  chat_mode_ = next;
  if (current_session_) {
    // The mode is stored with the session and saved at once, so it belongs to the conversation and
    // not to the settings.
    current_session_->mode = next;
    save_session();
  }
  status_bar_->set_mode_name(next);
  notify("Mode: " + next);
  refocus_input();
}

std::string ZelkorApp::prompt(std::string_view name) const {
  // A prompt source set in prompts_ takes precedence; otherwise the free function loads the text.
  return prompts_ ? prompts_->load(name) : load_prompt(name);
}

// Appends the named prompt as a system message at the end of the conversation, so its place
// depends on when it is called relative to the other messages.
void ZelkorApp::inject_reminder(const char* name) { messages_.push_back(api::Message::system(prompt(name))); }

// --- other actions --------------------------------------------------------

void ZelkorApp::action_clear_chat() {
  // A running turn still works on this conversation, so it can't be swapped out.
  // action_new_session has the same guard.
  if (streaming_) return;
  // Clearing never destroys saved history: the conversation stays stored in
  // its session and a new session takes the fresh one.
  bool stored = current_session_ && worth_saving();
  // Both values are taken before new_session replaces current_session_; read afterwards they would
  // describe the fresh session.
  std::string previous = current_session_ ? current_session_->name : std::string();
  save_session();
  new_session();
  turn_->forget_block();
  if (stored) notify("Previous conversation saved as " + tui::sanitize(session_title_of(previous)));
}

void ZelkorApp::action_new_session() {
  if (streaming_) return;
  new_session();
  notify("New session");
}

void ZelkorApp::action_toggle_selection() {
  // Flipped first, and the failure paths below set it back, so the flag matches what the terminal
  // does. Without mouse reporting it is forced to false, whatever it was before.
  selection_mode_ = !selection_mode_;
  if (!mouse_reporting_available()) {
    notify("Mouse selection not available in this driver", Severity::ERROR, 3);
    selection_mode_ = false;
    return;
  }
  try {
    // Selecting text with the terminal needs the application's mouse reporting off, hence the
    // negation. A refusal is thrown so that it takes the same rollback as any other failure.
    if (!set_mouse_reporting(!selection_mode_)) throw std::runtime_error("the terminal refused the mouse switch");
    if (selection_mode_)
      notify("Select mode: drag with mouse to select  \xC2\xB7  /select to resume", Severity::INFORMATION, 4);
    else
      notify("Mouse capture restored");
    status_bar_->set_selecting(selection_mode_);
  } catch (...) {
    log_exception("toggle_selection");
    selection_mode_ = !selection_mode_;
  }
}

void ZelkorApp::action_scroll_up() {
  try {
    chat_area_->user_scroll_up();
  } catch (...) {
    log_exception("scroll_up");
  }
}

void ZelkorApp::action_scroll_down() {
  try {
    chat_area_->user_scroll_down();
  } catch (...) {
    log_exception("scroll_down");
  }
}

std::string ZelkorApp::footer_model() const {
  std::string m = client_->model.empty() ? std::string("unknown") : client_->model;
  // Shortened for display, so "abc-free" shows as "abc". The copy is changed, not the client's own
  // model name.
  if (m.ends_with("-free")) m.resize(m.size() - 5);
  return m;
}

tools::ToolContext ZelkorApp::tool_context() {
  tools::ToolContext c;
  c.session_id = current_session_ ? current_session_->id : std::string();
  c.todos = todos_;
  c.subagents = subagents_;
  // Captures the store and not this, so the function doesn't reach back into the application when
  // a tool calls it. The session is named by id, which lets a rename reach the right one after a
  // switch.
  c.rename_session = [store = session_store_](const std::string& id, const std::string& title) {
    return store::set_session_title(*store, id, title);
  };
  c.sessions_dir = store::get_sessions_dir();
  const CharCapability& chars = get_chars();
  c.marks = {chars.checkmark, chars.bullet};
  return c;
}

}  // namespace zelkor::ui
