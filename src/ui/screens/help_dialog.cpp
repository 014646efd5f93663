#include "ui/screens/help_dialog.h"

#include "core/debuglog.h"
#include "tui/app.h"
#include "tui/unicode.h"
#include "ui/commands/slash_commands.h"
#include "ui/screens/picker_list.h"

#include <algorithm>

namespace zelkor::ui {

using tui::ThemeSlot;

namespace {

// What each action does, as the help says it; an action missing here is
// listed with its binding's own label, so nothing bound goes unlisted.
struct ActionHelp {
  std::string_view action, description;
};
constexpr ActionHelp ACTION_HELP[] = {
    {"new_session", "New session"},
    {"open_sessions", "Session list"},
    {"open_modes", "Toggle mode: build/plan/chat"},
    {"open_models", "Select model"},
    {"open_providers", "Configure provider (endpoint/key)"},
    {"clear_chat", "Clear chat"},
    {"open_menu", "Theme menu"},
    {"quit", "Exit"},
    {"toggle_selection", "Toggle mouse selection"},
    {"toggle_approval", "Approval: ask before acting / auto"},
    {"open_help", "Help (again: next page)"},
    {"abort", "Stop generation"},
    {"scroll_up", "Scroll chat up"},
    {"scroll_down", "Scroll chat down"},
};

// The keys of the prompt input, which are not bindings of the application.
const HelpRow INPUT_ROWS[] = {
    {"Enter", "Send"},
    {"Shift+Enter", "New line (also Alt+Enter, Ctrl+J)"},
    {"Up/Down", "Recall previous input"},
    {"PgUp/PgDn", "Scroll chat (also the wheel)"},
    {"Ctrl+V", "Paste in input"},
    {"Ctrl+C", "Copy selected text"},
    {"/", "Command menu (at a line start)"},
    {"@", "Attach file"},
    {"!", "Run shell command"},
};

// Keys a browser keeps for itself: they never reach the page.
constexpr std::string_view BROWSER_KEPT[] = {"ctrl+n", "ctrl+t", "ctrl+w"};

std::string_view description_of(const tui::Binding& b) {
  for (const auto& h : ACTION_HELP)
    if (h.action == b.action) return h.description;
  return b.label;
}

}  // namespace

std::string help_key_name(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> NAMES[] = {
      {"escape", "Esc"},     {"pageup", "PgUp"},   {"pagedown", "PgDn"}, {"enter", "Enter"},
      {"tab", "Tab"},        {"backspace", "Backspace"}, {"delete", "Del"}, {"space", "Space"},
      {"up", "Up"},          {"down", "Down"},     {"left", "Left"},     {"right", "Right"},
      {"home", "Home"},      {"end", "End"},       {"insert", "Ins"}};
  std::string out;
  while (true) {
    size_t plus = key.find('+');
    // A "+" as the key itself ("ctrl++") stays a key.
    if (plus == std::string_view::npos || plus + 1 == key.size()) break;
    std::string_view mod = key.substr(0, plus);
    out += mod == "ctrl" ? "Ctrl+" : mod == "alt" ? "Alt+" : mod == "shift" ? "Shift+" : mod == "meta" ? "Meta+" : "";
    key.remove_prefix(plus + 1);
  }
  for (const auto& [name, shown] : NAMES)
    if (key == name) return out + std::string(shown);
  std::string k(key);
  if (k.size() == 1 && k[0] >= 'a' && k[0] <= 'z') k[0] = static_cast<char>(k[0] - 'a' + 'A');
  if (k.size() >= 2 && k[0] == 'f' && k[1] >= '0' && k[1] <= '9') k[0] = 'F';
  return out + k;
}

HelpPages help_pages(const std::vector<tui::Binding>& bindings, std::span<const SlashCommand> commands, bool browser,
                     size_t rows_per_page, std::span<const HelpRow> custom) {
  std::vector<HelpRow> rows;
  std::vector<std::string> actions;  // the row of each action, by index
  for (const tui::Binding& b : bindings) {
    if (!b.show || b.action == "noop") continue;
    std::string key = help_key_name(b.key);
    if (browser && std::find(std::begin(BROWSER_KEPT), std::end(BROWSER_KEPT), b.key) != std::end(BROWSER_KEPT)) {
      key.clear();
      for (const SlashCommand& c : commands)
        if (c.action == b.action) {
          key = "/" + std::string(c.name);
          break;
        }
      if (key.empty()) continue;  // the browser takes it and nothing else reaches it
    }
    auto at = std::find(actions.begin(), actions.end(), b.action);
    if (at != actions.end()) {
      HelpRow& row = rows[static_cast<size_t>(at - actions.begin())];
      if (row.key.find(key) == std::string::npos) row.key += ", " + key;
      continue;
    }
    actions.push_back(b.action);
    rows.push_back({std::move(key), std::string(description_of(b))});
  }
  for (const HelpRow& r : INPUT_ROWS) rows.push_back(r);
  for (const SlashCommand& c : commands) rows.push_back({"/" + std::string(c.name), std::string(c.description)});
  rows.insert(rows.end(), custom.begin(), custom.end());

  HelpPages pages;
  if (rows_per_page == 0) rows_per_page = 1;
  for (size_t i = 0; i < rows.size(); i += rows_per_page)
    pages.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i),
                       rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + rows_per_page)));
  if (pages.empty()) pages.emplace_back();
  return pages;
}

