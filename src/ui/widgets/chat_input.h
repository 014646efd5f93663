#pragma once
// The prompt input: a text area that submits on Enter, recalls earlier
// prompts with Up and Down, opens the file picker on "@" and the command menu
// on "/" at a line start, and scrolls the transcript with Page Up/Down and the
// wheel while keeping the focus.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/textarea.h"

namespace zelkor::ui {

/// Earlier prompts, oldest first. The process shares one list, loaded from the
/// history file when the first input is made; it grows with each submitted
/// prompt that differs from the last one (the file is trimmed, the list not).
class PromptHistory {
 public:
  /// The process's list, loaded on first use.
  static std::shared_ptr<PromptHistory> shared();
  /// A list of its own; with `persist`, recorded prompts are also appended to
  /// the history file.
  explicit PromptHistory(std::vector<std::string> entries = {}, bool persist = false);

  const std::vector<std::string>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  /// Appends `text` unless it equals the last entry; returns whether it did.
  bool record(const std::string& text);

 private:
  std::vector<std::string> entries_;
  bool persist_;
};

/// The prompt input (id "chat-input"): 1 to 12 rows, full width, on the
/// surface colour, a solid border that keeps its colour when focused, one
/// column of padding each side. The application connects the callbacks, reads
/// and writes the text, moves the cursor, sets `placeholder` and focuses it.
class ChatInput : public tui::TextArea {
 public:
  /// Without a history, the process's shared one.
  explicit ChatInput(std::string id = "chat-input", std::shared_ptr<PromptHistory> history = nullptr);
  std::string_view type_name() const override { return "ChatInput"; }
  bool is_type(std::string_view t) const override { return t == "ChatInput" || TextArea::is_type(t); }

  /// Enter with non-blank text: gets the trimmed text (already recorded in
  /// the history). Clearing the input is the caller's.
  std::function<void(const std::string&)> on_submit;
  /// "@" typed at a line start (instead of the character).
  std::function<void()> on_file_pick;
  /// "/" typed at a line start (instead of the character).
  std::function<void()> on_command_menu;
  /// Ctrl+U: the provider picker.
  std::function<void()> on_provider;
  /// Page Up / Page Down and the wheel over the input: the transcript's
  /// user_scroll_up() / user_scroll_down().
  std::function<void()> on_scroll_up;
  std::function<void()> on_scroll_down;

  PromptHistory& history() { return *history_; }
  /// Whether Up has started browsing (the draft is kept until it ends).
  bool browsing_history() const { return nav_index_.has_value(); }
  /// Shows the previous / next entry; past the newest, the draft again.
  void history_previous();
  void history_next();

  bool on_key(const tui::KeyEvent& key) override;
  bool on_mouse(const tui::MouseEvent& mouse) override;

 private:
  bool submit();
  bool is_line_start() const;
  void show_entry(const std::string& text);

  std::shared_ptr<PromptHistory> history_;
  std::optional<size_t> nav_index_;
  std::string draft_;
};

}  // namespace zelkor::ui
