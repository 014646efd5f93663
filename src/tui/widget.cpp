/*
 * Implements the widget tree: parents own their children, changes travel up it as cache
 * invalidation, and painting travels down it as rectangles. A change ends in refresh(), which
 * drops the cached heights along the parent chain when layout is affected and asks the application
 * for a frame. In painting, render() draws the background and border, clips to the content area
 * and calls render_content(), which places the children through layout_children() and renders
 * those that meet the clip. Widths are settled before heights, because wrapped content makes the
 * height depend on the width. A widget also works with no application: app_ is then null, and
 * draw_alone() can still paint it.
 */
#include "tui/widget.h"

#include <algorithm>
#include <cmath>

#include "tui/app.h"
#include "core/rounding.h"

namespace zelkor::tui {

// A result of -1 means "no fixed size" and leaves the choice to the caller; FRACTION ends there
// too, since layout_children() shares out those heights. Percentages round down: 50% of 25 cells
// is 12.
int Dim::resolve(int available) const {
  switch (kind) {
    case CELLS: return static_cast<int>(value);
    case PERCENT: return available < 0 ? -1 : static_cast<int>(std::floor(available * value / 100.0));
    default: return -1;
  }
}

Widget::Widget(std::string id_) : id(std::move(id_)) {}

Widget::~Widget() = default;

void Widget::add_class(std::string_view c) { set_class(c, true); }
void Widget::remove_class(std::string_view c) { set_class(c, false); }
bool Widget::has_class(std::string_view c) const {
  return std::find(classes_.begin(), classes_.end(), c) != classes_.end();
}
void Widget::set_class(std::string_view c, bool on) {
  auto it = std::find(classes_.begin(), classes_.end(), c);
  // Leaving early when the state is already right keeps the list free of duplicates and saves a
  // layout pass.
  if (on == (it != classes_.end())) return;
  if (on)
    classes_.emplace_back(c);
  else
    classes_.erase(it);
  if (app_) app_->apply_border_rules(*this, false);
  refresh(true);
}

// An index that is negative or past the end appends. The raw pointer is taken first because
// `child` is empty once it has been moved into the list.
void Widget::mount_widget(std::unique_ptr<Widget> child, int index) {
  Widget* raw = child.get();
  raw->parent_ = this;
  if (index < 0 || index > static_cast<int>(children_.size()))
    children_.push_back(std::move(child));
  else
    children_.insert(children_.begin() + index, std::move(child));
  // Attached only once it is in the list, so on_mount() already sees its parent and siblings.
  if (app_) raw->attach(app_);
  refresh(true);
}

// app_ is set before on_mount(), so children mounted by that hook are attached at once by
// mount_widget() and the loop passes over them. The loop goes by index because a child's hook may
// add siblings and reallocate the vector.
void Widget::attach(App* app) {
  app_ = app;
  app->apply_border_rules(*this, false);
  on_mount();
  // on_mount may mount further children; they attach themselves.
  for (size_t i = 0; i < children_.size(); ++i)
    if (!children_[i]->app_) children_[i]->attach(app);
}

// Works from the leaves up, and clears app_ last so that on_unmount() can still reach the
// application. A second call does nothing.
void Widget::detach() {
  if (!app_) return;
  for (auto& c : children_) c->detach();
  on_unmount();
  app_->widget_detached(this);
  app_ = nullptr;
}

void Widget::remove() {
  if (!parent_) return;
  Widget* p = parent_;
  auto it = std::find_if(p->children_.begin(), p->children_.end(), [this](auto& c) { return c.get() == this; });
  if (it == p->children_.end()) return;
  // Ownership is taken out of the list first; erasing the entry while it still held the pointer
  // would destroy this object in the middle of its own method.
  std::unique_ptr<Widget> self = std::move(*it);
  p->children_.erase(it);
  parent_ = nullptr;
  // Kept in a local because detach() clears app_, which is still needed to hand the widget over.
  App* app = app_;
  detach();
  p->refresh(true);
  if (app)
    app->dispose(std::move(self));
  // Without an application nobody can be running this widget's handler
  // except the caller itself; release it at once.
}

void Widget::remove_children() { remove_children(0, children_.size()); }

// Removes the half-open range [from, to), with `to` cut to the child count: with three children,
// (1, 10) removes the second and third.
void Widget::remove_children(size_t from, size_t to) {
  to = std::min(to, children_.size());
  if (from >= to) return;
  // The whole range leaves children_ before any detach() runs, so an on_unmount() hook sees a list
  // without moved-from null entries.
  std::vector<std::unique_ptr<Widget>> gone;
  for (size_t i = from; i < to; ++i) gone.push_back(std::move(children_[i]));
  children_.erase(children_.begin() + from, children_.begin() + to);
  App* app = app_;
  for (auto& g : gone) {
    g->parent_ = nullptr;
    g->detach();
    if (app) app->dispose(std::move(g));
  }
  refresh(true);
}

int Widget::index_of(const Widget* child) const {
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i].get() == child) return static_cast<int>(i);
  return -1;
}

