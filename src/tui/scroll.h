#pragma once
// A vertical scroll view of blocks. Only the blocks inside the viewport are
// drawn; block heights are measured once per width and kept until a block
// changes, so a long transcript costs little per frame.
#include <functional>
#include <vector>

#include "tui/widget.h"

namespace zelkor::tui {

class ScrollView : public Widget {
 public:
  explicit ScrollView(std::string id = {});
  std::string_view type_name() const override { return "ScrollView"; }
  bool is_type(std::string_view t) const override { return t == "ScrollView" || Widget::is_type(t); }

  /// Rows scrolled from the top.
  int scroll_y() const { return scroll_y_; }
  /// Height of all blocks, for the width last drawn.
  int virtual_height();
  int viewport_height() const { return view_h_; }
  int max_scroll_y();
  /// At the bottom: scroll_y >= max_scroll_y - 1.
  bool is_at_bottom();

  void scroll_to(int y);
  void scroll_relative(int dy);
  void scroll_home();
  /// Scrolls to the end now and again after the next layout, so content
  /// added in the same turn of the loop is included.
  void scroll_end();
  void page_up();
  void page_down();
  /// Scrolls the least needed to show `child` whole (or its top).
  void scroll_to_widget(Widget* child);

  /// Rows per wheel notch.
  int wheel_step = 3;
  /// Called after a user gesture (wheel, scroll keys) has moved the view.
  std::function<void()> on_user_scroll;

  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& mouse) override;
  int content_height(int content_width) override;
  void render_content(Canvas& canvas, Rect content, const Style& text_style) override;
  void child_changed_size(Widget* child) override { offsets_dirty_ = true; }

 private:
  void ensure_offsets(int width);
  void user_gesture();

  int scroll_y_ = 0;
  bool pending_end_ = false;
  int view_w_ = 0, view_h_ = 0;
  bool offsets_dirty_ = true;
  int offsets_w_ = -1;
  std::vector<int> tops_;  ///< top of each child; one more entry: the total
  std::vector<Widget*> order_;
  Widget* anchor_ = nullptr;  ///< block kept at the top across a size change
  Widget* pending_widget_ = nullptr;  ///< scroll_to_widget asked before the first draw
  int anchor_offset_ = 0;
};

}  // namespace zelkor::tui
