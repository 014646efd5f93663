#pragma once
// The approval dialog: what a tool call is about to do, and the user's
// answer. Enter or "y" allows the call once, "a" always (by the rule the
// caller describes), "n" denies it after an optional one-line reason,
// Escape denies it and every call still waiting, and stops the turn.
#include <optional>
#include <string>
#include <vector>

#include "tui/screen.h"

namespace zelkor::tui {
class Input;
class Text;
}  // namespace zelkor::tui

namespace zelkor::ui {

struct ApprovalAnswer {
  enum class Kind { once, always, deny, stop };
  Kind kind = Kind::stop;
  /// For deny: the reason typed (empty when none was).
  std::string reason;
};

class ApprovalScreen : public tui::ModalScreen<ApprovalAnswer> {
 public:
  /// `always`: how "allow always" is described; empty when the call has no
  /// rule to remember (the "a" key then does nothing).
  ApprovalScreen(std::string title, std::string body, bool diff, std::string always);
  std::string_view type_name() const override { return "ApprovalScreen"; }
  bool on_key(const tui::KeyEvent& key) override;

  const std::string& title() const { return title_; }
  const std::string& body() const { return body_; }
  /// Whether the reason field is open (after "n").
  bool asking_reason() const { return asking_reason_; }

 private:
  void open_reason();

  std::string title_, body_, always_;
  bool asking_reason_ = false;
  tui::Text* hint_ = nullptr;
  tui::Input* reason_ = nullptr;
};

class PickerList;

/// The remembered approvals of the project, one per row. Enter or "d"
/// deletes the selected one. Result: its index, or nothing.
class ApprovalsScreen : public tui::ModalScreen<std::optional<size_t>> {
 public:
  static constexpr size_t VISIBLE = 12;
  explicit ApprovalsScreen(std::vector<std::string> labels);
  std::string_view type_name() const override { return "ApprovalsScreen"; }
  bool on_key(const tui::KeyEvent& key) override;

 private:
  void choose();
  std::vector<std::string> labels_;
  PickerList* list_ = nullptr;
};

}  // namespace zelkor::ui
