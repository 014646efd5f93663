#include "tui/renderer.h"

#include <charconv>

namespace zelkor::tui {
namespace {

void append_int(std::string& out, int v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_color(std::string& out, const Color& c, bool background, ColorDepth depth) {
  if (c.kind != Color::RGB || depth == ColorDepth::MONO) {
    out += background ? "49" : "39";
    return;
  }
  if (depth == ColorDepth::TRUECOLOR) {
    out += background ? "48;2;" : "38;2;";
    append_int(out, c.r);
    out += ';';
    append_int(out, c.g);
    out += ';';
    append_int(out, c.b);
  } else if (depth == ColorDepth::COLOR_256) {
    out += background ? "48;5;" : "38;5;";
    append_int(out, to_ansi256(c));
  } else {
    int i = to_ansi16(c);
    int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
    append_int(out, base + (i & 7));
  }
}

void append_attrs(std::string& out, uint8_t a) {
  if (a & attr::BOLD) out += ";1";
  if (a & attr::DIM) out += ";2";
  if (a & attr::ITALIC) out += ";3";
  if (a & attr::UNDERLINE) out += ";4";
  if (a & attr::REVERSE) out += ";7";
  if (a & attr::STRIKE) out += ";9";
}

}  // namespace

std::string Renderer::sgr_params(const Style& s, ColorDepth depth) {
  std::string out = "0";
  append_attrs(out, s.attrs);
  if (s.fg.kind == Color::RGB && depth != ColorDepth::MONO) {
    out += ';';
    append_color(out, s.fg, false, depth);
  }
  if (s.bg.kind == Color::RGB && depth != ColorDepth::MONO) {
    out += ';';
    append_color(out, s.bg, true, depth);
  }
  return out;
}

void Renderer::move_to(std::string& out, int x, int y) {
  if (cur_y_ == y && cur_x_ == x) return;
  if (cur_y_ == y && cur_x_ >= 0 && x > cur_x_) {
    // Cursor forward: shorter than an absolute move.
    out += "\x1b[";
    if (x - cur_x_ > 1) append_int(out, x - cur_x_);
    out += 'C';
  } else {
    // Cursor position (1-based row;column).
    out += "\x1b[";
    append_int(out, y + 1);
    out += ';';
    append_int(out, x + 1);
    out += 'H';
  }
  cur_x_ = x;
  cur_y_ = y;
}

void Renderer::set_style(std::string& out, const Style& s, ColorDepth depth) {
  if (style_known_ && s == cur_style_) return;
  out += "\x1b[";
  if (style_known_ && (cur_style_.attrs & ~s.attrs) == 0) {
    // Only additions: name what changed.
    std::string p;
    uint8_t added = s.attrs & ~cur_style_.attrs;
    append_attrs(p, added);
    if (!(s.fg == cur_style_.fg)) {
      p += ';';
      append_color(p, s.fg, false, depth);
    }
    if (!(s.bg == cur_style_.bg)) {
      p += ';';
      append_color(p, s.bg, true, depth);
    }
    out.append(p, p.empty() ? 0 : 1, std::string::npos);
  } else {
    out += sgr_params(s, depth);
  }
  out += 'm';
  cur_style_ = s;
  style_known_ = true;
}

std::string Renderer::row_bytes(const Canvas& canvas, int y, ColorDepth depth) {
  // Lines start and end in the reset state.
  Renderer r;
  r.cur_style_ = Style{};
  r.style_known_ = true;
  std::string out;
  for (int x = 0; x < canvas.width(); ++x) {
    const Cell& c = canvas.at(x, y);
    if (c.width == 0) continue;
    r.set_style(out, c.style, depth);
    out.append(c.grapheme());
  }
  if (!(r.cur_style_ == Style{})) out += "\x1b[0m";  // reset attributes
  return out;
}

std::string Renderer::render(const Canvas& next, ColorDepth depth) {
  std::string out;
  bool full = !valid_ || shown_.width() != next.width() || shown_.height() != next.height();
  const int w = next.width(), h = next.height();
  if (full) {
    // Reset attributes, then erase the whole display.
    out += "\x1b[0m\x1b[2J";
    style_known_ = false;
    cur_x_ = cur_y_ = -1;
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Cell& c = next.at(x, y);
      if (c.width == 0) continue;
      if (!full && c == shown_.at(x, y) && (c.width < 2 || x + 1 >= w || next.at(x + 1, y) == shown_.at(x + 1, y)))
        continue;
      if (!full && cur_y_ == y && cur_x_ >= 0 && x > cur_x_ && x - cur_x_ <= 3 && style_known_) {
        // A short run of unchanged cells in the style in force is written
        // again: fewer bytes than moving over it, and the row's text stays
        // whole for whoever reads the stream.
        bool plain = true;
        for (int k = cur_x_; k < x && plain; ++k) {
          const Cell& g = next.at(k, y);
          plain = g.width == 1 && g.len <= 4 && g.style == cur_style_;
        }
        if (plain)
          for (int k = cur_x_; k < x; ++k) out.append(next.at(k, y).grapheme());
        if (plain) cur_x_ = x;
      }
      move_to(out, x, y);
      set_style(out, c.style, depth);
      out.append(c.grapheme());
      cur_x_ += c.width;
      // After the last column the terminal's cursor is in its pending-wrap
      // state; after a wide or composed character its width is the
      // terminal's guess, not ours. Either way the next write repositions.
      if (cur_x_ >= w || c.width == 2 || c.len > 4) cur_x_ = -1;
    }
  }
  shown_ = next;
  valid_ = true;
  // The cursor stays hidden (the caret is drawn in the cell) but stands at the
  // caret, where input methods place their composition.
  if (next.caret.x >= 0 && next.caret.x < w && next.caret.y >= 0 && next.caret.y < h &&
      (!out.empty() || !(next.caret == caret_))) {
    cur_x_ = cur_y_ = -1;
    move_to(out, next.caret.x, next.caret.y);
  }
  caret_ = next.caret;
  if (out.empty()) return out;
  // Begin / end synchronized update: the terminal shows the frame at once.
  return "\x1b[?2026h" + out + "\x1b[?2026l";
}

}  // namespace zelkor::tui
