#include "cli/one_shot.h"

#include "cli/cli.h"
#include "cli/progress.h"
#include "cli/run_approval.h"
#include "cli/run_checkpoint.h"
#include "cli/run_command.h"
#include "cli/run_options.h"
#include "cli/run_report.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "agents/instructions.h"
#include "agents/modes.h"
#include "agents/subagent.h"
#include "agents/turn.h"
#include "api/client.h"
#include "core/debuglog.h"
#include "core/loop_thread.h"
#include "core/prompts.h"
#include "core/settings.h"
#include "mcp/config.h"
#include "mcp/listing_wait.h"
#include "mcp/manager.h"
#include "mcp/transport.h"
#include "store/session.h"
#include "tools/bash.h"
#include "tools/dispatch.h"
#include "tools/presentation.h"
#include "tools/registry.h"
#include "tools/task.h"
#include "tui/escape_filter.h"
#include "tui/inline_output.h"
#include "tui/markdown.h"
#include "tui/unicode.h"
#include "ui/app/app.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"

namespace zelkor::cli {
namespace {

// A task request runs a subagent with the run's own client and tool context;
// no parent session, no question callback and no abort flag.
asio::awaitable<tools::ToolResult> run_subagent_hook(api::ChatClient& client, const tools::ToolTablePtr& tool_table,
                                                      const tools::ToolContext& context,
                                                      const tools::SubagentRequest& request,
                                                      tools::BeforeCallFn before_call, const mcp::Manager* mcp) {
  agents::SubagentOptions options;
  options.context = context;
  options.tools = tool_table;
  options.before_call = std::move(before_call);
  if (mcp) {
    options.mcp_tools = mcp->tool_names(false);
    options.mcp_read_only_tools = mcp->tool_names(true);
  }
  co_return co_await agents::run_subagent(client, request.subagent_type, request.prompt, request.description,
                                          options);
}

// The answer of one round on a terminal: a region at the bottom of the
// output that shows the answer so far as Markdown, redrawn at most 12 times a
// second. When the rendering is taller than the terminal, the region shows its
// last rows (where the text grows) and the whole rendering is printed when the
// round ends, so nothing is lost to the scrollback.
class LiveRegion {
 public:
  LiveRegion(asio::any_io_executor ex, tui::InlineOutput& out) : timer_(ex), out_(out) {}

  void start() {
    text_.clear();
    active_ = true;
    draw(false);
  }

  void append(std::string_view s) {
    if (!active_ || s.empty()) return;
    text_ += s;
    dirty_ = true;
    auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ >= INTERVAL) {
      draw(false);
    } else if (!timer_armed_) {
      timer_armed_ = true;
      timer_.expires_at(last_draw_ + INTERVAL);
      timer_.async_wait([this](const asio::error_code& ec) {
        timer_armed_ = false;
        if (!ec && active_ && dirty_) draw(false);
      });
    }
  }

  /// Draws the whole answer and leaves it on screen, the cursor on the line
  /// below it. A round without text leaves nothing behind.
  void stop() {
    if (!active_) return;
    timer_.cancel();
    active_ = false;
    draw(true);
  }

  bool active() const { return active_; }
  /// Whether the cursor's row holds no answer text (the region is blank or gone).
  bool blank() const { return !active_ || text_.empty(); }

 private:
  static constexpr auto INTERVAL = std::chrono::microseconds(1000000 / 12);

  static void terminal_size(int* w, int* h) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      *w = ws.ws_col;
      *h = ws.ws_row;
    } else {
      *w = 80;
      *h = 24;
    }
  }

  void draw(bool final) {
    dirty_ = false;
    last_draw_ = std::chrono::steady_clock::now();
    int width, height;
    terminal_size(&width, &height);
    tui::StyledLines lines;
    if (!final || !text_.empty()) {
      lines = tui::render_markdown(text_, width, {.unicode = unicode_});
      // Only the rows that fit are shown while streaming.
      size_t room = static_cast<size_t>(std::max(1, height - 1));
      if (!final && lines.size() > room) lines.erase(lines.begin(), lines.end() - static_cast<long>(room));
      if (lines.empty()) lines.emplace_back();  // a single blank until text arrives
    }
    if (final)
      out_.commit(lines);
    else
      out_.show(lines);
  }

  asio::steady_timer timer_;
  bool timer_armed_ = false;
  bool active_ = false;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
  std::string text_;
  tui::InlineOutput& out_;
  bool unicode_ = ui::supports_unicode();
};

