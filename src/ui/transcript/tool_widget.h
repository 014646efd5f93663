#pragma once
// The display of one tool call: a spinner, the tool's name and a label from
// its arguments while it runs, then one summary line (inline tools) or a
// bordered block with the output drawn for that tool. What the call's status
// says (a failure, counts, the answers to questions) comes from its status,
// never from its text. A block whose output was cut at its limit expands to
// the whole output, and back, with a click or Enter/Space while focused.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/result.h"
#include "tui/text.h"
#include "tui/widget.h"
#include "ui/transcript/look.h"
#include "ui/transcript/tool_text.h"

namespace zelkor::api {
struct ToolCall;
}

namespace zelkor::ui {

/// A tool call as the stream builds it up, shared between the turn that
/// fills it and the widget that shows it: the widget re-reads it at every
/// redraw, and neither side can leave the other with a dangling reference.
struct ToolCallRecord {
  std::string id;
  std::string type = "function";
  std::string name;
  /// The argument JSON text; incomplete while it streams.
  std::string arguments;
};
using ToolCallPtr = std::shared_ptr<ToolCallRecord>;

/// A record for a stored call.
ToolCallPtr make_tool_call(const api::ToolCall& call);
ToolCallPtr make_tool_call(std::string id, std::string name, std::string arguments);
/// A record from a call object in JSON text: {"id", "type", "function":
/// {"name", "arguments"}}, or the flat form with "name" and "arguments" at
/// the top; "arguments" may be a JSON text or an object. Text that is not a
/// JSON object gives an empty record.
ToolCallPtr tool_call_from_json(std::string_view json_text);

class ToolWidget : public tui::Widget {
 public:
  /// A widget for `call` (never null: a null record reads as an empty one),
  /// pending until it has a result.
  explicit ToolWidget(ToolCallPtr call, std::optional<tools::ToolResult> result = std::nullopt,
                      TranscriptLook look = TranscriptLook::detected());
  std::string_view type_name() const override { return "ToolWidget"; }

  /// The call's id, or empty.
  const std::string& call_id() const { return call_->id; }
  /// The tool's name, "?" when empty.
  std::string tool_name() const;
  bool is_pending() const { return !result_; }
  /// Shown as a bordered block (bash, write, edit, apply_patch, todowrite,
  /// question, task, codeview) rather than one line.
  bool is_block() const;
  /// The text kept for drawing the completed call: a block's whole output,
  /// an inline call's text when it failed, empty for an inline call that
  /// succeeded (its status is what it shows); nothing while pending.
  const std::string* result() const { return result_.get(); }
  /// The completed call's status (a success while pending).
  const tools::ToolStatus& status() const { return status_; }
  /// Whether the completed call is shown as failed (the error mark).
  bool failed() const { return result_ && !status_.ok(); }
  const ToolCallPtr& call() const { return call_; }

  /// Stores the result's status and the part of its text that is drawn (a
  /// second call replaces them) and redraws. A text alone counts as a
  /// success.
  void set_result(const tools::ToolResult& result);
  /// The same for a text the caller keeps too (the conversation's record of
  /// the call): the widget shares those bytes instead of a copy of them.
  void set_result(tools::ToolStatus status, std::shared_ptr<const std::string> text);

  /// Whether the block's output was cut at its limit, so that it can be
  /// expanded (or is expanded now).
  bool expandable();
  bool expanded() const { return expanded_; }
  /// Shows the whole output, or the bounded view again; only for an
  /// expandable block. What a click, Enter or Space does.
  void toggle();
  bool on_mouse(const tui::MouseEvent& mouse) override;
  bool on_key(const tui::KeyEvent& key) override;
  /// Advances the spinner and redraws the header (re-reading the arguments).
  void tick_spinner();
  /// Re-reads the call record (its arguments may have grown) and redraws
  /// when anything shown changed.
  void redraw();
  /// What a running call reported of its progress ("3/10 copying"), shown
  /// after its label until the result comes.
  void set_progress(std::string progress);

  int content_height(int content_width) override;
  void render_content(tui::Canvas& canvas, tui::Rect content, const tui::Style& text_style) override;

 private:
  /// Re-reads the record; marks the header for rebuilding when it changed
  /// or `header`, and asks for a frame.
  void sync(bool header);
  /// Whether the completed call's text is kept (by its status): only the
  /// text that is drawn is.
  bool keeps_text() const;
  /// Keeps `text` when it is drawn, the empty text otherwise.
  void keep_text(std::string text);
  void set_result(tools::ToolStatus status, std::shared_ptr<const std::string> shared, const std::string* text);
  void apply_style();
  /// Builds what is marked stale: the header and the completed block's body
  /// are made when first measured or drawn, so a widget that is pruned
  /// before it is ever shown (a long session shown again) costs little.
  void ensure_built();
  void build_header();
  void build_body();

  ToolCallPtr call_;
  /// What is kept of the completed call's text (shared with the record
  /// where it gave it); null while pending.
  std::shared_ptr<const std::string> result_;
  tools::ToolStatus status_;
  bool expanded_ = false;
  bool cut_ = false;  ///< the bounded body left lines out
  TranscriptLook look_;
  long ticks_ = 0;
  // Drawn by this widget, not mounted: they change only through it.
  std::unique_ptr<tui::Text> header_;
  std::unique_ptr<tui::Widget> body_;  ///< the cached rendering of a completed block
  bool header_stale_ = true, body_stale_ = true;
  bool block_ = false;
  // What the header was last built from.
  std::string seen_name_, seen_arguments_;
  std::string progress_;
  bool styled_ = false;
};

}  // namespace zelkor::ui
