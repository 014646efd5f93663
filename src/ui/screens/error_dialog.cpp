#include "ui/screens/error_dialog.h"

#include "tui/text.h"
#include "tui/unicode.h"

namespace zelkor::ui {

using namespace zelkor::tui;

ErrorDialogScreen::ErrorDialogScreen(std::string title, std::string message, std::string hint)
    : ModalScreen("error-dialog-screen"),
      title_(std::move(title)),
      // The message comes from the endpoint: control characters are made
      // visible before it is kept, not only when drawn.
      message_(tui::sanitize(message)),
      hint_(hint.empty() ? std::string(ERROR_DIALOG_DEFAULT_HINT) : std::move(hint)) {
  auto* dialog = mount(std::make_unique<Widget>("error-dialog"));
  dialog->box.width = Dim::cells(60);
  dialog->box.max_height = Dim::cells(20);
  dialog->box.padding = Edges::vh(1, 2);
  dialog->box.background = Color::theme(ThemeSlot::SURFACE);
  dialog->box.border = Border::solid(Color::theme(ThemeSlot::ERROR));

  auto* t = dialog->mount(std::make_unique<Text>(title_, fg(ThemeSlot::ERROR).bold(), "error-title"));
  t->box.align_h = Align::CENTER;
  t->box.margin = Edges{0, 0, 1, 0};
  auto* m = dialog->mount(std::make_unique<Text>(message_, fg(ThemeSlot::FOREGROUND), "error-message"));
  m->box.width = Dim::percent(100);
  m->box.margin = Edges{0, 0, 1, 0};
  auto* h = dialog->mount(std::make_unique<Text>(hint_, fg(ThemeSlot::TEXT_MUTED), "error-hint"));
  h->box.align_h = Align::CENTER;

  define_action("close", [this] { dismiss(std::nullopt); });
  bind("escape", "close", "Close");
  bind("enter", "close", "Close");
}

}  // namespace zelkor::ui