// Depth first, starting with this widget, so among duplicate ids the first in tree order wins.
Widget* Widget::find(std::string_view wanted) {
  if (id == wanted) return this;
  for (auto& c : children_)
    if (Widget* w = c->find(wanted)) return w;
  return nullptr;
}

// Null while the subtree hangs under no Screen, for instance before it is mounted.
Screen* Widget::screen() {
  Widget* w = this;
  while (w->parent_) w = w->parent_;
  return w->is_type("Screen") ? static_cast<Screen*>(w) : nullptr;
}

// A parent's height is computed from its children's, so the cache is dropped all the way to the
// root. Each level's hook receives the widget where the change began, not its direct child.
void Widget::invalidate_size() {
  for (Widget* w = this; w; w = w->parent_) {
    w->cache_w_ = -1;
    w->child_changed_size(this);
  }
}

// Pass false when only the look changes: cached heights then stay valid.
void Widget::refresh(bool layout) {
  if (layout) invalidate_size();
  if (app_) app_->request_frame();
}

void Widget::focus() {
  if (app_) app_->set_focus(this);
}

bool Widget::has_focus() const { return app_ && app_->focused() == this; }

void Widget::bind(const Key& key, std::string action, std::string label, bool show, bool in_modal) {
  std::string name = key.name();
  // A key has one binding per widget; the new one replaces the old and goes to the end of the
  // list.
  bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(), [&](auto& b) { return b.key == name; }),
                  bindings_.end());
  bindings_.push_back({std::move(name), std::move(action), std::move(label), show, in_modal});
}

void Widget::add_key_intercept(KeyIntercept fn) { intercepts_.push_back(std::move(fn)); }

// Intercepts run in the order they were added, before on_key(), and the first to return true
// consumes the key.
bool Widget::handle_key(const KeyEvent& key) {
  if (!intercepts_.empty()) {
    auto hooks = intercepts_;  // a hook may add hooks or remove the widget
    for (auto& h : hooks)
      if (h(key)) return true;
  }
  return on_key(key);
}

void Widget::define_action(std::string name, std::function<void()> fn) {
  for (auto& a : actions_)
    if (a.first == name) {
      a.second = std::move(fn);
      return;
    }
  actions_.emplace_back(std::move(name), std::move(fn));
}

bool Widget::run_action(std::string_view name) {
  for (auto& a : actions_)
    if (a.first == name) {
      auto fn = a.second;  // the action may redefine or remove this widget
      fn();
      return true;
    }
  return false;
}

// The result excludes the margins, whereas outer_height() includes them. With a parent of 80 and
// margins of 2 on each side, 76 is available: 50% gives 38, a fixed 100 is cut to 76, and an
// automatic width takes all 76.
int Widget::outer_width_for(int parent_w) const {
  int avail = std::max(0, parent_w - box.margin.horizontal());
  int w = box.width.resolve(avail);
  if (w < 0) return avail;
  return std::min(w, avail);
}

int Widget::content_height(int content_w) {
  int total = 0;
  int docked = 0;
  for (auto& c : children_) {
    if (!c->box.visible) continue;
    int h = c->outer_height(c->outer_width_for(content_w));
    (c->box.dock_bottom ? docked : total) += h;
  }
  return total + docked;
}

