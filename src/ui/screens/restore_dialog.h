#pragma once
// The question asked before a restore would overwrite files that changed
// since the last snapshot (the user edited them meanwhile): the files are
// listed, and nothing is restored unless the answer is "Restore anyway".
// Enter or "y" restores, Escape or "n" cancels; Left, Right and Tab move
// between the two buttons.
#include <string>
#include <vector>

#include "tui/screen.h"

namespace zelkor::tui {
class Text;
}

namespace zelkor::ui {

class RestoreConfirmScreen : public tui::ModalScreen<bool> {
 public:
  explicit RestoreConfirmScreen(std::vector<std::string> edited);
  std::string_view type_name() const override { return "RestoreConfirmScreen"; }
  bool on_key(const tui::KeyEvent& key) override;

 private:
  void show_buttons();
  bool restore_selected_ = false;  ///< Cancel is the default: Enter alone overwrites nothing
  tui::Text* buttons_ = nullptr;
};

}  // namespace zelkor::ui