// Where the answer goes: a live Markdown region on a terminal, the plain text
// as it streams otherwise.
// A terminal that asks for no colour (NO_COLOR, TERM=dumb, no colour depth)
// gets the plain text as it streams: no colours, no cursor movement.
bool plain_terminal() {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return (no_color && *no_color) || (term && std::string_view(term) == "dumb") ||
         ui::get_color_depth() == tui::ColorDepth::MONO;
}

void end_for_closed_stdout() {
  log("run: stdout was closed; ending the shells");
  tools::kill_all_processes();
  mcp::kill_all_servers();
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
}

// Writes `bytes` to stdout whole. A reader that has gone (a closed pipe) ends
// the run as the default SIGPIPE always has, but after ending the shells the
// model started, which live in sessions of their own.
void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // stdout shares its open file with a descriptor someone made
      // non-blocking: wait until the reader has made room.
      pollfd room{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&room, 1, -1);
      continue;
    }
    if (errno == EPIPE) end_for_closed_stdout();
    return;  // any other failure: the answer has nowhere to go, the run goes on
  }
}

// The scripting formats' stdout: each event's line is handed to stdout once
// the loop has handled what arrived with it, before it waits for more; a
// batch of events that came in one read costs one write, and no event waits
// for a later one.
class StdoutBatch {
 public:
  explicit StdoutBatch(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void write(std::string_view bytes) {
    pending_ += bytes;
    if (posted_) return;
    posted_ = true;
    asio::post(ex_, [this] {
      posted_ = false;
      flush();
    });
  }
  void flush() {
    if (pending_.empty()) return;
    std::string bytes = std::move(pending_);
    pending_.clear();
    write_stdout(bytes);
  }

 private:
  asio::any_io_executor ex_;
  std::string pending_;
  bool posted_ = false;
};

class Output {
 public:
  explicit Output(asio::any_io_executor ex)
      : ex_(ex), tty_(isatty(STDOUT_FILENO) == 1), styled_(tty_ && !plain_terminal()) {
    if (styled_) {
      inline_ = std::make_unique<tui::InlineOutput>(ui::get_color_depth(), &ui::QUORVANE_DARK.get());
      live_ = std::make_unique<LiveRegion>(ex, *inline_);
    }
  }
  void begin_round() {
    // Text that a fetched page can steer must never drive the terminal:
    // escape sequences and control characters other than line feed and tab
    // are taken out, whatever stdout is. Each round is a new stream.
    filter_.reset();
    if (live_) live_->start();
    // Rounds do not run together: text that did not end its line gets a
    // line end before the next round's text.
    if (!live_ && last_ != '\n' && last_ != 0) pending_newline_ = true;
  }
  void text(std::string_view raw) {
    if (live_) {
      clean_.clear();
      filter_.feed(raw, clean_);
      live_->append(clean_);
      return;
    }
    // Filtered straight into what waits for stdout; the line end owed to the
    // previous round goes first, and only when this fragment leaves text.
    const size_t mark = pending_.size();
    if (pending_newline_) pending_ += '\n';
    const size_t start = pending_.size();
    filter_.feed(raw, pending_);
    if (pending_.size() == start) {
      pending_.resize(mark);
      return;
    }
    pending_newline_ = false;
    last_ = pending_.back();
    // Gathered, and written once the loop has handled what arrived: whoever
    // reads the pipe sees the answer as it streams, at one write per batch
    // of fragments rather than one per fragment.
    if (!flush_posted_) {
      flush_posted_ = true;
      asio::post(ex_, [this] {
        flush_posted_ = false;
        flush();
      });
    }
  }
  /// Writes the text gathered so far and flushes stdout.
  void flush() {
    write_pending();
    std::fflush(stdout);
  }
  void error(std::string_view raw) {
    std::string message = clean(raw);
    write_pending();
    if (live_) live_->stop();
    if (styled_) {
      // A blank line, then "Error:" in the error colour; the message keeps
      // its line breaks, and the canvas shows its control characters.
      std::fflush(stdout);
      tui::StyledLines lines{{}, {{"Error:", tui::fg(tui::ThemeSlot::ERROR).bold()}}};
      size_t start = 0;
      std::string_view m = message;
      for (size_t i = 0;; ++i) {
        size_t nl = m.find('\n', start);
        std::string part(m.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (i == 0)
          lines.back().push_back({" " + part, {}});
        else
          lines.push_back({{part, {}}});
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      inline_->print(lines);
      return;
    }
    write_stdout("\nError: " + message + "\n");
  }
  void end_round() {
    if (live_) live_->stop();
    flush();
  }
  /// Whether a line on stderr may take the cursor's row: stdout is not the
  /// terminal, or nothing of the answer stands on that row.
  bool line_free() const {
    if (!tty_) return true;
    if (live_) return live_->blank();
    return last_ == 0 || (last_ == '\n' && !pending_newline_);
  }
  /// Ends the answer's last line on a terminal before lines go to stderr,
  /// so that they do not run on after its text. (The next round would end
  /// it anyway.)
  void end_line() {
    if (!tty_ || live_ || last_ == 0 || last_ == '\n') return;
    write_pending();
    write_stdout("\n");
    last_ = '\n';
    pending_newline_ = false;
  }
  void newline() {
    write_pending();
    write_stdout("\n");
  }

 private:
  // Every write to stdout comes after the text gathered before it.
  void write_pending() {
    if (pending_.empty()) return;
    std::string bytes = std::move(pending_);
    pending_.clear();
    write_stdout(bytes);
  }
  static std::string clean(std::string_view raw) {
    tui::EscapeFilter filter(true);
    std::string out;
    filter.feed(raw, out);
    filter.finish(out);
    return out;
  }

  asio::any_io_executor ex_;
  bool tty_;
  bool styled_;
  bool flush_posted_ = false;
  bool pending_newline_ = false;
  std::string pending_;  ///< answer text not yet handed to stdout
  char last_ = 0;  ///< last character of the answer text written, 0 before any
  tui::EscapeFilter filter_{true};
  std::string clean_;  ///< the last fragment, filtered, for the live region
  std::unique_ptr<tui::InlineOutput> inline_;  ///< on a terminal: styled lines through the toolkit
  std::unique_ptr<LiveRegion> live_;
};

// The one-shot run's result hook: a task marker becomes a subagent run.
asio::awaitable<tools::ToolResult> post_task(api::ChatClient& client, const tools::ToolTablePtr& tool_table,
                                             const tools::ToolContext& context, const std::string& tool,
                                             tools::ToolResult result, tools::BeforeCallFn before_call,
                                             const mcp::Manager* mcp) {
  if (tool != "task") co_return result;
  auto request = tools::parse_subagent_marker(result.text);
  if (!request) co_return result;
  co_return co_await run_subagent_hook(client, tool_table, context, *request, std::move(before_call), mcp);
}

// The text format: the answer's text and the endpoint's errors on stdout. An
// overflow is shown like an error, and both make the run's status 1: scripts
// must not take a failed answer for a completed one. On a terminal, stderr
// shows the waiting, the reasoning and the retries until the answer's text
// begins, a line per tool call and a note for an answer cut at the limit.
class TextReport : public RunReport {
 public:
  TextReport(Output& out, Progress& progress) : out_(out), progress_(progress) {}

  void begin_round() override {
    out_.begin_round();
    content_ = false;
    cut_ = false;
    reasoning_.clear();
    progress_.waiting();
  }
  void reasoning(std::string_view fragment) override {
    if (content_ || !progress_.enabled()) return;
    // The title is read from the start of the reasoning only.
    if (reasoning_.size() < 1024) reasoning_.append(fragment.substr(0, 1024 - reasoning_.size()));
    progress_.reasoning(reasoning_);
  }
  void text(std::string_view fragment) override {
    if (!content_) {
      content_ = true;
      progress_.stop();
    }
    out_.text(fragment);
  }
  void retry(const api::StreamEvent& event) override {
    if (!content_) progress_.retry(event);
  }
  void finish_reason(std::string_view reason) override {
    if (reason == "length") cut_ = true;
  }
  void error(std::string_view message) override {
    progress_.stop();
    out_.error(message);
    failed_ = true;
  }
  void end_round() override {
    progress_.stop();
    out_.end_round();
    if (cut_ && progress_.enabled()) {
      out_.end_line();
      progress_.cut_at_limit();
    }
  }
  void tools_started(const std::vector<api::ToolCall>& calls) override {
    if (!progress_.enabled()) return;
    out_.end_line();
    progress_.tools_started(calls);
  }
  void tool_done(const api::ToolCall& call, const tools::ToolResult& result) override {
    if (progress_.enabled()) progress_.tool_done(call, result);
  }
  void tools_finished() override { progress_.stop(); }
  void end(const RunEnd& end) override {
    if (!failed_) out_.newline();
    // A new session's id is for the script that asked for it; stdout keeps
    // the answer alone.
    if (end.session_id && saved_new_) std::fprintf(stderr, "Session: %s\n", end.session_id->c_str());
  }
  /// The run saves a new session whose id is to be told at the end.
  bool saved_new_ = false;

 private:
  Output& out_;
  Progress& progress_;
  bool content_ = false;
  bool cut_ = false;
  bool failed_ = false;
  std::string reasoning_;
};

// Hands one round's stream to the report.
class ReportObserver : public agents::RoundObserver {
 public:
  explicit ReportObserver(RunReport& report) : report_(report) {}
  void on_reasoning(std::string_view fragment) override { report_.reasoning(fragment); }
  void on_content(std::string_view text) override { report_.text(text); }
  void on_retry(const api::StreamEvent& event) override { report_.retry(event); }
  void on_finish(std::string_view reason) override { report_.finish_reason(reason); }
  void on_error(std::string_view message, bool /*overflow*/) override { report_.error(message); }

 private:
  RunReport& report_;
};

/// How long the run waits for the catalog service and the model list.
constexpr std::chrono::milliseconds STARTUP_WAIT{2000};

// The rule of a run's mode with the MCP tools it may call: every one in
// build, the read-only ones in plan and chat.
tools::Mode mode_with_mcp_tools(const std::string& name, const mcp::Manager& servers) {
  tools::Mode mode = agents::mode_rule(name);
  for (auto& tool : servers.tool_names(name != "build")) mode.tools.push_back(std::move(tool));
  return mode;
}

// What one run works with, owned by cmd_run.
struct Run {
  const RunOptions& options;
  api::ChatClient& client;
  tools::ToolTablePtr tool_table;
  tools::ToolContext context;
  RunReport& report;
  std::string prompt;
  /// The session the run continues or starts; none when nothing is saved.
  std::optional<store::Session> session;
  std::chrono::steady_clock::time_point started;
  /// The run's mode with the MCP tools it may call.
  tools::Mode mode{};
  /// The MCP servers and the built-in tools their tools join (none: no servers).
  mcp::Manager* mcp = nullptr;
  tools::ToolTablePtr base_tools{};
  int status = 0;
  /// --checkpoint: the snapshots of the run; null without.
  RunCheckpoint* checkpoint = nullptr;
  /// Approval mode "ask": the check every call (also a subagent's) passes;
  /// none in "auto".
  tools::BeforeCallFn approve{};
  /// A name the set_title tool gave the session from its worker thread,
  /// taken into the session at its next save.
  std::shared_ptr<std::pair<std::mutex, std::optional<std::string>>> new_name =
      std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
};

// Writes the conversation into the run's session, when it has one. A
// failure is told on stderr and does not end the run.
void save_session(Run& run, const std::vector<api::Message>& messages) {
  if (!run.session) return;
  // Each message's file text is built once, at the first save that holds it.
  run.session->messages.clear();
  run.session->message_texts.update(messages.size(), [&](size_t i) -> const auto& { return messages[i].stored_form(); });
  run.session->mode = run.options.mode;
  run.session->todos.clear();
  for (const auto& item : run.context.todos->items()) run.session->todos.push_back(item);
  {
    std::lock_guard lock(run.new_name->first);
    if (run.new_name->second) run.session->name = *std::exchange(run.new_name->second, std::nullopt);
  }
  try {
    store::save(*run.session);
  } catch (const std::exception& e) {
    log_exception("save_session");
    std::string what = tui::sanitize(e.what());
    std::fprintf(stderr, "zelkor: session not saved: %s\n", what.c_str());
  }
}

std::string current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The run's policy over the turn engine: rounds in the run's mode until one
// calls no tools, the round limit is reached or the endpoint fails.
asio::awaitable<void> run_loop(Run& run) {
  debuglog::attach_loop_exception_handler();
  api::ChatClient& client = run.client;
  // The catalog and the model list are waited for 2 s at most: a hanging
  // host must not hold the answer back (older copies stand in).
  co_await client.fetch_models_at_start(STARTUP_WAIT);
  // A model asked for by name is used as it is, listed or not.
  if (run.options.model) client.model = *run.options.model;
  std::optional<std::string> session_id;
  if (run.session) session_id = run.session->id;
  run.report.start({client.model, session_id, current_directory()});

  std::vector<api::Message> messages;
  if (run.session)
    for (const auto& stored : run.session->messages) messages.push_back(api::Message::from_dict(stored));
  // The project's instructions, when it has any, are a new conversation's
  // only system message; without them the request is what it always was. A
  // continued session keeps the system message it began with.
  if (messages.empty())
    if (agents::Instructions ins = agents::InstructionReader().read(); !ins.empty())
      messages.push_back(api::Message::system(std::move(ins.text)));
  messages.push_back(api::Message::user(std::move(run.prompt)));
  // In plan and chat the model is told what it may do, as in the application.
  if (run.options.mode != "build") messages.push_back(api::Message::system(load_prompt(run.options.mode)));
  // Written at once: the session is there for the set_title tool, and the
  // prompt is kept even when the run is cut short.
  save_session(run, messages);

  api::Usage usage;
  ReportObserver observer(run.report);
  int rounds = 0;
  std::optional<std::string> error;
  for (;;) {
    const bool last_round = run.options.max_rounds && rounds + 1 == *run.options.max_rounds;
    if (last_round) messages.push_back(api::Message::user(agents::ITERATION_LIMIT_TEXT));
    // A server that announced new tools has them offered from this round on;
    // the table a finished round used is left as it was.
    if (run.mcp) {
      co_await mcp::listings_done(*run.mcp, std::chrono::seconds(2));
      run.tool_table = run.mcp->table(run.base_tools);
      run.mode = mode_with_mcp_tools(run.options.mode, *run.mcp);
    }
    api::ChatOptions options;
    options.tools = std::make_shared<const tools::Json>(run.tool_table->get_tool_definitions(run.mode.tools));
    options.usage = &usage;
    run.report.begin_round();
    agents::RoundResult round = co_await agents::stream_round(client, messages, options, observer);
    ++rounds;
    run.report.end_round();
    if (round.end == agents::RoundEnd::error || round.end == agents::RoundEnd::overflow) {
      error = round.error;
      break;
    }
    if (round.calls.empty()) {
      if (!round.text.empty() || !round.reasoning.empty()) {
        api::Message answer = api::Message::make(api::RoleKind::assistant, round.text);
        if (!round.reasoning.empty()) answer.reasoning_content = round.reasoning;
        answer.tokens = round.input_tokens;
        messages.push_back(std::move(answer));
      }
      break;
    }

    tools::ExecuteOptions exec;
    exec.tools = run.tool_table;
    exec.mode = run.mode;
    exec.context = run.context;
    exec.post_process = [&run](const std::string& tool, const tools::Json&,
                               tools::ToolResult result) -> asio::awaitable<tools::ToolResult> {
      co_return co_await post_task(run.client, run.tool_table, run.context, tool, std::move(result), run.approve,
                                   run.mcp);
    };
    exec.before_call = run.approve;
    run.report.tools_started(round.calls);
    exec.on_done = [&run](const api::ToolCall& call, const tools::ToolResult& result) {
      run.report.tool_done(call, result);
    };
    if (run.checkpoint) co_await run.checkpoint->before_tools();
    co_await agents::run_tool_round(messages, round, std::move(exec));
    run.report.tools_finished();
    save_session(run, messages);
    if (last_round) {
      error = "Reached the " + std::to_string(rounds) + "-round tool limit. The task may be incomplete.";
      run.report.error(*error);
      break;
    }
  }
  save_session(run, messages);
  run.status = error ? 1 : 0;
  RunEnd end;
  end.ok = !error;
  end.error = error;
  end.model = client.model;
  end.session_id = session_id;
  end.rounds = rounds;
  end.usage = client.reported_tokens();
  end.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run.started).count();
  run.report.end(end);
  co_await client.close();
}

// A handler that does nothing: with it a write to a closed pipe fails with
// EPIPE instead of ending the process, so the run can end its shells first.
// (Unlike SIG_IGN, a handler is not inherited by the commands it starts.)
void on_sigpipe(int) {}

// When stdout is a pipe, the moment its reader goes away (a `head` that has
// seen enough) ends the run at once, as the next write to it would: the run
// may be waiting on a long command and write nothing for a while. A thread
// waits for that with poll(), which leaves the descriptor's flags alone (the
// open pipe is shared with the shell that started the run).
class StdoutWatch {
 public:
  explicit StdoutWatch(asio::io_context& loop) {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, ex = loop.get_executor()] {
      // The write end of a pipe reports an error once no reader is left.
      pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {wake_[0], POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & (POLLERR | POLLHUP)) {
          asio::post(ex, [] { end_for_closed_stdout(); });
          return;
        }
      }
    });
  }
  ~StdoutWatch() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

