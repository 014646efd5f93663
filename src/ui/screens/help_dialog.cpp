#include "ui/screens/help_dialog.h"

#include "core/debuglog.h"
#include "tui/app.h"
#include "ui/screens/picker_list.h"

namespace zelkor::ui {

using tui::ThemeSlot;

const std::vector<std::vector<HelpRow>> PAGE_DATA = {
    {
        {"Ctrl+N", "New session"},
        {"Ctrl+R", "Session list"},
        {"Ctrl+B", "Toggle mode: build/plan/chat"},
        {"Ctrl+O", "Select model"},
        {"Ctrl+U", "Configure provider (endpoint/key)"},
        {"Ctrl+L", "Clear chat"},
        {"Ctrl+P", "Theme menu"},
        {"Ctrl+Q", "Exit"},
        {"Ctrl+C", "Copy selected text"},
        {"Ctrl+V", "Paste in input"},
        {"Ctrl+S", "Toggle mouse selection"},
    },
    {
        {"/select", "Toggle mouse selection"},
        {"/copy", "Copy a message to the clipboard"},
        {"/provider", "Configure API endpoint and key"},
        {"Esc", "Stop generation"},
        {"@", "Attach file"},
        {"!", "Run shell command"},
        {"/init", "Write AGENTS.md for this project"},
        {"Up/Down", "Recall previous input"},
        {"PgUp/PgDn", "Scroll chat"},
    },
};

std::string HelpScreen::row_text(const HelpRow& r) {
  std::string key(r.key);
  if (key.size() < 14) key.append(14 - key.size(), ' ');
  return " " + key + " " + std::string(r.description);
}

HelpScreen::HelpScreen(std::vector<CustomHelpRow> custom) : custom_(std::move(custom)) {
  // 18 rows as drawn would cut the first page's last row: the box is one
  // row taller so that all eleven show.
  auto* dialog = mount_dialog_box(*this, "help-dialog", 60, 0, tui::Edges::vh(1, 2), 19);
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
  page_ = (page_ + 1) % page_count();
  show_page();
}

void HelpScreen::show_page() {
  page_line_->update("  " + std::to_string(page_ + 1) + "/" + std::to_string(page_count()) +
                         "  \u00b7  F1 next  \u00b7  Esc exit",
                     tui::fg(ThemeSlot::TEXT_MUTED));
  rows_->remove_children();
  auto add_row = [this](const std::string& text) {
    auto* row = rows_->mount(std::make_unique<tui::Text>(text, tui::fg(ThemeSlot::FOREGROUND)));
    row->wrap = false;
    row->box.padding = tui::Edges::vh(0, 2);
  };
  if (page_ < PAGE_DATA.size()) {
    for (const HelpRow& r : PAGE_DATA[page_]) add_row(row_text(r));
  } else {
    // The custom commands' page: as many as the box shows.
    const size_t room = custom_.size() > 11 ? 10 : 11;
    for (size_t i = 0; i < custom_.size() && i < room; ++i) add_row(row_text({custom_[i].key, custom_[i].description}));
    if (custom_.size() > room) add_row(" \u2026 " + std::to_string(custom_.size() - room) + " more in the command menu");
  }
  rows_->refresh(true);
}

}  // namespace zelkor::ui
