/*
 * Shows a scrolling window of rows over a caller's row function and keeps one of them selected.
 * Keys, wheel, clicks and select() go through move_to(), which clamps the index, scrolls and
 * reports the change. The window is top_ plus the height remembered from the last draw, so
 * scrolling is settled in render_content() until that height is known.
 */
#include "tui/list_view.h"

#include <algorithm>

#include "tui/unicode.h"

namespace zelkor::tui {
namespace {
const Key UP("up"), DOWN("down"), PAGE_UP("pageup"), PAGE_DOWN("pagedown"), HOME("home"), END("end"), ENTER("enter");
}  // namespace

ListView::ListView(std::string id) : Widget(std::move(id)) { can_focus = true; }

void ListView::set_rows(size_t count, RowFn row, size_t selected) {
  count_ = count;
  row_ = std::move(row);
  // An empty list keeps selected_ at 0; selected() hides that by returning nullopt.
  selected_ = count_ ? std::min(selected, count_ - 1) : 0;
  // keep_in_view() does nothing before the first draw, so top_ is bounded here as well.
  top_ = std::min(top_, count_ ? count_ - 1 : 0);
  keep_in_view();
  refresh(true);
}

void ListView::set_items(std::vector<std::string> labels, size_t selected) {
  items_ = std::move(labels);
  size_t n = items_.size();
  // The function holds this list's address and reads items_ when a row is drawn, so the labels
  // must be stored first.
  set_rows(n, [this](size_t i) { return Spans{{items_[i], {}}}; }, selected);
}

std::optional<size_t> ListView::selected() const {
  if (!count_) return std::nullopt;
  return selected_;
}

void ListView::select(size_t index) { move_to(index, true); }

void ListView::move_to(size_t index, bool notify) {
  if (!count_) return;
  index = std::min(index, count_ - 1);
  bool moved = index != selected_;
  selected_ = index;
  keep_in_view();
  refresh();
  if (notify && moved && on_highlight) {
    // Calls a copy, so the callback may replace on_highlight while it runs.
    auto cb = on_highlight;
    cb(selected_);
  }
}

void ListView::keep_in_view() {
  if (view_h_ <= 0) return;  // placed at the first draw
  auto h = static_cast<size_t>(view_h_);
  // With 10 rows in view and top_ 0, selecting row 15 sets top_ to 6, which makes it the last row
  // shown.
  if (selected_ < top_) top_ = selected_;
  if (selected_ >= top_ + h) top_ = selected_ - h + 1;
  // No blank rows below the last one while rows above are hidden.
  if (count_ >= h && top_ > count_ - h) top_ = count_ - h;
  if (count_ < h) top_ = 0;
}

bool ListView::on_key(const KeyEvent& k) {
  if (k.is(ENTER)) {
    // Without a row or a handler, Enter is left for others to take.
    if (!count_ || !on_select) return false;
    auto cb = on_select;
    cb(selected_);
    return true;
  }
  if (!count_) return false;
  // A page is one row less than the view, so one row stays visible as context.
  size_t page = static_cast<size_t>(std::max(1, view_h_ - 1));
  // Indexes are unsigned, so upward moves are checked before subtracting; downward ones rely on
  // the clamp in move_to(). A key at the edge still counts as handled.
  if (k.is(UP)) move_to(selected_ > 0 ? selected_ - 1 : 0, true);
  else if (k.is(DOWN)) move_to(selected_ + 1, true);
  else if (k.is(PAGE_UP)) move_to(selected_ > page ? selected_ - page : 0, true);
  else if (k.is(PAGE_DOWN)) move_to(selected_ + page, true);
  else if (k.is(HOME)) move_to(0, true);
  else if (k.is(END)) move_to(count_ - 1, true);
  else return false;
  return true;
}

bool ListView::on_mouse(const MouseEvent& m) {
  Rect c = content_region();
  if (m.kind == MouseEvent::WHEEL_UP || m.kind == MouseEvent::WHEEL_DOWN) {
    if (!count_) return true;
    move_to(m.kind == MouseEvent::WHEEL_UP ? (selected_ > 3 ? selected_ - 3 : 0) : selected_ + 3, true);
    return true;
  }
  if (m.kind != MouseEvent::PRESS || m.button != 0 || !c.contains(m.x, m.y)) return false;
  // The contains() test above guarantees that m.y - c.y is not negative.
  size_t index = top_ + static_cast<size_t>(m.y - c.y);
  if (index >= count_) return true;
  move_to(index, true);
  // Runs for a click on the row already selected too, where move_to() reports nothing.
  if (on_select) {
    auto cb = on_select;
    cb(selected_);
  }
  return true;
}

int ListView::content_height(int) {
  // An empty list still asks for one row, for empty_text.
  size_t rows = std::max<size_t>(count_, 1);
  return static_cast<int>(std::min<size_t>(rows, static_cast<size_t>(std::max(1, max_visible_rows))));
}

void ListView::render_content(Canvas& canvas, Rect c, const Style& ts) {
  if (c.w <= 0 || c.h <= 0) return;
  view_h_ = c.h;
  if (!count_) {
    Style muted = ts;
    muted.fg = Color::theme(ThemeSlot::TEXT_MUTED);
    canvas.text(c.x, c.y, ListRow::NO_MARKER + empty_text, muted, c.right());
    return;
  }
  // The height may differ from the last draw, so the window is settled again before rows are read.
  keep_in_view();
  Style sel = ts;
  sel.fg = Color::theme(ThemeSlot::PRIMARY);
  for (int y = 0; y < c.h && top_ + static_cast<size_t>(y) < count_; ++y) {
    size_t i = top_ + static_cast<size_t>(y);
    bool is_sel = i == selected_;
    Rect row{c.x, c.y + y, c.w, 1};
    if (is_sel) canvas.fill(row, Color::theme(ThemeSlot::PRIMARY, 0.15));
    const Style& base = is_sel ? sel : ts;
    int x = canvas.text(c.x, c.y + y, is_sel ? ListRow::MARKER : ListRow::NO_MARKER, base, c.right());
    Spans label = row_(i);
    // Cut with an ellipsis when too long for the row.
    int room = c.right() - x, need = 0;
    for (auto& sp : label) need += display_width(sp.text);
    if (need > room && room > 0) {
      // Leaves the last column free for the ellipsis.
      x = draw_spans(canvas, x, c.y + y, label, base, c.right() - 1);
      canvas.text(x, c.y + y, "\u2026", base, c.right());
    } else {
      draw_spans(canvas, x, c.y + y, label, base, c.right());
    }
  }
}

}  // namespace zelkor::tui
