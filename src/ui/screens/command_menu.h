#pragma once
// The command menu: the slash commands, then the user's custom commands,
// filtered by name or alias as the user types. Result: the chosen command.
// Text the menu cannot take (a blank after a command word, a filter nothing
// matches, Escape after typing) goes back to the prompt input, so that a
// typed command with its argument runs with Enter there.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/custom_commands.h"
#include "tui/screen.h"
#include "ui/commands/slash_commands.h"
#include "ui/screens/picker_list.h"

namespace zelkor::ui {

/// What the menu gives back: a built-in command, or a custom one by name.
struct MenuChoice {
  const SlashCommand* builtin = nullptr;
  std::string custom;
  /// The custom command's text takes arguments: they are typed first.
  bool custom_takes_arguments = false;
};

class CommandMenuScreen : public tui::ModalScreen<std::optional<MenuChoice>> {
 public:
  static constexpr size_t VISIBLE = 11;
  /// `custom`: the custom commands to list after the built-in ones (hidden
  /// ones are marked and cannot be chosen).
  explicit CommandMenuScreen(std::string initial = "", std::vector<agents::CustomCommand> custom = {});

  /// Gets "/" and what was typed when the menu closes to leave the text to
  /// the input; called before the menu is gone, so the text is in place
  /// before the next key arrives. Without it, the text is dropped.
  std::function<void(const std::string&)> on_keep_text;

  const PickerList& list() const { return *list_; }
  /// The row text of custom command `c` (without the marker).
  static std::string custom_row(const agents::CustomCommand& c);

 private:
  struct Item {
    const SlashCommand* builtin = nullptr;
    const agents::CustomCommand* custom = nullptr;
  };
  void filter_changed();
  void refilter();
  void choose();
  void cancel();
  void keep_text();
  std::vector<agents::CustomCommand> custom_;
  std::vector<Item> shown_;
  tui::Input* filter_ = nullptr;
  PickerList* list_ = nullptr;
  bool ready_ = false;
};

}  // namespace zelkor::ui
