#pragma once
// What the pickers share: the window of rows around the selection, the list
// widget that draws that window, and the parts of the dialog box (title,
// filter field, hint line) in their common look.
#include <cstddef>
#include <functional>
#include <string>

#include "tui/list_view.h"
#include "tui/text.h"
#include "tui/textarea.h"
#include "tui/widget.h"

namespace zelkor::ui {

/// The selection and the first row drawn of a list of `count` items, of
/// which `visible` rows are drawn. A pure value: the pickers' movement rules.
struct ListWindow {
  size_t count = 0;
  size_t selection = 0;
  size_t offset = 0;
  size_t visible = 9;

  /// Opening at `selection` (clamped): the window starts at the selection,
  /// or as far down as the list allows: offset = max(0, min(sel, count - visible)).
  void open_at(size_t selection);
  /// A new list (a filter changed): selection and offset go to 0.
  void reset(size_t count);
  /// One row up / down; the window follows only when the selection leaves it.
  void up();
  void down();
  /// The model picker's movement: the selection moves by `delta`, clamped to
  /// the list, the window follows, and the offset never leaves blank rows
  /// below the last item while items above are hidden.
  void move_clamped(long delta);
  /// The item at `index` is gone: the selection keeps its position (or goes
  /// to the new last row), the offset stays within the list and the selection.
  void remove(size_t index);
  /// One past the last item drawn.
  size_t end() const { return offset + std::min(visible, count - std::min(offset, count)); }
};

/// A picker's list area: the window's rows drawn by a ListView, or, when the
/// list is empty, the empty row's text. Only the window's rows are asked for.
class PickerList : public tui::Widget {
 public:
  /// The label of item `index` (without the marker).
  using ItemFn = std::function<tui::Spans(size_t index)>;

  PickerList(std::string id, size_t visible);

  ListWindow window;
  /// Shown when the list is empty; muted when `empty_muted`.
  std::string empty_text;
  bool empty_muted = false;
  /// A click on an item (its index in the list).
  std::function<void(size_t)> on_click;

  /// Replaces the items; the window is kept as the caller set it.
  void set_items(size_t count, ItemFn item);
  /// Draws the window again (after the window changed).
  void redraw();
  /// The selected item; nullopt when the list is empty.
  std::optional<size_t> selected() const;
  const tui::ListView& view() const { return *view_; }

 private:
  ItemFn item_;
  tui::ListView* view_ = nullptr;
  tui::Text* empty_ = nullptr;
};

/// The dialog box of a picker or dialog: centred, on the surface colour, with
/// a solid border in the border colour.
tui::Widget* mount_dialog_box(tui::Widget& screen, std::string id, int width, int height, tui::Edges padding,
                              int max_height = -1);
/// A title: bold, primary, centred over the full width.
tui::Text* mount_title(tui::Widget& parent, std::string text, int margin_below = 0);
/// A hint line: muted, centred, one row.
tui::Text* mount_hint(tui::Widget& parent, std::string text);
/// A filter field: three rows, full width, "Type to filter...".
tui::Input* mount_filter(tui::Widget& parent, std::unique_ptr<tui::Input> field, int margin_above, int margin_below);

/// The keys every list screen has, as actions of `screen`: Up and Down move
/// `list`'s selection ("up", "down"; the window follows), Enter runs
/// `choose` (action `choose_action`), Escape runs `cancel` ("cancel").
void bind_list_keys(tui::Widget& screen, PickerList& list, std::function<void()> choose,
                    std::function<void()> cancel, std::string choose_action = "choose");

/// Whether `item` contains the lower-cased `filter` (ignoring case); an empty
/// filter matches everything.
bool filter_matches(std::string_view item, std::string_view lowered_filter);

}  // namespace zelkor::ui
