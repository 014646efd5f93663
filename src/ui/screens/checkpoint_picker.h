#pragma once
// The turns of this session that changed files, newest first: when each
// began, its prompt's first line, how many files it changed and the lines it
// added and removed. Right or Tab shows the selected turn's diff (Up, Down,
// Page Up, Page Down scroll it; Left, Tab or Escape go back to the list);
// Enter picks the turn: the project goes back to its state before it.
// Result: the turn's id, or nothing.
#include <optional>
#include <string>
#include <vector>

#include "checkpoints/checkpoints.h"
#include "tui/screen.h"
#include "tui/text.h"


namespace zelkor::ui {

class PickerList;

class CheckpointPickerScreen : public tui::ModalScreen<std::optional<int>> {
 public:
  static constexpr size_t VISIBLE = 12;
  static constexpr int DIFF_ROWS = 20;
  /// `diffs[i]` is the diff of `turns[i]`.
  CheckpointPickerScreen(std::vector<checkpoints::Turn> turns, std::vector<std::vector<checkpoints::FileDiff>> diffs);
  std::string_view type_name() const override { return "CheckpointPickerScreen"; }
  bool on_key(const tui::KeyEvent& key) override;

  /// The row of a turn: "HH:MM  first line  N files  +A -R".
  static std::string row_label(const checkpoints::Turn& turn);
  bool showing_diff() const { return showing_diff_; }

 private:
  void choose();
  void show_diff(bool on);
  void draw_diff();

  std::vector<checkpoints::Turn> turns_;
  std::vector<std::vector<checkpoints::FileDiff>> diffs_;
  PickerList* list_ = nullptr;
  tui::Text* diff_ = nullptr;
  tui::Text* hint_ = nullptr;
  bool showing_diff_ = false;
  int diff_offset_ = 0;
  std::vector<tui::Spans> diff_lines_;
};

}  // namespace zelkor::ui
