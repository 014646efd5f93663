#pragma once
// The modal dialog for endpoint failures the user has to act on (rate and
// usage limits): a title in the error colour, the endpoint's message and a
// hint. Escape and Enter close it.
#include <optional>
#include <string>

#include "tui/screen.h"

namespace zelkor::tui {
class Text;
}

namespace zelkor::ui {

/// The hint shown when the caller gives none.
inline constexpr const char* ERROR_DIALOG_DEFAULT_HINT =
    "An onion a day keeps the tears away \xE2\x80\x94 use it well and you'll be okay!";

class ErrorDialogScreen : public tui::ModalScreen<std::optional<bool>> {
 public:
  ErrorDialogScreen(std::string title, std::string message, std::string hint = {});
  std::string_view type_name() const override { return "ErrorDialogScreen"; }

  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  /// The hint as shown (the default sentence for an empty one).
  const std::string& hint() const { return hint_; }

 private:
  std::string title_, message_, hint_;
};

}  // namespace zelkor::ui