// `width` excludes the margins. The maximum is applied before the minimum, so the minimum wins a
// conflict: 3 content rows in a full border make 5, a maximum of 4 cuts that to 4, a minimum of 6
// raises it to 6, and vertical margins of 1 each return 8.
int Widget::outer_height(int width, int avail) {
  if (!box.visible) return 0;
  if (cache_w_ == width && cache_avail_ == avail) return cache_h_;
  const Border& b = effective_border();
  int frame_v = box.padding.vertical() + (b.has(side::TOP) ? 1 : 0) + (b.has(side::BOTTOM) ? 1 : 0);
  int frame_h = box.padding.horizontal() + (b.has(side::LEFT) ? 1 : 0) + (b.has(side::RIGHT) ? 1 : 0);
  int h = box.height.resolve(avail);
  // The frame is added only to an automatic height; a fixed or percentage height already contains
  // border and padding.
  if (h < 0) h = frame_v + content_height(std::max(0, width - frame_h));
  int mx = box.max_height.resolve(avail);
  if (mx >= 0) h = std::min(h, mx);
  h = std::max(h, box.min_height);
  cache_w_ = width;
  cache_avail_ = avail;
  cache_h_ = h + box.margin.vertical();
  return cache_h_;
}

// Expects a rectangle without margins. Sizes stop at zero when the frame is larger than the
// rectangle.
Rect Widget::content_rect(Rect r) const {
  const Border& b = effective_border();
  int l = box.padding.left + (b.has(side::LEFT) ? 1 : 0);
  int t = box.padding.top + (b.has(side::TOP) ? 1 : 0);
  int rr = box.padding.right + (b.has(side::RIGHT) ? 1 : 0);
  int bb = box.padding.bottom + (b.has(side::BOTTOM) ? 1 : 0);
  return {r.x + l, r.y + t, std::max(0, r.w - l - rr), std::max(0, r.h - t - bb)};
}

Style Widget::text_style(const Style& inherited) const {
  Style s = inherited;
  if (!box.text.fg.is_default()) s.fg = box.text.fg;
  if (!box.text.bg.is_default()) s.bg = box.text.bg;
  // Attributes accumulate, so a child can add bold but cannot switch off an inherited one; colours
  // replace the inherited ones when set.
  s.attrs |= box.text.attrs;
  return s;
}

void Widget::mark_painted(Canvas& canvas, Rect r) {
  region_ = r;
  painted_frame_ = canvas.frame;
}

void Widget::draw_border(Canvas& c, Rect r) {
  const Border& b = effective_border();
  if (b.kind == BorderKind::NONE || r.w <= 0 || r.h <= 0) return;
  Color col = b.color;
  // The override's focus colour comes first. The box's own focus colour applies only without a
  // border override, which would otherwise lose its colour on focus.
  if (has_focus()) {
    if (border_override_focus)
      col = *border_override_focus;
    else if (box.border.focus_color && !border_override)
      col = *box.border.focus_color;
  }
  const bool ascii = b.kind == BorderKind::ASCII;
  const char* H = ascii ? "-" : "\u2500";
  const char* V = ascii ? "|" : "\u2502";
  const char* TL = ascii ? "+" : "\u250c";
  const char* TR = ascii ? "+" : "\u2510";
  const char* BL = ascii ? "+" : "\u2514";
  const char* BR = ascii ? "+" : "\u2518";
  Style st;
  st.fg = col;
  int x0 = r.x, x1 = r.right() - 1, y0 = r.y, y1 = r.bottom() - 1;
  bool top = b.has(side::TOP), bottom = b.has(side::BOTTOM), left = b.has(side::LEFT), right = b.has(side::RIGHT);
  for (int y = y0; y <= y1; ++y) {
    bool is_top = top && y == y0, is_bottom = bottom && y == y1;
    if (is_top || is_bottom) {
      for (int x = x0; x <= x1; ++x) {
        const char* ch = H;
        // A corner is drawn only where two sides meet; without a left or right side the horizontal
        // line runs to the edge.
        if (x == x0 && left) ch = is_top ? TL : BL;
        if (x == x1 && right) ch = is_top ? TR : BR;
        c.text(x, y, ch, st);
      }
      continue;
    }
    if (left) c.text(x0, y, V, st);
    if (right) c.text(x1, y, V, st);
  }
}

