/*
 * Draws styled text and colour areas into a grid of cells that can be compared byte by byte. A
 * string is split into clusters, its style is resolved against the cell beneath, and each cluster
 * is stored so that no wide character is left with only one half. Theme colours are resolved at
 * the moment of drawing, so the theme and the terminal-colour flag must be set before it. Drawing
 * calls keep to the clip, while the low-level cluster write checks only the canvas bounds.
 * Clusters too long for a cell go into one mutex-guarded table shared by all canvases.
 */
#include "tui/canvas.h"

#include <cmath>
#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "tui/unicode.h"

namespace zelkor::tui {

namespace {

struct ClusterTable {
  std::mutex mu;
  std::deque<std::string> texts;  // a deque keeps the views handed out valid
  // The keys are views into `texts`, so an entry of `texts` must not be changed or removed while
  // its key is here.
  std::unordered_map<std::string_view, uint32_t> numbers;
};

ClusterTable& cluster_table() {
  static ClusterTable t;
  return t;
}

// Distinct long clusters are rare (emoji sequences); the cap only guards
// against a text made to fill memory with them.
constexpr size_t MAX_LONG_CLUSTERS = 65536;

}  // namespace

// The view stays usable after the lock is released because the table only grows. An unknown number
// gives a blank.
std::string_view long_cluster(uint32_t number) {
  ClusterTable& t = cluster_table();
  std::lock_guard lock(t.mu);
  return number < t.texts.size() ? std::string_view(t.texts[number]) : std::string_view(" ");
}

// Lookup and insertion happen under one lock, so two threads adding the same cluster get the same
// number.
uint32_t intern_long_cluster(std::string_view cluster) {
  ClusterTable& t = cluster_table();
  std::lock_guard lock(t.mu);
  if (auto it = t.numbers.find(cluster); it != t.numbers.end()) return it->second;
  if (t.texts.size() >= MAX_LONG_CLUSTERS) return UINT32_MAX;
  t.texts.emplace_back(cluster);
  auto n = static_cast<uint32_t>(t.texts.size() - 1);
  // The key must view the stored copy, not `cluster`, whose bytes belong to the caller.
  t.numbers.emplace(t.texts.back(), n);
  return n;
}

Rect Rect::intersect(const Rect& o) const {
  int nx = std::max(x, o.x), ny = std::max(y, o.y);
  int nr = std::min(right(), o.right()), nb = std::min(bottom(), o.bottom());
  // Rectangles that do not meet give size 0 rather than a negative one: columns 0..4 and 8..11
  // give nx = 8, nr = 5, so the width is 0.
  return {nx, ny, std::max(0, nr - nx), std::max(0, nb - ny)};
}

Canvas::Canvas(int w, int h) { resize(w, h); }

// A change of size discards the contents; the same size keeps them. The clip is reset in both
// cases.
void Canvas::resize(int w, int h) {
  w = std::max(0, w);
  h = std::max(0, h);
  if (w != width_ || h != height_ || cells_.size() != static_cast<size_t>(w) * h) {
    width_ = w;
    height_ = h;
    cells_.assign(static_cast<size_t>(width_) * height_, Cell{});
  }
  clip_ = {0, 0, width_, height_};
}

void Canvas::clear(Color bg, Color fg) {
  Cell blank;
  blank.style.bg = theme().resolve(bg);
  blank.style.bg.alpha = 255;
  blank.style.fg = theme().resolve(fg);
  blank.style.fg.alpha = 255;
  // Doubling copies: much faster than assigning the 29-byte cell one by one.
  if (!cells_.empty()) {
    cells_[0] = blank;
    size_t filled = 1, n = cells_.size();
    while (filled < n) {
      size_t k = std::min(filled, n - filled);
      // Source and target cannot overlap, as k is at most `filled`. For 1920 cells the filled part
      // grows 1, 2, 4 up to 1024, and the last copy takes the remaining 896.
      std::memcpy(static_cast<void*>(cells_.data() + filled), cells_.data(), k * sizeof(Cell));
      filled += k;
    }
  }
  clip_ = {0, 0, width_, height_};
  caret = {};
}

Rect Canvas::push_clip(const Rect& r) {
  Rect old = clip_;
  clip_ = clip_.intersect(r);
  return old;
}

// The background is settled first because a translucent foreground is blended onto the result.
Style Canvas::resolve(const Style& s, const Cell& beneath) const {
  Style out = s;
  Color bg = theme().resolve(s.bg);
  if (bg.kind == Color::DEFAULT) {
    out.bg = beneath.style.bg;
  } else if (bg.alpha < 255) {
    out.bg = blend(beneath.style.bg.kind == Color::RGB ? beneath.style.bg : theme().get(ThemeSlot::BACKGROUND), bg,
                   bg.alpha / 255.0);
  } else {
    out.bg = bg;
  }
  Color fgc = theme().resolve(s.fg);
  if (fgc.kind == Color::DEFAULT) {
    if (terminal_colors) {
      out.fg = Color{};
      out.bg.alpha = 255;
      // The slot means nothing once a colour is resolved; one fixed value keeps cells that look
      // alike equal in the byte comparison.
      out.fg.slot = out.bg.slot = ThemeSlot::FOREGROUND;
      return out;
    }
    fgc = theme().get(ThemeSlot::FOREGROUND);
  }
  if (fgc.alpha < 255) fgc = blend(out.bg, fgc, fgc.alpha / 255.0);
  out.fg = fgc;
  out.fg.alpha = 255;
  out.bg.alpha = 255;
  out.fg.slot = out.bg.slot = ThemeSlot::FOREGROUND;
  return out;
}

void Canvas::fill(const Rect& r, Color bg) {
  Rect a = r.intersect(clip_);
  Color c = theme().resolve(bg);
  if (c.kind == Color::RGB && c.alpha == 255 && !a.empty()) {
    // Opaque: the same blank in every cell; only wide characters cut by the
    // edges need care.
    Cell blank;
    blank.style.bg = c;
    blank.style.fg = theme().get(ThemeSlot::FOREGROUND);
    for (int y = a.y; y < a.bottom(); ++y) {
      // Goes through put() so that the leading half just left of the rectangle becomes a blank;
      // std::fill alone would leave it without its second cell.
      if (at(a.x, y).width == 0 && a.x > 0) put(a.x, y, " ", 1, blank.style);
      // The cell right of the edge lies outside the rectangle, so it is blanked in its own style.
      if (a.right() < width_ && at(a.right(), y).width == 0) put(a.right(), y, " ", 1, at(a.right(), y).style);
      Cell* row = &at(a.x, y);
      std::fill(row, row + a.w, blank);
    }
    return;
  }
  for (int y = a.y; y < a.bottom(); ++y)
    for (int x = a.x; x < a.right(); ++x) {
      Cell& cell = at(x, y);
      Style st = cell.style;
      if (c.kind != Color::DEFAULT) {
        Style s;
        s.bg = c;
        s.fg = cell.style.fg;
        st.bg = resolve(s, cell).bg;
      }
      // Attributes such as reverse video would still show on a blank.
      st.attrs = 0;
      // A wide character cut by the rectangle's edge leaves a blank behind.
      put(x, y, " ", 1, st);
    }
}

void Canvas::paint_bg(const Rect& r, Color bg) {
  Rect a = r.intersect(clip_);
  Color c = theme().resolve(bg);
  if (c.kind == Color::DEFAULT) return;
  for (int y = a.y; y < a.bottom(); ++y)
    for (int x = a.x; x < a.right(); ++x) {
      Cell& cell = at(x, y);
      Style s;
      s.bg = c;
      cell.style.bg = resolve(s, cell).bg;
    }
}

namespace {
// The weights add up to 1, so the result runs from 0 (black) to 1 (white).
double luma(Color c) { return (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255.0; }
}  // namespace

void Canvas::mark_without_colour() {
  const Color base = theme().get(ThemeSlot::BACKGROUND);
  if (base.kind != Color::RGB) return;
  const double base_luma = luma(base);
  // Panels and blocks sit a few shades off the background and stay plain;
  // selections, badges and highlights are far from it.
  constexpr double STANDS_OUT = 0.2, MUTED = 0.55;
  for (auto& cell : cells_) {
    Style& s = cell.style;
    // On a black background, a grey of 80 has luma 0.31 and is reversed, while 40 has 0.16 and
    // stays plain. Only cells not reversed are tested for dim text: grey 128 (0.50) is dimmed,
    // grey 200 (0.78) is not.
    if (s.bg.kind == Color::RGB && std::abs(luma(s.bg) - base_luma) > STANDS_OUT) s.attrs |= attr::REVERSE;
    else if (s.fg.kind == Color::RGB && std::abs(luma(s.fg) - base_luma) < MUTED) s.attrs |= attr::DIM;
  }
}

void Canvas::tint(const Rect& r, Color c) {
  Rect a = r.intersect(clip_);
  Color t = theme().resolve(c);
  if (t.kind != Color::RGB) return;
  double w = t.alpha / 255.0;
  for (int y = a.y; y < a.bottom(); ++y)
    for (int x = a.x; x < a.right(); ++x) {
      Cell& cell = at(x, y);
      // Blending needs RGB on both sides, so the theme's colour stands in for a DEFAULT one.
      Color bgc = cell.style.bg.kind == Color::RGB ? cell.style.bg : theme().get(ThemeSlot::BACKGROUND);
      Color fgc = cell.style.fg.kind == Color::RGB ? cell.style.fg : theme().get(ThemeSlot::FOREGROUND);
      cell.style.bg = blend(bgc, t, w);
      cell.style.fg = blend(fgc, t, w);
    }
}

// `st` must already be resolved, since it is stored as given.
void Canvas::put(int x, int y, std::string_view g, int w, const Style& st) {
  if (y < 0 || y >= height_ || x < 0 || x >= width_) return;
  // Overwriting half of a wide character blanks its other half.
  Cell& c = at(x, y);
  if (c.width == 0 && x > 0) {
    Cell& lead = at(x - 1, y);
    std::memset(lead.text, 0, Cell::MAX_BYTES);
    lead.text[0] = ' ';
    lead.len = 1;
    lead.width = 1;
  }
  auto clear_follow = [&](int fx) {
    if (fx < width_ && at(fx, y).width == 0) {
      Cell& f = at(fx, y);
      std::memset(f.text, 0, Cell::MAX_BYTES);
      f.text[0] = ' ';
      f.len = 1;
      f.width = 1;
    }
  };
  // A wide character in the last column has no room for its second cell and becomes one blank.
  if (w == 2 && x + 1 >= width_) {
    g = " ";
    w = 1;
  }
  if (c.width == 2) clear_follow(x + 1);
  // Zeroing first keeps the unused bytes equal between cells with the same text.
  std::memset(c.text, 0, Cell::MAX_BYTES);
  // UINT32_MAX covers both a cluster that fits and a full table, which is why the size is tested
  // again below.
  uint32_t number = g.size() > Cell::MAX_BYTES ? intern_long_cluster(g) : UINT32_MAX;
  if (number != UINT32_MAX) {
    std::memcpy(c.text, &number, sizeof number);
    c.len = Cell::LONG;
  } else {
    if (g.size() > Cell::MAX_BYTES) {
      // The table is full: the cluster keeps its first character.
      uint32_t cp;
      size_t n = decode_utf8(g, 0, &cp);
      g = g.substr(0, n ? n : 1);
    }
    std::memcpy(c.text, g.data(), g.size());
    c.len = static_cast<uint8_t>(g.size());
  }
  c.width = static_cast<uint8_t>(w);
  c.style = st;
  if (w == 2) {
    Cell& f = at(x + 1, y);
    // The second half may land on the start of another wide character: writing at 3 over one at 4
    // and 5 leaves 5 to be blanked.
    if (f.width == 2) clear_follow(x + 2);
    std::memset(f.text, 0, Cell::MAX_BYTES);
    f.len = 0;
    f.width = 0;
    f.style = st;
  }
}

int Canvas::text(int x, int y, std::string_view s, const Style& style, int max_x) {
  if (y < clip_.y || y >= clip_.bottom()) {
    // Still report where the text would end.
    return std::min(max_x, x + display_width(s));
  }
  // `max_x` ends the text, whereas the clip only hides it: 15 narrow characters from column 0 with
  // the clip ending at 10 draw 10 cells and return 15.
  int limit = std::min(max_x, clip_.right());
  int cx = x;
  bool same_bg = true;
  Color last_under;
  Style resolved;
  bool have = false;
  for (size_t i = 0; i < s.size() && cx < max_x;) {
    Grapheme g = next_grapheme(s, i);
    std::string_view piece = s.substr(i, g.bytes);
    i += g.bytes;
    if (g.width == 0) continue;  // shows as nothing: no cell
    if (cx + g.width > max_x) break;
    if (cx + g.width <= clip_.x || cx >= limit) {
      cx += g.width;
      continue;
    }
    if (cx < clip_.x || cx + g.width > limit) {
      // A wide character cut by the clip edge: draw the visible half blank.
      Cell& under = at(std::max(cx, clip_.x), y);
      put(std::max(cx, clip_.x), y, " ", 1, resolve(style, under));
      cx += g.width;
      continue;
    }
    Cell& under = at(cx, y);
    // The resolved style depends on the background beneath only when the
    // style's own background is not opaque; resolve again only then.
    if (!have || (!same_bg && !(under.style.bg == last_under))) {
      resolved = resolve(style, under);
      have = true;
      // Copied before put() overwrites the cell that `under` refers to.
      last_under = under.style.bg;
      same_bg = style.bg.kind != Color::DEFAULT && style.bg.alpha == 255 && theme().resolve(style.bg).alpha == 255;
    }
    unsigned char b0 = static_cast<unsigned char>(piece[0]);
    uint32_t first_cp = 0;
    if (b0 < 0x20 || b0 == 0x7F || (b0 == 0xC2 && piece.size() == 2 && static_cast<unsigned char>(piece[1]) < 0xA0) ||
        (g.bytes == 1 && b0 >= 0x80) ||
        // Bidirectional controls (U+202A..U+202E, U+2066..U+2069) are shown.
        (b0 == 0xE2 && decode_utf8(piece, 0, &first_cp) == 3 && control_replacement(first_cp))) {
      uint32_t cp = 0;
      std::string rep;
      // Tested first so that a tab becomes a blank and not a symbol.
      if (b0 == '\t') {
        rep = " ";
      } else if (decode_utf8(piece, 0, &cp) == 0) {
        append_utf8(rep, 0xFFFD);
      } else if (uint32_t r = control_replacement(cp)) {
        append_utf8(rep, r);
      } else if (cp == '\n') {
        append_utf8(rep, 0x240A);
      } else {
        rep = std::string(piece);
      }
      put(cx, y, rep, 1, resolved);
    } else {
      put(cx, y, piece, g.width, resolved);
    }
    cx += g.width;
  }
  return cx;
}

std::string Canvas::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) {
    const Cell& c = at(x, y);
    if (c.width == 0) continue;
    out.append(c.grapheme());
  }
  return out;
}

}  // namespace zelkor::tui