int cmd_run(const RunOptions& given, std::string text) {
  const auto started = std::chrono::steady_clock::now();
  // "/{name} ARGS" naming a custom command runs its text, in its mode.
  RunPrompt resolved = resolve_run_prompt(text);
  if (!resolved.error.empty()) {
    std::fprintf(stderr, "Error: %s\n", tui::sanitize(resolved.error).c_str());
    return 1;
  }
  RunOptions options = given;
  if (!resolved.mode.empty()) options.mode = resolved.mode;
  std::string prompt = std::move(resolved.text);
  std::optional<Settings> loaded = load_settings();
  if (!loaded) return 1;
  Settings settings = std::move(*loaded);
  // A setting the run cannot use stops it before anything is sent: the
  // endpoint or the key must never change behind the script's back.
  if (!settings.problems.empty()) {
    for (const auto& problem : settings.problems) std::fprintf(stderr, "Error: %s\n", problem.message.c_str());
    return 2;
  }
  std::optional<store::Session> session;
  if (!options.session_id.empty()) {
    if (store::is_valid_session_id(options.session_id)) session = store::load(options.session_id);
    if (!session) {
      std::string id = tui::sanitize(options.session_id);
      std::fprintf(stderr, "Error: session not found: %s\n%s\n", id.c_str(), run_usage_line().c_str());
      return 2;
    }
  }
  // The MCP servers start together and are given their startup_timeout
  // before the first request; the run ends them on every way out.
  mcp::ServersConfig mcp_config = mcp::servers_of(settings);
  for (const auto& message : mcp_config.messages) std::fprintf(stderr, "zelkor: %s\n", message.c_str());
  mcp::Manager mcp_servers(std::move(mcp_config.servers));
  mcp_servers.start_all();
  for (const auto& st : mcp_servers.wait_started())
    std::fprintf(stderr, "zelkor: MCP server %s is not ready (%s); its tools are left out of this run\n",
                 st.name.c_str(), st.reason.empty() ? "still starting" : st.reason.c_str());
  const auto base_tools = std::make_shared<const tools::ToolTable>(tools::build_tool_table());
  const auto tool_table = mcp_servers.table(base_tools);
  for (const auto& entry : mcp_servers.tools()) tools::set_mcp_tool_display(entry.exposed_name, entry.server, entry.tool.name);
  // The run's side of every tool call: its session when it has one, a todo
  // list of its own, the status marks of the terminal's character set.
  tools::ToolContext context;
  context.todos = std::make_shared<tools::TodoList>();
  context.subagents = std::make_shared<tools::SubagentRegistry>();
  context.rename_session = store::set_session_title;
  context.sessions_dir = store::get_sessions_dir();
  const ui::CharCapability& chars = ui::get_chars();
  context.marks = {chars.checkmark, chars.bullet};
  asio::io_context loop;
  api::ChatClient client(loop.get_executor(), options.model.value_or(settings.effective("model")), settings.endpoint(),
                         settings.api_key());
  if (options.save) {
    std::string title = ui::fallback_title(prompt);
    store::Session fresh = store::create_session("", client.model, options.mode);
    // Titled at once: a run's session is the user's to keep, not one to
    // clear away as never answered or titled.
    fresh.name = store::default_session_name(fresh.created_at) + " - " + (title.empty() ? "zelkor run" : title);
    session = std::move(fresh);
  }
  if (session) {
    context.session_id = session->id;
    context.todos->set(tools::Json(session->todos));
  }

  struct sigaction pipe_action {};
  pipe_action.sa_handler = on_sigpipe;
  sigemptyset(&pipe_action.sa_mask);
  sigaction(SIGPIPE, &pipe_action, nullptr);

  Output out(loop.get_executor());
  Progress progress(loop.get_executor(),
                    options.format == RunFormat::text ? Progress::detect() : Progress::Options{});
  progress.set_line_free([&out] { return out.line_free(); });
  std::unique_ptr<RunReport> report;
  StdoutBatch batch(loop.get_executor());
  auto write_batched = [&batch](std::string_view bytes) { batch.write(bytes); };
  if (options.format == RunFormat::json) {
    report = make_json_report(tool_table, write_batched);
  } else if (options.format == RunFormat::stream_json) {
    report = make_stream_json_report(tool_table, write_batched);
  } else {
    auto text = std::make_unique<TextReport>(out, progress);
    text->saved_new_ = options.save;
    report = std::move(text);
  }
  std::optional<RunCheckpoint> checkpoint;
  if (options.checkpoint) checkpoint.emplace(prompt);
  Run run{options, client, tool_table, std::move(context), *report, std::move(prompt), std::move(session), started};
  run.mode = mode_with_mcp_tools(options.mode, mcp_servers);
  if (!mcp_servers.statuses().empty()) {
    run.mcp = &mcp_servers;
    run.base_tools = base_tools;
  }
  if (checkpoint) run.checkpoint = &*checkpoint;
  if (options.approval.value_or(settings.effective("approval")) == "ask")
    run.approve = non_interactive_approval(run_approval_rules(options.allow), tool_table);
  if (run.session) {
    // The set_title tool renames the stored session; the run's later saves
    // keep that name.
    run.context.rename_session = [new_name = run.new_name](const std::string& id, const std::string& title) {
      std::string result = store::set_session_title(id, title);
      constexpr std::string_view DONE = "Title updated to: ";
      if (result.starts_with(DONE)) {
        std::lock_guard lock(new_name->first);
        new_name->second = result.substr(DONE.size());
      }
      return result;
    };
  }
  // Ctrl-C, SIGTERM and SIGHUP end the shells the model started (they run in
  // sessions of their own, out of reach of the terminal's signals), then the
  // run ends by that signal.
  asio::signal_set signals(loop, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&progress, &out, &batch, &mcp_servers, &checkpoint](const asio::error_code& ec, int sig) {
    if (ec) return;
    progress.stop();
    log("run: signal " + std::to_string(sig) + " received; ending the shells");
    tools::kill_all_processes();
    mcp_servers.stop_all();
    out.flush();
    batch.flush();
    // A stopped run is a run too: what it changed can be undone.
    if (checkpoint) checkpoint->finish();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  });
  StdoutWatch stdout_watch(loop);
  asio::co_spawn(loop, run_loop(run), [&](std::exception_ptr failure) {
    if (failure) {
      debuglog::report_detached_failure(failure, "cmd_run");
      progress.stop();
      std::string message = debuglog::message_of(failure);
      run.report.error(message);
      RunEnd end;
      end.ok = false;
      end.error = message;
      end.model = client.model;
      end.usage = client.reported_tokens();
      if (run.session) end.session_id = run.session->id;
      end.duration_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      if (options.format != RunFormat::text) run.report.end(end);
      run.status = 1;
    }
    signals.cancel();
    stdout_watch.stop();
  });
  {
    LoopThreadScope loop_thread;
    loop.run();
  }
  batch.flush();  // whatever the last handler wrote
  if (checkpoint) checkpoint->finish();
  return run.status;
}

}  // namespace zelkor::cli
