#include "cli/one_shot.h"

#include "cli/cli.h"
#include "cli/progress.h"
#include "cli/run_command.h"

#include <sys/ioctl.h>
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
#include <iostream>

#include "agents/instructions.h"
#include "agents/modes.h"
#include "agents/subagent.h"
#include "agents/turn.h"
#include "api/client.h"
#include "core/debuglog.h"
#include "core/prompts.h"
#include "core/loop_thread.h"
#include "core/settings.h"
#include "store/session.h"
#include "tools/bash.h"
#include "tools/dispatch.h"
#include "tools/registry.h"
#include "tools/task.h"
#include "tui/inline_output.h"
#include "tui/markdown.h"
#include "tui/unicode.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"

namespace zelkor::cli {
namespace {

// A task request runs a subagent with the run's own client and tool context;
// no parent session, no question callback and no abort flag.
asio::awaitable<std::string> run_subagent_hook(api::ChatClient& client, const tools::ToolTablePtr& tool_table,
                                               const tools::ToolContext& context,
                                               const tools::SubagentRequest& request, std::string) {
  agents::SubagentOptions options;
  options.context = context;
  options.tools = tool_table;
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
    if (live_) live_->start();
    // Rounds do not run together: text that did not end its line gets a
    // line end before the next round's text.
    if (!live_ && last_ != '\n' && last_ != 0) pending_newline_ = true;
  }
  void text(std::string_view s) {
    if (live_) {
      live_->append(s);
      return;
    }
    if (s.empty()) return;
    if (pending_newline_) {
      pending_ += '\n';
      pending_newline_ = false;
    }
    last_ = s.back();
    if (tty_)
      pending_ += tui::sanitize(s);
    else
      pending_ += s;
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
  void error(std::string_view message) {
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
    // A terminal without colour gets the plain line, its control characters replaced.
    std::string m = tty_ ? tui::sanitize(message) : std::string(message);
    std::printf("\nError: %s\n", m.c_str());
    std::fflush(stdout);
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
    std::fputc('\n', stdout);
    std::fflush(stdout);
    last_ = '\n';
    pending_newline_ = false;
  }
  void newline() {
    write_pending();
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  // Every write to stdout comes after the text gathered before it.
  void write_pending() {
    if (pending_.empty()) return;
    std::fwrite(pending_.data(), 1, pending_.size(), stdout);
    pending_.clear();
  }

  asio::any_io_executor ex_;
  bool tty_;
  bool styled_;
  bool flush_posted_ = false;
  bool pending_newline_ = false;
  std::string pending_;  ///< answer text not yet handed to stdout
  char last_ = 0;  ///< last character of the answer text written, 0 before any
  std::unique_ptr<tui::InlineOutput> inline_;  ///< on a terminal: styled lines through the toolkit
  std::unique_ptr<LiveRegion> live_;
};

// The one-shot run's result hook: a task marker becomes a subagent run.
asio::awaitable<std::string> post_task(api::ChatClient& client, const tools::ToolTablePtr& tool_table,
                                       const tools::ToolContext& context, const std::string& tool,
                                       const tools::Json& args, std::string result) {
  if (tool != "task") co_return result;
  auto request = tools::parse_subagent_marker(result);
  if (!request) co_return result;
  co_return co_await run_subagent_hook(client, tool_table, context, *request, std::move(result));
}

// What the one-shot run shows of a round: the answer's text and the
// endpoint's errors on stdout. An overflow is shown like an error, and both
// make the run's status 1: scripts must not take a failed answer for a
// completed one. On a terminal, stderr shows the waiting, the reasoning and
// the retries until the answer's text begins.
class RunObserver : public agents::RoundObserver {
 public:
  RunObserver(Output& out, Progress& progress, int& status) : out_(out), progress_(progress), status_(status) {}

  void begin_round() {
    content_ = false;
    cut_ = false;
    reasoning_.clear();
    progress_.waiting();
  }
  /// Whether the round's answer stopped at the model's output limit.
  bool cut() const { return cut_; }

  void on_reasoning(std::string_view fragment) override {
    if (content_ || !progress_.enabled()) return;
    // The title is read from the start of the reasoning only.
    if (reasoning_.size() < 1024) reasoning_.append(fragment.substr(0, 1024 - reasoning_.size()));
    progress_.reasoning(reasoning_);
  }
  void on_content(std::string_view text) override {
    if (!content_) {
      content_ = true;
      progress_.stop();
    }
    out_.text(text);
  }
  void on_retry(const api::StreamEvent& event) override {
    if (!content_) progress_.retry(event);
  }
  void on_finish(std::string_view reason) override {
    if (reason == "length") cut_ = true;
  }
  void on_error(std::string_view message, bool /*overflow*/) override {
    progress_.stop();
    out_.error(message);
    status_ = 1;
  }

 private:
  Output& out_;
  Progress& progress_;
  int& status_;
  bool content_ = false;
  bool cut_ = false;
  std::string reasoning_;
};

// The run's policy over the turn engine: rounds in "build" mode (or the mode
// of the custom command the prompt names) until one calls no tools; an
// endpoint error ends the run.
asio::awaitable<void> run_loop(api::ChatClient& client, tools::ToolTablePtr tool_table, tools::ToolContext context,
                               RunPrompt prompt, Output& out, Progress& progress, int& status) {
  debuglog::attach_loop_exception_handler();
  co_await client.fetch_models();
  // The project's instructions, when it has any, are the run's only system
  // message; without them the request is what it always was.
  std::vector<api::Message> messages;
  if (agents::Instructions ins = agents::InstructionReader().read(); !ins.empty())
    messages.push_back(api::Message::system(std::move(ins.text)));
  messages.push_back(api::Message::user(std::move(prompt.text)));
  // A command that runs in plan or chat mode: the model is told, as in the
  // application.
  if (prompt.mode == "plan" || prompt.mode == "chat") messages.push_back(api::Message::system(load_prompt(prompt.mode)));
  const std::string mode = prompt.mode;
  api::Usage usage;
  RunObserver observer(out, progress, status);
  for (;;) {
    api::ChatOptions options;
    options.tools = std::make_shared<const tools::Json>(agents::get_tool_definitions_for_mode(*tool_table, mode));
    options.usage = &usage;
    out.begin_round();
    observer.begin_round();
    agents::RoundResult round = co_await agents::stream_round(client, messages, options, observer);
    progress.stop();
    out.end_round();
    if (observer.cut() && progress.enabled()) {
      out.end_line();
      progress.cut_at_limit();
    }
    if (round.end == agents::RoundEnd::error || round.end == agents::RoundEnd::overflow) {
      co_await client.close();
      co_return;
    }
    if (round.calls.empty()) break;

    tools::ExecuteOptions exec;
    exec.tools = tool_table;
    exec.mode = agents::mode_rule(mode);
    exec.context = context;
    exec.post_process = [&client, &tool_table, &context](const std::string& tool, const tools::Json& args,
                                                    tools::ToolResult result) -> asio::awaitable<tools::ToolResult> {
      result.text = co_await post_task(client, tool_table, context, tool, args, std::move(result.text));
      co_return result;
    };
    if (progress.enabled()) {
      out.end_line();
      progress.tools_started(round.calls);
      exec.on_done = [&progress](const api::ToolCall& call, const tools::ToolResult& result) {
        progress.tool_done(call, result.text);
      };
    }
    co_await agents::run_tool_round(messages, round, std::move(exec));
    progress.stop();
  }
  out.newline();
  co_await client.close();
}

}  // namespace

int cmd_run(const std::string& text) {
  RunPrompt prompt = resolve_run_prompt(text);
  if (!prompt.error.empty()) {
    std::cerr << "Error: " << tui::sanitize(prompt.error) << "\n";
    return 1;
  }
  std::optional<Settings> loaded = load_settings();
  if (!loaded) return 1;
  Settings settings = std::move(*loaded);
  const auto tool_table = std::make_shared<const tools::ToolTable>(tools::build_tool_table());
  // The run's side of every tool call: no session, a todo list of its own,
  // the status marks of the terminal's character set.
  tools::ToolContext context;
  context.todos = std::make_shared<tools::TodoList>();
  context.subagents = std::make_shared<tools::SubagentRegistry>();
  context.rename_session = store::set_session_title;
  context.sessions_dir = store::get_sessions_dir();
  const ui::CharCapability& chars = ui::get_chars();
  context.marks = {chars.checkmark, chars.bullet};
  asio::io_context loop;
  api::ChatClient client(loop.get_executor(), settings.effective("model"), settings.endpoint(), settings.api_key());
  Output out(loop.get_executor());
  Progress progress(loop.get_executor(), Progress::detect());
  progress.set_line_free([&out] { return out.line_free(); });
  int status = 0;
  // Ctrl-C, SIGTERM and SIGHUP end the shells the model started (they run in
  // sessions of their own, out of reach of the terminal's signals), then the
  // run ends by that signal.
  asio::signal_set signals(loop, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&progress, &out](const asio::error_code& ec, int sig) {
    if (ec) return;
    progress.stop();
    log("run: signal " + std::to_string(sig) + " received; ending the shells");
    tools::kill_all_processes();
    out.flush();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  });
  asio::co_spawn(loop, run_loop(client, tool_table, std::move(context), std::move(prompt), out, progress, status), [&](std::exception_ptr failure) {
    if (failure) {
      debuglog::report_detached_failure(failure, "cmd_run");
      progress.stop();
      out.error(debuglog::message_of(failure));
      status = 1;
    }
    signals.cancel();
  });
  LoopThreadScope loop_thread;
  loop.run();
  return status;
}

}  // namespace zelkor::cli
