#pragma once
// One block of the transcript: a user message, or an assistant answer built
// up live while the model streams (reasoning, Markdown text, tool calls,
// retry notices, a waiting line and a footer).
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/markdown_view.h"
#include "tui/text.h"
#include "tui/widget.h"
#include "ui/transcript/block_handle.h"
#include "ui/transcript/display_text.h"
#include "ui/transcript/look.h"
#include "ui/transcript/tool_widget.h"

namespace zelkor::ui {

/// A monotonic clock in seconds, for durations shown to the user; tests give
/// their own.
using SecondsClock = std::function<double()>;
double monotonic_seconds();

/// The reasoning of one round: "Thinking: {title}" with a spinner while it
/// streams, "+ Thought: {title} · {duration}" after; a click expands it to
/// the whole text as Markdown.
class ThinkingWidget : public tui::Widget {
 public:
  explicit ThinkingWidget(TranscriptLook look = TranscriptLook::detected(), SecondsClock clock = monotonic_seconds);
  std::string_view type_name() const override { return "ThinkingWidget"; }

  void update_reasoning(std::string_view text, bool done = false);
  void tick_spinner();
  const std::string& text() const { return text_; }
  bool done() const { return done_; }
  bool expanded() const { return expanded_; }
  /// Toggles the body; only once done. What a click does.
  void toggle();
  /// Milliseconds the reasoning took: fixed once done, else running.
  double duration_ms() const;

  bool on_mouse(const tui::MouseEvent& mouse) override;

 private:
  void rebuild_line();
  TranscriptLook look_;
  SecondsClock clock_;
  std::string text_;
  bool done_ = false, expanded_ = false;
  double start_ = 0;        ///< seconds; 0: not started
  double elapsed_ms_ = 0;   ///< 0: not fixed
  long ticks_ = 0;
  tui::Text* line_ = nullptr;
  tui::Widget* body_ = nullptr;  ///< while expanded; dropped when the text changes
};

/// The Markdown answer text of one round.
class ContentWidget : public tui::MarkdownView {
 public:
  explicit ContentWidget(TranscriptLook look = TranscriptLook::detected());
  std::string_view type_name() const override { return "ContentWidget"; }
  /// Replaces the document with the text's Markdown form (converted when
  /// next measured or drawn: a block pruned before it is shown never is).
  void update_content(std::string_view text);
  const std::string& text() const { return text_; }

  int content_height(int content_width) override;
  void render_content(tui::Canvas& canvas, tui::Rect content, const tui::Style& text_style) override;

 private:
  void convert();
  std::string text_;
  bool stale_ = false;
  /// Keeps the converted form of the blocks that did not change, so a
  /// streamed answer with HTML in it is not converted whole at every frame.
  IncrementalMarkdown converter_;
};

/// "  {message}" while the client retries.
class RetryWidget : public tui::Text {
 public:
  RetryWidget(std::string message, TranscriptLook look = TranscriptLook::detected());
  std::string_view type_name() const override { return "RetryWidget"; }
  void set_message(std::string message);
  const std::string& message() const { return message_; }

 private:
  TranscriptLook look_;
  std::string message_;
};

/// A spinner and a text ("Thinking...") while the model has sent nothing yet,
/// or while its answer streams; optionally the time since a start, counted
/// on at every spinner tick (so it keeps moving while the stream stalls).
class WaitingWidget : public tui::Text {
 public:
  explicit WaitingWidget(std::string text = "Thinking...", TranscriptLook look = TranscriptLook::detected());
  std::string_view type_name() const override { return "WaitingWidget"; }
  void tick_spinner();
  void update_text(std::string text);
  /// Shows " · {elapsed}" after the text: `clock` now minus `since`.
  void show_elapsed(SecondsClock clock, double since);
  const std::string& waiting_text() const { return text_; }

 private:
  void rebuild();
  TranscriptLook look_;
  std::string text_;
  long frame_ = 0;
  SecondsClock clock_;  ///< none: no elapsed time
  double since_ = 0;
};

/// "◈ Build · model · 2.3s" under a finished answer. Hidden while the mode is
/// empty.
class FooterWidget : public tui::Text {
 public:
  /// `duration` is ready text; the other constructor formats milliseconds.
  FooterWidget(std::string mode, std::string model, std::string duration = {},
               TranscriptLook look = TranscriptLook::detected());
  FooterWidget(std::string mode, std::string model, double duration_ms,
               TranscriptLook look = TranscriptLook::detected());
  std::string_view type_name() const override { return "FooterWidget"; }
  void update_footer(std::string mode, std::string model, double duration_ms);

