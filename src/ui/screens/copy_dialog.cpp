#include "ui/screens/copy_dialog.h"

#include "text/lines.h"
#include "tui/app.h"

namespace zelkor::ui {

using tui::ThemeSlot;

std::string CopyScreen::preview(std::string_view content) {
  std::string head(text::utf8_prefix(content, 50));
  for (char& c : head)
    if (c == '\n' || c == '\r') c = ' ';
  std::string out(text::strip(head));
  if (text::code_points(content) > 50) out += "...";
  return out;
}

CopyScreen::CopyScreen(const std::vector<api::Message>& messages) {
  // An answer that holds only tool calls has no text to copy: it would be
  // a blank row.
  for (const api::Message& m : messages)
    if (m.role == api::RoleKind::assistant && !text::strip(m.content.value_or("")).empty())
      answers_.push_back(m.content.value_or(""));

  auto* dialog = mount_dialog_box(*this, "copy-dialog", 60, 0, tui::Edges::vh(0, 1), 25);
  mount_title(*dialog, " Select message to copy ");
  list_ = dialog->mount(std::make_unique<PickerList>("copy-scroll", VISIBLE));
  list_->box.height = tui::Dim::automatic();
  list_->box.max_height = tui::Dim::cells(18);
  list_->empty_text = " No messages yet ";
  auto* footer = dialog->mount(std::make_unique<tui::Text>(" Enter: copy | Esc: cancel ", tui::fg(ThemeSlot::TEXT_MUTED)));
  footer->wrap = false;
  footer->box.padding = tui::Edges::vh(0, 1);  // drawn like a row

  list_->on_click = [this](size_t) { copy(); };
  bind_list_keys(*this, *list_, [this] { copy(); }, [this] { dismiss(-1); }, "copy");

  list_->window.count = answers_.size();
  list_->window.open_at(answers_.empty() ? 0 : answers_.size() - 1);
  list_->set_items(answers_.size(), [this](size_t i) { return tui::Spans{{" " + preview(answers_[i]) + " ", {}}}; });
}

void CopyScreen::copy() {
  auto sel = list_->selected();
  if (!sel) return dismiss(-1);
  if (tui::App* a = app()) a->copy_to_clipboard(answers_[*sel]);
  dismiss(static_cast<int>(*sel));
}

}  // namespace zelkor::ui