// Returns rectangles without margins, in paint order: flowing children from the top, then docked
// ones.
std::vector<std::pair<Widget*, Rect>> Widget::layout_children(Rect content) {
  std::vector<std::pair<Widget*, Rect>> out;
  std::vector<Widget*> flow, docked;
  for (auto& c : children_)
    if (c->box.visible) (c->box.dock_bottom ? docked : flow).push_back(c.get());
  auto place_x = [&](Widget* w, int& x, int& width) {
    width = w->outer_width_for(content.w);
    int avail = content.w - w->box.margin.horizontal();
    // The slack left by a narrow child drives the alignment: 20 columns in 80 without margins
    // leave 60, so CENTER shifts by 30.
    int extra = std::max(0, avail - width);
    x = content.x + w->box.margin.left;
    if (box.align_h == Align::CENTER) x += extra / 2;
    if (box.align_h == Align::END) x += extra;
  };
  // Docked widgets take their place from the bottom first; when they need
  // more than there is, they are cut to what is left (and drawn last, over
  // the rest).
  std::vector<std::pair<Widget*, Rect>> docked_rects;
  int bottom = content.bottom();
  // Goes backwards so that the last docked child gets the bottom place; `bottom` moves up by each
  // height, margins included.
  for (auto it = docked.rbegin(); it != docked.rend(); ++it) {
    Widget* w = *it;
    int x, width;
    place_x(w, x, width);
    int h = std::min(w->outer_height(width, content.h), std::max(0, bottom - content.y));
    bottom -= h;
    docked_rects.emplace_back(w, Rect{x, bottom + w->box.margin.top, width, std::max(0, h - w->box.margin.vertical())});
  }
  int avail_h = std::max(0, bottom - content.y);
  std::vector<int> heights(flow.size(), 0);
  int used = 0;
  double fractions = 0;
  for (size_t i = 0; i < flow.size(); ++i) {
    Widget* w = flow[i];
    // Only the margins count for now; the height itself is shared out after the fixed children are
    // settled.
    if (w->box.height.kind == Dim::FRACTION) {
      fractions += w->box.height.value;
      used += w->box.margin.vertical();
      continue;
    }
    // Nothing is taller than the space it is in: a dialog larger than the
    // terminal keeps its frame and lets its flexible parts shrink.
    heights[i] = std::min(w->outer_height(w->outer_width_for(content.w), content.h), std::max(0, avail_h));
    used += heights[i];
  }
  if (used > avail_h) {
    int excess = used - avail_h;
    // Takes rows from the last shrinkable child first, down to its minimum height or its frame
    // plus one content row, whichever is larger. For heights 5, 12 and 8 in 20 rows the excess is
    // 5: a last child with a floor of 6 gives 2, and the middle one gives 3 if its floor allows.
    for (size_t k = flow.size(); k-- > 0 && excess > 0;) {
      Widget* w = flow[k];
      if (!w->box.shrink || w->box.height.kind == Dim::FRACTION) continue;
      const Border& b = w->effective_border();
      int floor_h = std::max(w->box.min_height, 1 + w->box.padding.vertical() + (b.has(side::TOP) ? 1 : 0) +
                                                     (b.has(side::BOTTOM) ? 1 : 0)) +
                    w->box.margin.vertical();
      // A child already below its floor yields a negative difference, which the clamp turns into
      // 0.
      int give = std::clamp(heights[k] - floor_h, 0, excess);
      heights[k] -= give;
      used -= give;
      excess -= give;
    }
  }
  int left_over = std::max(0, avail_h - used);
  if (fractions > 0) {
    int given = 0;
    size_t last = 0;
    for (size_t i = 0; i < flow.size(); ++i)
      if (flow[i]->box.height.kind == Dim::FRACTION) last = i;
    for (size_t i = 0; i < flow.size(); ++i) {
      Widget* w = flow[i];
      if (w->box.height.kind != Dim::FRACTION) continue;
      // The last fraction takes the remainder, so rounding loses no row: 10 rows over three equal
      // fractions become 3, 3 and 4. `given` counts shares before the bounds below, so one child's
      // bounds do not alter another's share.
      int share = i == last ? left_over - given
                            : static_cast<int>(rounding::nearest(left_over * w->box.height.value / fractions));
      given += share;
      int h = std::max(share, w->box.min_height);
      int mx = w->box.max_height.resolve(content.h);
      if (mx >= 0) h = std::min(h, mx);
      heights[i] = h + w->box.margin.vertical();
      // Margins are left out here because the first pass already counted them.
      used += h;
    }
  }
  int y = content.y;
  // Vertical alignment matters only when rows remain, which with fractions takes a maximum height
  // that holds one back.
  if (used < avail_h) {
    if (box.align_v == Align::CENTER) y += (avail_h - used) / 2;
    if (box.align_v == Align::END) y += avail_h - used;
  }
  for (size_t i = 0; i < flow.size(); ++i) {
    Widget* w = flow[i];
    int x, width;
    place_x(w, x, width);
    out.emplace_back(w, Rect{x, y + w->box.margin.top, width, heights[i] - w->box.margin.vertical()});
    y += heights[i];
  }
  // The docked rectangles were collected from the bottom up; reversing them restores child order.
  out.insert(out.end(), docked_rects.rbegin(), docked_rects.rend());
  return out;
}

