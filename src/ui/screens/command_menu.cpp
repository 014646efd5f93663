#include "ui/screens/command_menu.h"

#include "core/debuglog.h"
#include "text/lines.h"
#include "tui/app.h"

namespace zelkor::ui {

CommandMenuScreen::CommandMenuScreen(std::string initial) {
  auto* dialog = mount_dialog_box(*this, "cmd-dialog", 60, 24, tui::Edges::all(1), 24);
  mount_title(*dialog, " Slash commands  \u00b7  type to filter ", 1);
  filter_ = mount_filter(*dialog, std::make_unique<tui::Input>("cmd-search"), 0, 1);
  list_ = dialog->mount(std::make_unique<PickerList>("cmd-list", VISIBLE));
  list_->empty_text = " No matching commands ";
  list_->empty_muted = true;
  mount_hint(*dialog, " Enter: select | Esc: cancel ");

  filter_->on_change = [this](const std::string&) { refilter(); };
  filter_->on_submit = [this](const std::string&) { choose(); };
  list_->on_click = [this](size_t) { choose(); };
  bind_list_keys(*this, *list_, [this] { choose(); }, [this] { dismiss(std::nullopt); });

  filter_->set_value(initial);  // its change handler filters
  refilter();
}

void CommandMenuScreen::refilter() {
  std::string f = text::ascii_lower(filter_->value());
  shown_.clear();
  for (const SlashCommand& c : SLASH_COMMANDS) {
    bool hit = filter_matches(c.name, f);
    for (std::string_view a : c.aliases) hit = hit || filter_matches(a, f);
    if (hit) shown_.push_back(&c);
  }
  list_->window.reset(shown_.size());
  list_->set_items(shown_.size(), [this](size_t i) {
    const SlashCommand& c = *shown_[i];
    return tui::Spans{{" /" + std::string(c.name) + " " + std::string(c.description), {}}};
  });
}

void CommandMenuScreen::choose() {
  if (auto sel = list_->selected()) dismiss(*shown_[*sel]);
}

}  // namespace zelkor::ui
