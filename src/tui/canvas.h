#pragma once
// The cell grid a frame is drawn into. Every text that enters a cell passes
// through here, and control characters are replaced on the way in.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tui/style.h"

namespace zelkor::tui {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  bool empty() const { return w <= 0 || h <= 0; }
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  Rect intersect(const Rect& o) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

/// The text of a cluster too long for a cell (a family emoji, a flag with
/// tags), kept in a table shared by all canvases so that equal clusters get
/// equal numbers and cells still compare byte by byte.
std::string_view long_cluster(uint32_t number);
/// The number for `cluster`, added to the table when new; UINT32_MAX when
/// the table is full (then the cell keeps the cluster's first character).
uint32_t intern_long_cluster(std::string_view cluster);

/// One screen cell. A wide character occupies its cell (width 2) and the next
/// one, a continuation cell (width 0) that holds no text.
struct Cell {
  static constexpr size_t MAX_BYTES = 14;
  /// `len` of a cell whose cluster is longer than MAX_BYTES: `text` then
  /// holds its number in the long-cluster table.
  static constexpr uint8_t LONG = 255;
  char text[MAX_BYTES] = {' '};  ///< unused bytes are zero, so cells compare whole
  uint8_t len = 1;
  uint8_t width = 1;
  Style style;  ///< colours here are always resolved (RGB or DEFAULT)

  std::string_view grapheme() const {
    if (len != LONG) return {text, len};
    uint32_t n;
    std::memcpy(&n, text, sizeof n);
    return long_cluster(n);
  }
  bool operator==(const Cell& o) const { return std::memcmp(this, &o, sizeof(Cell)) == 0; }
};
// Byte-wise comparison above relies on there being no padding.
static_assert(std::has_unique_object_representations_v<Cell>);

class Canvas {
 public:
  Canvas(int width = 0, int height = 0);
  void resize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

  /// Resets every cell to a blank with the given colours.
  void clear(Color bg = {}, Color fg = {});

  const Cell& at(int x, int y) const { return cells_[static_cast<size_t>(y) * width_ + x]; }
  Cell& at(int x, int y) { return cells_[static_cast<size_t>(y) * width_ + x]; }

  /// Theme used to resolve THEME colours; the toolkit's default when unset.
  void set_theme(const Theme* t) { theme_ = t; }
  const Theme& theme() const { return theme_ ? *theme_ : default_theme(); }

  /// Drawing is limited to the clip rectangle (the whole canvas by default).
  Rect clip() const { return clip_; }
  /// Sets the clip to its intersection with `r` and returns the previous clip.
  Rect push_clip(const Rect& r);
  void set_clip(const Rect& r) { clip_ = r; }

  /// Blanks `r` with background `bg` (blended when translucent); a DEFAULT
  /// background keeps what is there.
  void fill(const Rect& r, Color bg);
  /// Changes only the background of the cells in `r`.
  void paint_bg(const Rect& r, Color bg);
  /// Moves foreground and background of `r` towards `c` (opacity from `c`):
  /// the backdrop of a modal screen.
  void tint(const Rect& r, Color c);
  /// For a terminal that shows no colour: what colour alone marked is marked
  /// by attributes instead. A background that stands out from the theme's
  /// (a selected row, a badge, a highlight) becomes reverse video; text whose
  /// colour is close to the background (muted text) becomes dim.
  void mark_without_colour();

  /// Writes `text` from (x, y) on one row, stopping before `max_x` (exclusive)
  /// and at the clip. Line feeds and control characters are drawn as visible
  /// symbols, tabs as one blank. Returns the column after the last cell written
  /// (or that would have been written when clipped).
  int text(int x, int y, std::string_view text, const Style& style, int max_x = 1 << 30);

  /// Resolves a style against the theme and the cell beneath: a DEFAULT
  /// background keeps the cell's, a translucent one is blended onto it; a
  /// DEFAULT foreground becomes the theme's foreground.
  Style resolve(const Style& s, const Cell& beneath) const;

  /// Writes one cluster (already known to be printable) of the given width.
  void put(int x, int y, std::string_view grapheme, int width, const Style& resolved);

  /// Number of the frame being drawn; widgets record it to say they were drawn.
  uint64_t frame = 0;

  /// Keep the terminal's own colours where a style has none (text printed
  /// to the normal screen, whose background the program does not know);
  /// otherwise a DEFAULT foreground becomes the theme's.
  bool terminal_colors = false;

  /// Where the terminal's cursor should stand after the frame: the caret of
  /// the focused text field (input methods draw their composition there);
  /// x < 0 when no field has the focus. clear() resets it.
  struct Caret {
    int x = -1, y = -1;
    friend bool operator==(const Caret&, const Caret&) = default;
  } caret;

  /// Plain text of one row, continuation cells skipped, trailing blanks kept.
  std::string row_text(int y) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<Cell> cells_;
  Rect clip_;
  const Theme* theme_ = nullptr;
};

}  // namespace zelkor::tui
