#pragma once
// A list with a selection. It draws only the rows in view and asks the
// caller for them by index, so a list of 100,000 entries costs per frame
// what its visible rows cost. Filtering is the caller's: it hands over the
// rows that match (set_rows with a count and a row function, or set_items).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tui/text.h"
#include "tui/widget.h"

namespace zelkor::tui {

class ListView : public Widget {
 public:
  /// The label of row `index` (0 <= index < count), asked for when drawn.
  using RowFn = std::function<Spans(size_t index)>;

  explicit ListView(std::string id = {});
  std::string_view type_name() const override { return "ListView"; }
  bool is_type(std::string_view t) const override { return t == "ListView" || Widget::is_type(t); }

  /// Replaces the rows; the selection goes to `selected` (clamped).
  void set_rows(size_t count, RowFn row, size_t selected = 0);
  /// Plain labels, kept by the list.
  void set_items(std::vector<std::string> labels, size_t selected = 0);
  size_t count() const { return count_; }
  /// The selected row; nullopt when the list is empty.
  std::optional<size_t> selected() const;
  /// Selects a row (clamped) and scrolls it into view.
  void select(size_t index);
  /// First row shown.
  size_t first_visible() const { return top_; }

  /// Shown (muted) in place of rows when the list is empty.
  std::string empty_text = "No items";
  /// Rows at most, when the height fits the content.
  int max_visible_rows = 1 << 20;
  /// After the selection moved (keys, clicks, select()).
  std::function<void(size_t)> on_highlight;
  /// Enter on a row, or a click on it.
  std::function<void(size_t)> on_select;

  /// Up, Down, Page Up, Page Down, Home, End move the selection; Enter
  /// chooses. Other keys are left to the bindings.
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& mouse) override;
  int content_height(int content_width) override;
  void render_content(Canvas& canvas, Rect content, const Style& text_style) override;

 private:
  void move_to(size_t index, bool notify);
  void keep_in_view();

  size_t count_ = 0;
  RowFn row_;
  std::vector<std::string> items_;
  size_t selected_ = 0;
  size_t top_ = 0;
  int view_h_ = 0;  ///< rows of the last draw (0: not drawn yet)
};

}  // namespace zelkor::tui
