#pragma once
// The command menu: the slash commands, filtered by name or alias as the user
// types. Result: the chosen command.
#include <optional>
#include <string>
#include <vector>

#include "tui/screen.h"
#include "ui/commands/slash_commands.h"
#include "ui/screens/picker_list.h"

namespace zelkor::ui {

class CommandMenuScreen : public tui::ModalScreen<std::optional<SlashCommand>> {
 public:
  static constexpr size_t VISIBLE = 11;
  explicit CommandMenuScreen(std::string initial = "");

  const PickerList& list() const { return *list_; }

 private:
  void refilter();
  void choose();
  std::vector<const SlashCommand*> shown_;
  tui::Input* filter_ = nullptr;
  PickerList* list_ = nullptr;
};

}  // namespace zelkor::ui
