#include "cli/one_shot.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "agents/modes.h"
#include "agents/subagent.h"
#include "api/client.h"
#include "core/debuglog.h"
#include "core/settings.h"
#include "tools/dispatch.h"
#include "tools/registry.h"
#include "tools/task.h"
#include "tui/markdown.h"
#include "tui/renderer.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"

namespace zelkor::cli {
namespace {

// Text from the model never drives the terminal: control characters other
// than line feed and tab (C0, DEL, C1 and so ESC) become U+FFFD on a terminal.
std::string terminal_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A task request runs a subagent with the run's own client; no parent
// session, no question callback and no abort flag.
asio::awaitable<std::string> run_subagent_hook(api::ChatClient& client, const tools::SubagentRequest& request,
                                               std::string) {
  agents::SubagentOptions options;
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
  explicit LiveRegion(asio::any_io_executor ex) : timer_(ex) {}

  void start() {
    text_.clear();
    shown_.clear();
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

  // One styled line as terminal output, colours brought down to the depth.
  std::string encode(const tui::Spans& line) const {
    std::string out;
    const tui::Theme& theme = ui::QUORVANE_DARK.get();
    for (const auto& sp : line) {
      tui::Style st = sp.style;
      st.fg = theme.resolve(st.fg);
      st.bg = theme.resolve(st.bg);
      out += "\x1b[";  // select graphic rendition
      out += tui::Renderer::sgr_params(st, depth_);
      out += 'm';
      out += sp.text;
    }
    out += "\x1b[0m";
    return out;
  }

  void draw(bool final) {
    dirty_ = false;
    last_draw_ = std::chrono::steady_clock::now();
    int width, height;
    terminal_size(&width, &height);
    std::vector<std::string> lines;
    if (!final || !text_.empty()) {
      auto styled = tui::render_markdown(text_, width, {.unicode = unicode_});
      // Only the rows that fit are encoded while streaming.
      size_t room = static_cast<size_t>(std::max(1, height - 1));
      size_t first = !final && styled.size() > room ? styled.size() - room : 0;
      for (size_t i = first; i < styled.size(); ++i) lines.push_back(encode(styled[i]));
      if (lines.empty()) lines.emplace_back();  // a single blank until text arrives
    }

    // Rows that did not change stay; the region is rewritten from the first
    // one that did. The cursor stands at the end of the region's last row.
    size_t same = 0;
    while (same < lines.size() && same < shown_.size() && lines[same] == shown_[same]) ++same;
    if (!final && same == lines.size() && same == shown_.size()) return;
    std::string out = "\x1b[?2026h";  // begin synchronized update
    size_t from = 0;
    if (!shown_.empty()) {
      from = std::min(same, shown_.size() - 1);
      size_t up = shown_.size() - 1 - from;
      out += '\r';
      if (up > 0) out += "\x1b[" + std::to_string(up) + "A";  // cursor up
      out += "\x1b[J";  // erase from here to the end of the screen
    }
    for (size_t i = from; i < lines.size(); ++i) {
      if (i > from) out += "\r\n";
      out += lines[i];
    }
    if (final && !lines.empty()) out += "\r\n";
    out += "\x1b[?2026l";  // end synchronized update
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    shown_ = std::move(lines);
  }

  asio::steady_timer timer_;
  bool timer_armed_ = false;
  bool active_ = false;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
  std::string text_;
  std::vector<std::string> shown_;  ///< encoded rows on screen, top to bottom
  tui::ColorDepth depth_ = ui::get_color_depth();
  bool unicode_ = ui::supports_unicode();
};

// Where the answer goes: a live Markdown region on a terminal, the plain text
// as it streams otherwise.
class Output {
 public:
  explicit Output(asio::any_io_executor ex) : ex_(ex), tty_(isatty(STDOUT_FILENO) == 1) {
    if (tty_) live_ = std::make_unique<LiveRegion>(ex);
  }
  void begin_round() {
    if (live_) live_->start();
  }
  void text(std::string_view s) {
    if (live_) {
      live_->append(s);
      return;
    }
    // Buffered, and flushed once the loop has handled what arrived: whoever
    // reads the pipe sees the answer as it streams, at one write per batch
    // of fragments rather than one per fragment.
    std::fwrite(s.data(), 1, s.size(), stdout);
    if (!flush_posted_) {
      flush_posted_ = true;
      asio::post(ex_, [this] {
        flush_posted_ = false;
        std::fflush(stdout);
      });
    }
  }
  void error(std::string_view message) {
    if (live_) live_->stop();
    std::string m = tty_ ? terminal_safe(message) : std::string(message);
    if (tty_)
      std::printf("\n\x1b[1;38;2;224;108;117mError:\x1b[0m %s\n", m.c_str());  // bold, #e06c75
    else
      std::printf("\nError: %s\n", m.c_str());
    std::fflush(stdout);
  }
  void end_round() {
    if (live_) live_->stop();
    std::fflush(stdout);
  }
  void newline() {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  asio::any_io_executor ex_;
  bool tty_;
  bool flush_posted_ = false;
  std::unique_ptr<LiveRegion> live_;
};

// The one-shot run's result hook: a task marker becomes a subagent run.
asio::awaitable<std::string> _post_task(api::ChatClient& client, const std::string& tool, const tools::Json& args,
                                        std::string result) {
  if (tool != "task") co_return result;
  auto request = tools::parse_subagent_marker(result);
  if (!request) co_return result;
  co_return co_await run_subagent_hook(client, *request, std::move(result));
}

asio::awaitable<void> run_loop(api::ChatClient& client, std::string prompt, Output& out) {
  debuglog::attach_loop_exception_handler();
  co_await client.fetch_models();
  std::vector<api::Message> messages{api::Message::user(std::move(prompt))};
  for (;;) {
    std::string round_text;
    bool failed = false;
    tools::ToolCallMap calls;
    api::ChatOptions options;
    options.stream = true;
    out.begin_round();
    options.tools = std::make_shared<const tools::Json>(agents::get_tool_definitions_for_mode("build"));
    co_await client.chat_completions(messages, options, [&](const api::StreamEvent& e) {
      if (e.kind == "content") {
        round_text += e.text;
        out.text(e.text);
      } else if (e.kind == "error") {
        out.error(e.text);
        failed = true;
        return false;
      } else if (e.kind == "tool_call" && e.data) {
        tools::accumulate_tool_call(calls, *e.data);
      }
      return true;
    });
    out.end_round();
    if (failed) {
      co_await client.close();
      co_return;
    }
    if (calls.empty()) break;

    auto finalized = tools::finalize_tool_calls(calls);
    std::vector<api::ToolCall> tool_calls;
    for (const auto& c : finalized) tool_calls.push_back(c.to_tool_call());
    messages.push_back(api::Message::assistant_with_calls(round_text, tool_calls, client.last_input_tokens()));

    tools::ExecuteOptions exec;
    exec.mode = agents::mode_rule("build");
    exec.post_process = [&client](const std::string& tool, const tools::Json& args,
                                  std::string result) -> asio::awaitable<std::string> {
      co_return co_await _post_task(client, tool, args, std::move(result));
    };
    auto results = co_await tools::execute_tool_calls(tool_calls, exec);
    for (const auto& c : tool_calls) {
      auto it = results.find(c.id);
      messages.push_back(api::Message::tool(c.id, it == results.end() ? std::string() : it->second));
    }
  }
  out.newline();
  co_await client.close();
}

}  // namespace

int cmd_run(const std::string& prompt) {
  Settings settings;
  try {
    settings = Settings::load();
  } catch (const std::exception& e) {
    std::cerr << "Error: cannot write the settings file: " << e.what() << "\n";
    return 1;
  }
  tools::load_tools();
  asio::io_context loop;
  api::ChatClient client(loop.get_executor(), settings.effective("model"), settings.endpoint(), settings.api_key());
  Output out(loop.get_executor());
  int status = 0;
  asio::co_spawn(loop, run_loop(client, prompt, out), [&](std::exception_ptr failure) {
    if (failure) {
      debuglog::report_detached_failure(failure, "cmd_run");
      out.error(debuglog::message_of(failure));
      status = 1;
    }
  });
  loop.run();
  return status;
}

}  // namespace zelkor::cli