std::string HelpScreen::row_text(const HelpRow& r) {
  std::string key = r.key;
  if (tui::display_width(key) < 14) key.append(14 - static_cast<size_t>(tui::display_width(key)), ' ');
  return " " + key + " " + std::string(r.description);
}

HelpScreen::HelpScreen(HelpPages pages) : pages_(std::move(pages)) {
  if (pages_.empty()) pages_.emplace_back();
  // 18 rows as drawn would cut a page's last row: the box is one row taller
  // so that all eleven show. It is as wide as the longest command line
  // needs (the key column, then the command menu's own description).
  auto* dialog = mount_dialog_box(*this, "help-dialog", 76, 0, tui::Edges::vh(1, 2), 19);
  mount_title(*dialog, "Zelkor - Shortcuts", 1);
  page_line_ = dialog->mount(std::make_unique<tui::Text>("", tui::fg(ThemeSlot::TEXT_MUTED), "help-page"));
  page_line_->box.align_h = tui::Align::CENTER;
  page_line_->box.margin.bottom = 1;
  page_line_->wrap = false;
  rows_ = dialog->mount(std::make_unique<tui::Widget>("help-rows"));

  define_action("next_page", [this] { next_page(); });
  define_action("cancel", [this] {
    log("help_action_cancel");
    dismiss(std::nullopt);
  });
  define_action("quit", [this] {
    dismiss(std::nullopt);
    if (tui::App* a = app()) a->exit(0);
  });
  bind("f1", "next_page");
  bind("escape", "cancel");
  bind("ctrl+q", "quit");
  show_page();
}

void HelpScreen::on_mount() { log("help_on_mount"); }

void HelpScreen::next_page() {
  log("help_next_page from " + std::to_string(page_));
  page_ = (page_ + 1) % pages_.size();
  show_page();
}

void HelpScreen::show_page() {
  page_line_->update("  " + std::to_string(page_ + 1) + "/" + std::to_string(pages_.size()) +
                         "  \u00b7  F1 next  \u00b7  Esc exit",
                     tui::fg(ThemeSlot::TEXT_MUTED));
  rows_->remove_children();
  for (const HelpRow& r : pages_[page_]) {
    auto* row = rows_->mount(std::make_unique<tui::Text>(row_text(r), tui::fg(ThemeSlot::FOREGROUND)));
    row->wrap = false;
    row->box.padding = tui::Edges::vh(0, 2);
  }
  rows_->refresh(true);
}

}  // namespace zelkor::ui