void Widget::render(Canvas& canvas, Rect r, const Style& inherited) {
  // Recorded before the size check, so a widget squeezed to nothing still gets its current region
  // and frame number.
  mark_painted(canvas, r);
  if (r.w <= 0 || r.h <= 0) return;
  if (!box.background.is_default()) canvas.fill(r, box.background);
  draw_border(canvas, r);
  Rect content = content_rect(r);
  content_region_ = content;
  // The clip keeps content off the border and padding; the previous clip must be restored for the
  // siblings painted next.
  Rect old = canvas.push_clip(content);
  if (!canvas.clip().empty()) render_content(canvas, content, text_style(inherited));
  canvas.set_clip(old);
}

void Widget::render_content(Canvas& canvas, Rect content, const Style& ts) {
  for (auto& [w, rect] : layout_children(content)) {
    // Children wholly above or below the clip are not rendered, so their recorded region and frame
    // number stay those of an earlier paint.
    if (rect.bottom() <= canvas.clip().y || rect.y >= canvas.clip().bottom()) continue;
    w->render(canvas, rect, ts);
  }
}

namespace {

void append_color(std::string& out, const Color& c) { out += c.kind == Color::RGB ? c.hex() : "-"; }

// Writes foreground, background and attribute letters, with "-" for a colour that is not RGB: bold
// underlined text without RGB colours gives "[- - bu]".
std::string style_mark(const Style& s) {
  std::string m = "[";
  append_color(m, s.fg);
  m += ' ';
  append_color(m, s.bg);
  std::string a;
  if (s.attrs & attr::BOLD) a += 'b';
  if (s.attrs & attr::DIM) a += 'd';
  if (s.attrs & attr::ITALIC) a += 'i';
  if (s.attrs & attr::UNDERLINE) a += 'u';
  if (s.attrs & attr::REVERSE) a += 'r';
  if (s.attrs & attr::STRIKE) a += 's';
  if (!a.empty()) m += ' ' + a;
  m += ']';
  return m;
}

}  // namespace

// Yields one string per row, with trailing spaces cut; a blank row becomes an empty string.
std::vector<std::string> canvas_lines(const Canvas& canvas) {
  std::vector<std::string> out;
  for (int y = 0; y < canvas.height(); ++y) {
    std::string row = canvas.row_text(y);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(std::move(row));
  }
  return out;
}

// A style mark opens each row and follows at each change of style. Trailing spaces stay, since
// their style may be visible.
std::vector<std::string> canvas_styled_lines(const Canvas& canvas) {
  std::vector<std::string> out;
  for (int y = 0; y < canvas.height(); ++y) {
    std::string row;
    bool first = true;
    Style cur;
    for (int x = 0; x < canvas.width(); ++x) {
      const Cell& c = canvas.at(x, y);
      // Skipped before the style comparison, so a cell without width adds neither text nor a mark.
      if (c.width == 0) continue;
      if (first || !(c.style == cur)) {
        row += style_mark(c.style);
        cur = c.style;
        first = false;
      }
      row.append(c.grapheme());
    }
    out.push_back(std::move(row));
  }
  return out;
}

static Canvas draw_alone(Widget& w, int width, int height, const Theme* theme) {
  Canvas c(width, height);
  c.set_theme(theme);
  c.clear();
  c.frame = 1;
  // render() expects a rectangle without margins, so they are taken off here as layout_children()
  // does for a child.
  w.render(c, Rect{w.box.margin.left, w.box.margin.top, width - w.box.margin.horizontal(),
                   height - w.box.margin.vertical()},
           Style{});
  return c;
}

std::vector<std::string> render_lines(Widget& w, int width, int height, const Theme* theme) {
  return canvas_lines(draw_alone(w, width, height, theme));
}

std::vector<std::string> render_styled_lines(Widget& w, int width, int height, const Theme* theme) {
  return canvas_styled_lines(draw_alone(w, width, height, theme));
}

}  // namespace zelkor::tui
