#pragma once
// Signs of life of the one-shot run on a terminal, written to stderr so that
// stdout keeps the answer alone: a status line with a spinner while the
// model thinks, a retry waits or tools run, one line per finished tool call,
// and a note when the answer was cut at the model's output limit.
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models.h"
#include "api/stream_event.h"
#include "tools/result.h"
#include "tui/inline_output.h"
#include "ui/transcript/look.h"

namespace zelkor::cli {

using tui::ColorDepth;

class Progress {
 public:
  struct Options {
    /// Nothing is written when off (stderr is not a terminal).
    bool enabled = false;
    /// Colours, cursor-line erasing and an animated spinner; off for a
    /// terminal that asks for no colour, which gets plain text.
    bool styled = false;
    /// The terminal's colour depth; it also picks the character set (a
    /// plain terminal keeps its Unicode marks, only the escapes go).
    ColorDepth depth = ColorDepth::MONO;
    /// Columns of the terminal.
    std::function<int()> width;
    /// Where the bytes go (stderr, unbuffered).
    std::function<void(std::string_view)> write;
  };
  /// What this process's stderr asks for.
  static Options detect();

  Progress(asio::any_io_executor ex, Options options);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return options_.enabled; }

  /// Asked before the status line is drawn: false while the cursor's line
  /// belongs to the answer on stdout (the same terminal, text on that line).
  void set_line_free(std::function<bool()> free) { line_free_ = std::move(free); }

  /// The model has sent nothing yet: "Thinking...".
  void waiting();
  /// The model is reasoning; `reasoning` is the round's reasoning so far.
  void reasoning(std::string_view reasoning);
  /// The client waits before sending again; after the delay the status
  /// goes back to waiting for the model.
  void retry(const api::StreamEvent& event);
  /// The round's calls are about to run.
  void tools_started(const std::vector<api::ToolCall>& calls);
  /// One call is done: a line of its own, then the status shows the calls
  /// still running.
  void tool_done(const api::ToolCall& call, const tools::ToolResult& result);
  /// The answer stopped at the model's output limit.
  void cut_at_limit();
  /// Removes the status line (the answer is about to be written).
  void clear();
  /// Removes the status line and forgets it.
  void stop();

  /// The line printed for a finished call, from its status: icon (a cross
  /// for a failure), display name, label, outcome.
  tui::Spans tool_line(const api::ToolCall& call, const tools::ToolResult& result) const;

 private:
  void set_status(std::string text, bool spinner = true);
  void draw();
  void arm_timer();
  void on_tick();
  void print(const tui::Spans& line);
  std::string fit(std::string_view text, int room) const;
  std::string encode(const tui::Spans& line) const;

  Options options_;
  ui::TranscriptLook look_;
  tui::InlineOutput encoder_;
  asio::steady_timer timer_;
  std::function<bool()> line_free_;
  std::string status_;       ///< the status text; empty for none
  bool spinner_ = true;      ///< whether the status shows a spinner
  bool shown_ = false;       ///< whether a status line is on screen
  size_t shown_width_ = 0;   ///< its width in columns, for plain erasing
  std::string shown_text_;   ///< what was last drawn
  long ticks_ = 0;
  bool timer_armed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  /// Calls of the running tool round still without a result, in order.
  std::vector<api::ToolCall> running_;
  /// While a retry waits: when the status goes back to waiting.
  std::optional<std::chrono::steady_clock::time_point> retry_until_;
};

}  // namespace zelkor::cli
