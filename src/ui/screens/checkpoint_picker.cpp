/*
 * Shows a session's turns in a list and, in the same dialog, swaps that list for a scrollable diff
 * of the selected turn. show_diff switches the views and prepares the diff's lines on opening;
 * draw_diff then cuts the visible rows out of them after each scroll step. on_key uses
 * showing_diff_ to decide whether a key drives the diff or is left to the list's bindings. Picking
 * a turn ends the screen with its id; no file is changed here.
 */
#include "ui/screens/checkpoint_picker.h"

#include <algorithm>
#include <ctime>

#include "text/lines.h"
#include "tui/input.h"
#include "tui/text.h"
#include "tui/unicode.h"
#include "ui/screens/list_pickers.h"
#include "ui/screens/picker_list.h"
#include "ui/theme.h"

namespace zelkor::ui {

using namespace zelkor::tui;
using checkpoints::ChangeKind;
using checkpoints::DiffLine;

namespace {

constexpr const char* LIST_HINT = " Enter: restore to before this turn | Right/Tab: diff | Esc: close ";
constexpr const char* DIFF_HINT = " Up/Down/PgUp/PgDn: scroll | Left/Tab/Esc: back to the list ";

// Gives local time as month-day and hour:minute, such as "03-09 14:05"; fractions of a second are
// dropped by the cast.
std::string clock_text(double time) {
  std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

// Each file gives a heading and then its lines. The sign in front comes from the line's kind, and
// context lines get a blank so that their text stays aligned with the "+" and "-" lines.
std::vector<Spans> diff_spans(const std::vector<checkpoints::FileDiff>& files) {
  std::vector<Spans> out;
  for (const auto& f : files) {
    const char* kind = f.kind == ChangeKind::added ? " (new)" : f.kind == ChangeKind::deleted ? " (deleted)" : "";
    out.push_back({{prepare_text(f.path) + kind, fg(ThemeSlot::PRIMARY).bold()}});
    for (const DiffLine& l : f.lines) {
      switch (l.kind) {
        case DiffLine::Kind::hunk:
          out.push_back({{prepare_text(l.text), fg(ThemeSlot::ACCENT)}});
          break;
        case DiffLine::Kind::added:
          out.push_back({{"+" + prepare_text(l.text), fg(ThemeSlot::SUCCESS)}});
          break;
        case DiffLine::Kind::removed:
          out.push_back({{"-" + prepare_text(l.text), fg(ThemeSlot::ERROR)}});
          break;
        case DiffLine::Kind::note:
          out.push_back({{prepare_text(l.text), fg(ThemeSlot::TEXT_MUTED)}});
          break;
        case DiffLine::Kind::context:
          out.push_back({{" " + prepare_text(l.text), fg(ThemeSlot::FOREGROUND)}});
          break;
      }
    }
  }
  if (out.empty()) out.push_back({{"No changes to show", fg(ThemeSlot::TEXT_MUTED)}});
  return out;
}

}  // namespace

// A one-line prompt has no line break, so find returns npos and substr keeps all of it. A turn
// with one file, 5 lines added and 2 removed ends in "1 file  +5 −2".
std::string CheckpointPickerScreen::row_label(const checkpoints::Turn& turn) {
  std::string_view prompt = turn.prompt;
  std::string first = cut_with_ellipsis(tui::sanitize(text::strip(prompt.substr(0, prompt.find('\n')))), 40);
  size_t n = turn.changes.size();
  return clock_text(turn.time) + "  " + first + "  " + std::to_string(n) + (n == 1 ? " file" : " files") + "  +" +
         std::to_string(turn.added_lines()) + " \u2212" + std::to_string(turn.removed_lines());
}

CheckpointPickerScreen::CheckpointPickerScreen(std::vector<checkpoints::Turn> turns,
                                               std::vector<std::vector<checkpoints::FileDiff>> diffs)
    : ModalScreen("checkpoint-picker-screen"), turns_(std::move(turns)), diffs_(std::move(diffs)) {
  // Gives both vectors the same length, so an index valid for turns_ is valid for diffs_ too. A
  // turn without a diff gets an empty one, shown as "No changes to show". The size must come from
  // the member, as the parameter has been moved from.
  diffs_.resize(turns_.size());
  auto* dialog = mount_dialog_box(*this, "checkpoint-dialog", 100, 0, Edges::vh(0, 1));
  dialog->box.max_height = Dim::percent(90);
  mount_title(*dialog, " Checkpoints ");
  list_ = dialog->mount(std::make_unique<PickerList>("checkpoint-list", VISIBLE));
  list_->empty_text = " No turn of this session changed files ";
  diff_ = dialog->mount(std::make_unique<Text>("checkpoint-diff"));
  diff_->wrap = false;
  diff_->use_ellipsis = true;
  diff_->box.width = Dim::percent(100);
  diff_->box.visible = false;
  hint_ = mount_hint(*dialog, LIST_HINT);
  list_->on_click = [this](size_t i) {
    if (i < turns_.size()) dismiss(turns_[i].id);
  };
  bind_list_keys(*this, *list_, [this] { choose(); }, [this] { dismiss(std::nullopt); });
  list_->window.count = turns_.size();
  list_->window.selection = 0;
  list_->window.move_clamped(0);
  list_->set_items(turns_.size(), [this](size_t i) {
    Spans s{{row_label(turns_[i]), {}}};
    if (turns_[i].undone) s.push_back({"  (undone)", fg(ThemeSlot::TEXT_MUTED)});
    return s;
  });
}

void CheckpointPickerScreen::choose() {
  // Without a selection nothing happens and the screen stays open.
  if (auto i = list_->selected(); i && *i < turns_.size()) dismiss(turns_[*i].id);
}

void CheckpointPickerScreen::show_diff(bool on) {
  auto i = list_->selected();
  // Opening needs a selected turn, closing does not; past this line *i is read only when `on` is
  // true.
  if (on && !i) return;
  showing_diff_ = on;
  list_->box.visible = !on;
  diff_->box.visible = on;
  hint_->update(on ? DIFF_HINT : LIST_HINT, fg(ThemeSlot::TEXT_MUTED));
  if (on) {
    diff_lines_ = diff_spans(diffs_[*i]);
    diff_offset_ = 0;
    draw_diff();
  }
  refresh();
}

// The key handlers move diff_offset_ freely and rely on the clamp here. With 50 lines and 20 rows
// the largest offset is 30, so End, which sets 50, lands on 30. The clamped value is stored, so
// the next Up moves at once. With 8 lines the offset stays 0 and `last` stops at the end.
void CheckpointPickerScreen::draw_diff() {
  int max_offset = std::max(0, static_cast<int>(diff_lines_.size()) - DIFF_ROWS);
  diff_offset_ = std::clamp(diff_offset_, 0, max_offset);
  auto first = diff_lines_.begin() + diff_offset_;
  auto last = diff_lines_.begin() + std::min<size_t>(diff_lines_.size(), diff_offset_ + DIFF_ROWS);
  diff_->set_lines(std::vector<Spans>(first, last));
  refresh();
}

bool CheckpointPickerScreen::on_key(const KeyEvent& key) {
  std::string name = key.name();
  if (!showing_diff_) {
    if (name == "right" || name == "tab") {
      show_diff(true);
      return true;
    }
    return false;
  }
  if (name == "left" || name == "tab" || name == "escape") {
    show_diff(false);
  } else if (name == "down") {
    ++diff_offset_;
    draw_diff();
  } else if (name == "up") {
    --diff_offset_;
    draw_diff();
  } else if (name == "pagedown" || name == "space") {
    // One row less than a full page, so the last visible line becomes the first: from offset 0 the
    // view moves to 19, unless the clamp stops it earlier.
    diff_offset_ += DIFF_ROWS - 1;
    draw_diff();
  } else if (name == "pageup") {
    diff_offset_ -= DIFF_ROWS - 1;
    draw_diff();
  } else if (name == "home") {
    diff_offset_ = 0;
    draw_diff();
  } else if (name == "end") {
    diff_offset_ = static_cast<int>(diff_lines_.size());
    draw_diff();
  }
  // Every other key is held while the diff shows: Enter does not restore
  // from a view that hides which turn is picked.
  return true;
}

}  // namespace zelkor::ui
