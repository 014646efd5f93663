/*
 * Builds two modal dialogs about tool approvals and turns keys and clicks into their results. The
 * first shows a title and a body and ends with one ApprovalAnswer: Enter and Escape are bound to
 * actions, while the letter keys arrive in on_key. Denying takes two steps, since "n" only opens a
 * reason field, whose submit handler then dismisses the screen. The second lists the remembered
 * approvals and ends with a row's index or with nothing.
 */
#include "ui/screens/approval_dialog.h"

#include "text/lines.h"
#include "tui/text.h"
#include "tui/textarea.h"
#include "tui/unicode.h"
#include "ui/screens/picker_list.h"
#include "ui/theme.h"

namespace zelkor::ui {

using namespace zelkor::tui;

namespace {

// The body's lines, a diff's added and removed lines in their colours.
std::vector<Spans> body_lines(const std::string& body, bool diff) {
  std::vector<Spans> lines;
  for (std::string_view line : text::split_lines(body)) {
    Style s = fg(ThemeSlot::FOREGROUND);
    // The three-character headers are tested before the single signs: "+++ b/x" also starts with
    // "+" and would otherwise take the colour of an added line.
    if (diff && (line.starts_with("+++") || line.starts_with("---") || line.starts_with("***")))
      s = fg(ThemeSlot::TEXT_MUTED).bold();
    else if (diff && line.starts_with("+"))
      s = fg(ThemeSlot::SUCCESS);
    else if (diff && line.starts_with("-"))
      s = fg(ThemeSlot::ERROR);
    lines.push_back({{prepare_text(line), s}});
  }
  return lines;
}

std::string hint_text(const std::string& always) {
  std::string hint = "Enter/y allow once";
  // An empty `always` drops this part, in step with on_key, which then ignores "a". The blank
  // after \xB7 also ends the hex escape; an "a" right behind it would be read as one more digit.
  if (!always.empty()) hint += " \xC2\xB7 a allow always: " + always;
  return hint + " \xC2\xB7 n deny \xC2\xB7 Esc deny all and stop";
}

}  // namespace

ApprovalScreen::ApprovalScreen(std::string title, std::string body, bool diff, std::string always)
    : ModalScreen("approval-screen"),
      title_(std::move(title)),
      // The body comes from the model's arguments and the files: control
      // characters are made visible before it is kept.
      body_(tui::sanitize(body)),
      always_(tui::sanitize(always)) {
  auto* dialog = mount_dialog_box(*this, "approval-dialog", 90, 0, Edges::vh(1, 2));
  dialog->box.max_height = Dim::percent(90);
  auto* t = mount_title(*dialog, title_, 1);
  t->update(title_, fg(ThemeSlot::WARNING).bold());
  auto* b = dialog->mount(std::make_unique<Text>("approval-body"));
  // Reads the member body_, which holds the cleaned text, and not the raw parameter.
  b->set_lines(body_lines(body_, diff));
  b->wrap = true;
  b->box.width = Dim::percent(100);
  b->box.shrink = true;
  b->box.margin.bottom = 1;
  reason_ = dialog->mount(std::make_unique<Input>("approval-reason"));
  reason_->placeholder = "Reason (optional), Enter to deny";
  reason_->box.visible = false;
  reason_->box.background = Color::theme(ThemeSlot::BOOST);
  reason_->box.border = Border::solid(Color::theme(ThemeSlot::BORDER));
  reason_->box.border.focus_color = Color::theme(ThemeSlot::PRIMARY);
  reason_->box.margin.bottom = 1;
  // The typed reason is trimmed, so a field left blank or with only spaces denies with an empty
  // reason.
  reason_->on_submit = [this](const std::string& v) {
    dismiss({ApprovalAnswer::Kind::deny, std::string(text::strip(v))});
  };
  hint_ = dialog->mount(std::make_unique<Text>(hint_text(always_), fg(ThemeSlot::TEXT_MUTED), "approval-hint"));
  hint_->box.align_h = Align::CENTER;

  define_action("once", [this] { dismiss({ApprovalAnswer::Kind::once, {}}); });
  define_action("stop", [this] { dismiss({ApprovalAnswer::Kind::stop, {}}); });
  bind("enter", "once");
  bind("escape", "stop");
}

// Dismisses nothing yet: it sets the flag that makes on_key stand aside, then shows and focuses
// the field.
void ApprovalScreen::open_reason() {
  asking_reason_ = true;
  reason_->box.visible = true;
  hint_->update("Type a reason for the model (optional) \xC2\xB7 Enter deny \xC2\xB7 Esc deny all and stop",
                fg(ThemeSlot::TEXT_MUTED));
  reason_->focus();
}

bool ApprovalScreen::on_key(const KeyEvent& key) {
  // While a reason is typed, letters are text: a "y" in it must not allow the call.
  if (asking_reason_) return false;
  std::string t = key.text();
  if (t == "y" || t == "Y") {
    dismiss({ApprovalAnswer::Kind::once, {}});
    return true;
  }
  if ((t == "a" || t == "A") && !always_.empty()) {
    dismiss({ApprovalAnswer::Kind::always, {}});
    return true;
  }
  if (t == "n" || t == "N") {
    open_reason();
    return true;
  }
  return false;
}

ApprovalsScreen::ApprovalsScreen(std::vector<std::string> labels) : labels_(std::move(labels)) {
  for (auto& l : labels_) l = tui::sanitize(l);
  auto* dialog = mount_dialog_box(*this, "approvals-dialog", 70, 18, Edges::vh(0, 1));
  mount_title(*dialog, " Remembered approvals ");
  list_ = dialog->mount(std::make_unique<PickerList>("approvals-list", VISIBLE));
  list_->empty_text = " No remembered approvals ";
  mount_hint(*dialog, " Enter/d: delete | Esc: close ");
  list_->on_click = [this](size_t i) { dismiss(i); };
  bind_list_keys(*this, *list_, [this] { choose(); }, [this] { dismiss(std::nullopt); });
  list_->window.count = labels_.size();
  list_->window.selection = 0;
  list_->window.move_clamped(0);
  // Rows are read from labels_ by index, and that index is also the result, so labels_ must keep
  // the caller's order.
  list_->set_items(labels_.size(), [this](size_t i) { return tui::Spans{{labels_[i], {}}}; });
}

// With no row selected, as in an empty list, this closes the screen with nothing.
void ApprovalsScreen::choose() {
  if (auto sel = list_->selected())
    dismiss(*sel);
  else
    dismiss(std::nullopt);
}

bool ApprovalsScreen::on_key(const KeyEvent& key) {
  if (key.text() == "d") {
    choose();
    return true;
  }
  return false;
}

}  // namespace zelkor::ui