 private:
  void rebuild(std::string mode, std::string model, std::string duration);
  TranscriptLook look_;
};

class ChatMessage : public tui::Widget {
 public:
  /// A user message is drawn once, here; an assistant message shows only
  /// the children its operations add.
  ChatMessage(std::string role, std::string content, bool queued = false,
              TranscriptLook look = TranscriptLook::detected(), SecondsClock clock = monotonic_seconds);
  /// Asserts (debug and sanitized builds) that no handle still names it.
  ~ChatMessage() override;
  std::string_view type_name() const override { return "ChatMessage"; }

  /// A handle for whoever keeps this block past the current event.
  BlockHandle handle();

  const std::string role;
  /// The last full text given to it.
  std::string raw_content;
  const bool queued;

  // The operations a turn uses, in their order.
  /// Starts a model round: finished reasoning and text stay, the next ones
  /// get fresh widgets below them.
  void new_segment();
  /// The waiting line, always the block's last child until it is hidden.
  /// With `since` (seconds of the block's clock), the time since then
  /// follows the text.
  void show_waiting(std::string text = "Thinking...", std::optional<double> since = std::nullopt);
  void hide_waiting();
  /// `text` is the whole reasoning of the round so far.
  void update_reasoning(std::string_view text, bool done = false);
  /// `content` is the whole answer text of the round so far. Awaitable for
  /// callers on the loop; set_content is the same, synchronously.
  asio::awaitable<void> update_content(std::string content);
  void set_content(std::string content);
  /// Shows a call the stream has started; the widget keeps reading `tc`.
  ToolWidget* add_tool_call(ToolCallPtr tc);
  /// Gives the result to the pending widget with the id (or the first
  /// pending one); with none pending, shows it on an extra line named "?".
  ToolWidget* add_tool_result(std::string_view tc_id, const tools::ToolResult& result);
  /// The same for a text the caller keeps too (the conversation's record):
  /// the widget shares the bytes, or drops them when it does not draw them.
  ToolWidget* add_tool_result(std::string_view tc_id, tools::ToolStatus status, std::shared_ptr<const std::string> text);
  void add_retry_message(std::string msg);
  void clear_retry_messages();
  void set_footer(std::string mode, std::string model, double duration_ms);
  void tick_spinners();

  ThinkingWidget* ensure_thinking();
  ContentWidget* ensure_content();

  // What is shown.
  ThinkingWidget* thinking_widget() const { return thinking_; }
  ContentWidget* content_widget() const { return content_; }
  const std::vector<ToolWidget*>& tool_widgets() const { return tools_; }
  RetryWidget* retry_widget() const { return retry_; }
  WaitingWidget* waiting_widget() const { return waiting_; }
  FooterWidget* footer_widget() const { return footer_; }
  /// True while a turn still works in it: something spins, or it is the
  /// answer a turn is filling and has no footer yet. Pruning keeps it.
  bool in_use() const;
  /// Marks the message as the answer a running turn fills (ChatArea does).
  void set_live(bool live) { live_ = live; }

 private:
  friend class ChatArea;
  /// Every handle to this block reads null from now on: the transcript
  /// calls it when the block leaves (pruned, cleared, transcript gone).
  void end_handles();

  /// Spacing before a child about to be mounted at `index` (the break rule:
  /// the child before that place is the previous one).
  void apply_break(tui::Widget& child, size_t index, bool is_tool, bool tool_is_block);
  /// Mounts a child at the end, or before the waiting line while one shows;
  /// `before`, when given and earlier, is mounted after instead.
  template <class W>
  W* mount_child(std::unique_ptr<W> child, bool is_tool = false, bool tool_is_block = false,
                 const tui::Widget* before = nullptr);
  void remove_from_spinners(const tui::Widget* w);
  /// The pending widget with the call id, or the first pending one.
  ToolWidget* pending_tool(std::string_view tc_id);
  void build_user_block(std::string_view content);

  TranscriptLook look_;
  SecondsClock clock_;
  std::vector<tui::Widget*> spinners_;
  ThinkingWidget* thinking_ = nullptr;
  ContentWidget* content_ = nullptr;
  std::vector<ToolWidget*> tools_;
  RetryWidget* retry_ = nullptr;
  WaitingWidget* waiting_ = nullptr;
  FooterWidget* footer_ = nullptr;
  /// The first tool widget of the current round: its text goes above it.
  ToolWidget* segment_tool_ = nullptr;
  bool break_next_ = false;
  bool live_ = false;
  /// Made with the first handle.
  std::shared_ptr<detail::BlockAnchor> anchor_;
};

}  // namespace zelkor::ui
