/*
 * Stacks the visible children vertically and draws those that reach into the viewport.
 * ensure_offsets() lays the blocks out into order_ and tops_, and the scroll methods, the height
 * queries and drawing read positions from these two. The scroll methods move the view through
 * scroll_to(), which clamps the target and drops any pending request. What depends on a size not
 * yet known waits in pending_end_, anchor_ or pending_widget_ until render_content() has the real
 * size and settles scroll_y_.
 */
#include "tui/scroll.h"

#include <algorithm>
#include <utility>

namespace zelkor::tui {

ScrollView::ScrollView(std::string id) : Widget(std::move(id)) { box.height = Dim::fr(1); }

void ScrollView::ensure_offsets(int width) {
  if (!offsets_dirty_ && offsets_w_ == width && order_.size() + 1 == tops_.size()) {
    // Children added or removed always mark the offsets dirty (via refresh).
    return;
  }
  // order_ and tops_ run in parallel, with the total height as an extra last entry, so block i
  // covers rows tops_[i] up to tops_[i + 1]. Visible blocks of 5 and 4 rows give tops_ = {0, 5,
  // 9}. Hidden children get no entry, so scroll_to_widget() ignores them.
  order_.clear();
  tops_.clear();
  int y = 0;
  for (auto& c : children()) {
    if (!c->box.visible) continue;
    order_.push_back(c.get());
    tops_.push_back(y);
    y += c->outer_height(c->outer_width_for(width));
  }
  tops_.push_back(y);
  offsets_w_ = width;
  offsets_dirty_ = false;
}

int ScrollView::content_height(int w) {
  ensure_offsets(w);
  return tops_.back();
}

int ScrollView::virtual_height() {
  // Before the first draw the width is unknown: measuring every block at a
  // guessed width costs as much as a real layout and is thrown away.
  if (view_w_ <= 0) return 0;
  ensure_offsets(view_w_);
  return tops_.back();
}

int ScrollView::max_scroll_y() { return std::max(0, virtual_height() - view_h_); }

// One row short of the end still counts. Before the first draw the maximum is 0, so this returns
// true.
bool ScrollView::is_at_bottom() { return scroll_y_ >= max_scroll_y() - 1; }

void ScrollView::scroll_to(int y) {
  int ny = std::clamp(y, 0, max_scroll_y());
  pending_end_ = false;
  anchor_ = nullptr;
  pending_widget_ = nullptr;
  if (ny != scroll_y_) {
    scroll_y_ = ny;
    refresh();
  }
}

void ScrollView::scroll_relative(int dy) { scroll_to(scroll_y_ + dy); }
void ScrollView::scroll_home() { scroll_to(0); }

void ScrollView::scroll_end() {
  scroll_to(max_scroll_y());
  // Set after scroll_to(), which clears it. The refresh() is needed because scroll_to() asks for
  // none when the position stays the same.
  pending_end_ = true;
  refresh();
}

void ScrollView::page_up() { scroll_relative(-std::max(1, view_h_)); }
void ScrollView::page_down() { scroll_relative(std::max(1, view_h_)); }

void ScrollView::scroll_to_widget(Widget* child) {
  if (view_w_ <= 0) {
    pending_widget_ = child;  // done at the first draw, when sizes are known
    refresh();
    return;
  }
  ensure_offsets(view_w_);
  auto it = std::find(order_.begin(), order_.end(), child);
  if (it == order_.end()) return;
  size_t i = static_cast<size_t>(it - order_.begin());
  // In a 10-row view at row 0, a block on rows 20 to 26 scrolls to min(20, 16) = 16, just enough
  // to show its end. One on rows 20 to 40 gives min(20, 30) = 20, so a block taller than the view
  // shows its top.
  int top = tops_[i], bottom = tops_[i + 1];
  if (top < scroll_y_)
    scroll_to(top);
  else if (bottom > scroll_y_ + view_h_)
    scroll_to(std::min(top, bottom - view_h_));
}

void ScrollView::user_gesture() {
  if (on_user_scroll) {
    // Calls a copy, so the callback may replace on_user_scroll while it runs.
    auto cb = on_user_scroll;
    cb();
  }
}

bool ScrollView::on_key(const KeyEvent& k) {
  std::string n = k.name();
  if (n == "up") scroll_relative(-1);
  else if (n == "down") scroll_relative(1);
  else if (n == "pageup") page_up();
  else if (n == "pagedown") page_down();
  else if (n == "home") scroll_home();
  else if (n == "end") scroll_end();
  else return false;
  user_gesture();
  return true;
}

bool ScrollView::on_mouse(const MouseEvent& m) {
  if (m.kind == MouseEvent::WHEEL_UP || m.kind == MouseEvent::WHEEL_DOWN) {
    scroll_relative(m.kind == MouseEvent::WHEEL_UP ? -wheel_step : wheel_step);
    user_gesture();
    return true;
  }
  return false;
}

void ScrollView::render_content(Canvas& canvas, Rect content, const Style& ts) {
  if (content.w != view_w_ || content.h != view_h_) {
    // A new size: a view at its end stays at its end; any other keeps the
    // block at its top in place.
    if (view_w_ > 0 && offsets_w_ == view_w_ && !order_.empty() && order_.size() + 1 == tops_.size()) {
      // Must run before view_w_ and view_h_ change: tops_ and the old height still describe what
      // was last shown.
      int old_max = std::max(0, tops_.back() - view_h_);
      if (scroll_y_ >= old_max - 1) {
        pending_end_ = true;
      } else {
        // The last block starting at or above scroll_y_. With tops_ = {0, 5, 9} and scroll_y_ = 6
        // this is block 1, at offset 1.
        size_t i = static_cast<size_t>(std::upper_bound(tops_.begin(), tops_.end() - 1, scroll_y_) - tops_.begin());
        anchor_ = order_[i > 0 ? i - 1 : 0];
        anchor_offset_ = scroll_y_ - tops_[i > 0 ? i - 1 : 0];
      }
    }
    view_w_ = content.w;
    view_h_ = content.h;
  }
  ensure_offsets(content.w);
  int max_y = std::max(0, tops_.back() - view_h_);
  if (pending_end_) {
    scroll_y_ = max_y;
    pending_end_ = false;
  } else if (anchor_) {
    auto it = std::find(order_.begin(), order_.end(), anchor_);
    if (it != order_.end()) {
      size_t i = static_cast<size_t>(it - order_.begin());
      // The block may be shorter at the new width, so the offset stops at its last row: offset 10
      // in a block now 4 rows high becomes 3.
      scroll_y_ = tops_[i] + std::min(anchor_offset_, std::max(0, tops_[i + 1] - tops_[i] - 1));
    }
  }
  anchor_ = nullptr;
  // Cleared before the call, because scroll_to_widget() stores the request again if the width is
  // still 0.
  if (Widget* w = std::exchange(pending_widget_, nullptr)) {
    scroll_y_ = std::clamp(scroll_y_, 0, max_y);
    scroll_to_widget(w);
    max_y = std::max(0, tops_.back() - view_h_);
  }
  scroll_y_ = std::clamp(scroll_y_, 0, max_y);
  if (order_.empty()) return;
  // First block whose bottom is below the top of the view.
  auto first = std::upper_bound(tops_.begin(), tops_.end() - 1, scroll_y_) - tops_.begin();
  size_t i = first > 0 ? static_cast<size_t>(first - 1) : 0;
  for (; i < order_.size(); ++i) {
    int top = tops_[i] - scroll_y_;
    if (top >= content.h) break;
    Widget* w = order_[i];
    int x = content.x + w->box.margin.left;
    int width = w->outer_width_for(content.w);
    int h = tops_[i + 1] - tops_[i] - w->box.margin.vertical();
    w->render(canvas, Rect{x, content.y + top + w->box.margin.top, width, h}, ts);
  }
}

}  // namespace zelkor::tui
