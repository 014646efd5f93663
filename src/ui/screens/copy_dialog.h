#pragma once
// The copy dialog: the assistant's answers that have text, newest selected; Enter copies the
// selected answer's full text to the clipboard (OSC 52). Result: the answer's
// position among the listed answers, or -1.
#include <string>
#include <vector>

#include "api/models.h"
#include "tui/screen.h"
#include "ui/screens/picker_list.h"

namespace zelkor::ui {

class CopyScreen : public tui::ModalScreen<int> {
 public:
  static constexpr size_t VISIBLE = 9;
  /// The conversation; the answers' texts are copied, nothing refers back to it.
  explicit CopyScreen(const std::vector<api::Message>& messages);

  /// The first 50 characters, line breaks as blanks, trimmed; "..." when longer.
  static std::string preview(std::string_view content);
  const PickerList& list() const { return *list_; }

 private:
  void copy();
  std::vector<std::string> answers_;
  PickerList* list_ = nullptr;
};

}  // namespace zelkor::ui
