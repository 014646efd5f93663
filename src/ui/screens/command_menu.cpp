#include "ui/screens/command_menu.h"

#include "core/debuglog.h"
#include "text/lines.h"
#include "tui/app.h"

namespace zelkor::ui {

std::string CommandMenuScreen::custom_row(const agents::CustomCommand& c) {
  std::string row = " /" + c.name + " ";
  // The mark goes before the description, which a narrow dialog may cut.
  if (!c.hidden_by.empty())
    row += c.global && !c.hidden_by.starts_with("/") ? "(global, hidden) " : "(hidden by " + c.hidden_by + ") ";
  return row + c.summary();
}

CommandMenuScreen::CommandMenuScreen(std::string initial, std::vector<agents::CustomCommand> custom)
    : custom_(std::move(custom)) {
  auto* dialog = mount_dialog_box(*this, "cmd-dialog", 60, 24, tui::Edges::all(1), 24);
  mount_title(*dialog, " Slash commands  \u00b7  type to filter ", 1);
  filter_ = mount_filter(*dialog, std::make_unique<tui::Input>("cmd-search"), 0, 1);
  list_ = dialog->mount(std::make_unique<PickerList>("cmd-list", VISIBLE));
  list_->empty_text = " No matching commands ";
  list_->empty_muted = true;
  mount_hint(*dialog, " Enter: select | Esc: cancel ");

  filter_->on_change = [this](const std::string&) { filter_changed(); };
  filter_->on_submit = [this](const std::string&) { choose(); };
  list_->on_click = [this](size_t) { choose(); };
  bind_list_keys(*this, *list_, [this] { choose(); }, [this] { cancel(); });

  filter_->set_value(initial);  // its change handler filters
  refilter();
  ready_ = true;
}

void CommandMenuScreen::filter_changed() {
  refilter();
  if (!ready_) return;
  // "/mode plan" typed at once: the blank ends the command word, and the
  // rest is the argument, which is the input's to take. Text that matches
  // nothing is not a command the menu could offer either.
  const std::string& f = filter_->value();
  if (text::find_space(f) < f.size() || shown_.empty()) keep_text();
}

void CommandMenuScreen::refilter() {
  std::string f = text::ascii_lower(filter_->value());
  shown_.clear();
  for (const SlashCommand& c : SLASH_COMMANDS) {
    bool hit = filter_matches(c.name, f);
    for (std::string_view a : c.aliases) hit = hit || filter_matches(a, f);
    if (hit) shown_.push_back({&c, nullptr});
  }
  for (const auto& c : custom_)
    if (filter_matches(c.name, f)) shown_.push_back({nullptr, &c});
  list_->window.reset(shown_.size());
  list_->set_items(shown_.size(), [this](size_t i) {
    const Item& item = shown_[i];
    if (item.builtin)
      return tui::Spans{{" /" + std::string(item.builtin->name) + " " + std::string(item.builtin->description), {}}};
    const agents::CustomCommand& c = *item.custom;
    tui::Style style = c.hidden_by.empty() ? tui::Style{} : tui::fg(tui::ThemeSlot::TEXT_MUTED);
    return tui::Spans{{custom_row(c), style}};
  });
}

void CommandMenuScreen::choose() {
  std::optional<size_t> sel = list_->selected();
  if (!sel) return;
  const Item& item = shown_[*sel];
  if (item.builtin) {
    dismiss(MenuChoice{item.builtin, {}, false});
    return;
  }
  // A hidden command cannot run under its name: the row says which wins.
  if (!item.custom->hidden_by.empty()) return;
  dismiss(MenuChoice{nullptr, item.custom->name, item.custom->takes_arguments()});
}

void CommandMenuScreen::cancel() {
  if (!filter_->value().empty()) {
    keep_text();
    return;
  }
  dismiss(std::nullopt);
}

void CommandMenuScreen::keep_text() {
  if (on_keep_text) {
    try {
      on_keep_text("/" + filter_->value());
    } catch (...) {
      log_exception("cmd_keep_text");
    }
  }
  dismiss(std::nullopt);
}

}  // namespace zelkor::ui
