/*
 * Builds a modal yes/no question with a warning title, the list of edited files and a row of two
 * drawn buttons. The buttons are plain text: one flag records which is selected, the switch action
 * flips it and redraws the row, and Enter closes the screen with the flag's value. The letter keys
 * bypass the flag and close the screen with a fixed answer.
 */
#include "ui/screens/restore_dialog.h"

#include "tui/input.h"
#include "tui/text.h"
#include "tui/unicode.h"
#include "ui/screens/picker_list.h"
#include "ui/theme.h"

namespace zelkor::ui {

using namespace zelkor::tui;

RestoreConfirmScreen::RestoreConfirmScreen(std::vector<std::string> edited) : ModalScreen("restore-confirm-screen") {
  auto* dialog = mount_dialog_box(*this, "restore-confirm-dialog", 80, 0, Edges::vh(1, 2));
  dialog->box.max_height = Dim::percent(90);
  auto* t = mount_title(*dialog, "Files changed since the last snapshot", 1);
  t->update("Files changed since the last snapshot", fg(ThemeSlot::WARNING).bold());
  auto* intro = dialog->mount(std::make_unique<Text>(
      "Restoring overwrites these changes:", fg(ThemeSlot::FOREGROUND), "restore-confirm-intro"));
  intro->box.width = Dim::percent(100);
  std::vector<Spans> lines;
  // File names come from the disk: control characters are made visible.
  for (const std::string& p : edited) lines.push_back({{"  " + tui::sanitize(p), fg(ThemeSlot::FOREGROUND)}});
  auto* list = dialog->mount(std::make_unique<Text>("restore-confirm-files"));
  list->set_lines(lines);
  // One line per file: a long path is cut with an ellipsis instead of wrapping.
  list->wrap = false;
  list->use_ellipsis = true;
  list->box.width = Dim::percent(100);
  list->box.shrink = true;
  list->box.margin.bottom = 1;
  buttons_ = dialog->mount(std::make_unique<Text>("restore-confirm-buttons"));
  buttons_->box.align_h = Align::CENTER;
  // Writes through buttons_, so it must follow the mount that sets the pointer.
  show_buttons();
  mount_hint(*dialog, " Enter: choose | y: restore anyway | Esc/n: cancel ");

  // Reads the flag when the action runs, not when it is defined, so it sees earlier switches.
  define_action("choose", [this] { dismiss(restore_selected_); });
  define_action("cancel", [this] { dismiss(false); });
  // With two buttons, either direction and Tab amount to the same flip.
  define_action("switch", [this] {
    restore_selected_ = !restore_selected_;
    show_buttons();
  });
  bind("enter", "choose");
  bind("escape", "cancel");
  bind("left", "switch");
  bind("right", "switch");
  bind("tab", "switch");
}

void RestoreConfirmScreen::show_buttons() {
  Style on = fg(ThemeSlot::PRIMARY).bold().reverse();
  Style off = fg(ThemeSlot::FOREGROUND);
  buttons_->update(Spans{{" Restore anyway ", restore_selected_ ? on : off}, {"   ", {}},
                         {" Cancel ", restore_selected_ ? off : on}});
}

// "y" gives true even while Cancel is highlighted. Other keys return false, as not handled here.
bool RestoreConfirmScreen::on_key(const KeyEvent& key) {
  std::string t = key.text();
  if (t == "y" || t == "Y") {
    dismiss(true);
    return true;
  }
  if (t == "n" || t == "N") {
    dismiss(false);
    return true;
  }
  return false;
}

}  // namespace zelkor::ui
