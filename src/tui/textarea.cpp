#include "tui/textarea.h"

#include <algorithm>

#include "tui/text.h"
#include "tui/unicode.h"

namespace zelkor::tui {
namespace {

size_t byte_of_column(std::string_view s, int column) {
  size_t i = 0;
  for (int c = 0; c < column && i < s.size(); ++c) {
    uint32_t cp;
    size_t n = decode_utf8(s, i, &cp);
    i += n ? n : 1;
  }
  return i;
}

int column_of_byte(std::string_view s, size_t byte) {
  int c = 0;
  for (size_t i = 0; i < byte && i < s.size(); ++c) {
    uint32_t cp;
    size_t n = decode_utf8(s, i, &cp);
    i += n ? n : 1;
  }
  return c;
}

/// Byte in s[start, end) whose display column is closest to, not past, x.
size_t byte_at_x(std::string_view s, size_t start, size_t end, int x) {
  int w = 0;
  size_t i = start;
  while (i < end) {
    Grapheme g = next_grapheme(s, i);
    if (w + g.width > x) break;
    w += g.width;
    i += g.bytes;
  }
  return i;
}

bool is_word_byte(char c) { return c != ' ' && c != '\t'; }

// Text as it may stand in an editor: controls made visible, line ends "\n".
std::string clean(std::string_view t) {
  std::string s;
  s.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      s += '\n';
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      s += t[i];
    }
  }
  return sanitize(s);
}

}  // namespace

TextArea::TextArea(std::string id) : Widget(std::move(id)) {
  can_focus = true;
  box.shrink = true;
}

std::string TextArea::text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

void TextArea::set_text(std::string_view t) {
  lines_.clear();
  std::string s = clean(t);
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines_.push_back(s.substr(start));
      break;
    }
    lines_.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  row_ = static_cast<int>(lines_.size()) - 1;
  byte_ = lines_.back().size();
  preferred_x_ = -1;
  changed();
}

void TextArea::insert(std::string_view t) {
  std::string s = clean(t);
  std::string& cur = lines_[static_cast<size_t>(row_)];
  std::string tail = cur.substr(byte_);
  cur.erase(byte_);
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string& line = lines_[static_cast<size_t>(row_)];
    if (nl == std::string::npos) {
      line += s.substr(start);
      byte_ = line.size();
      line += tail;
      break;
    }
    line += s.substr(start, nl - start);
    lines_.insert(lines_.begin() + row_ + 1, std::string());
    ++row_;
    start = nl + 1;
  }
  preferred_x_ = -1;
  changed();
}

Location TextArea::cursor() const { return {row_, column_of_byte(lines_[static_cast<size_t>(row_)], byte_)}; }

void TextArea::set_cursor(Location where) {
  row_ = std::clamp(where.row, 0, line_count() - 1);
  const std::string& l = lines_[static_cast<size_t>(row_)];
  byte_ = byte_of_column(l, std::max(0, where.column));
  // Never inside a cluster.
  if (byte_ < l.size() && byte_ != prev_grapheme_start(l, next_grapheme_end(l, byte_)))
    byte_ = prev_grapheme_start(l, byte_);
  preferred_x_ = -1;
  refresh();
}

void TextArea::changed() {
  seg_w_ = -1;
  refresh(true);
  if (on_change) {
    auto cb = on_change;
    cb();
  }
}

const std::vector<TextArea::Segment>& TextArea::segments(int width) {
  if (width == seg_w_) return segs_;
  segs_.clear();
  // One column is kept free for the cursor at the end of a full row.
  int wrap_w = std::max(1, width - 1);
  for (size_t r = 0; r < lines_.size(); ++r) {
    const std::string& l = lines_[r];
    auto ranges = wrap_text(l, wrap_w, true);
    for (size_t k = 0; k < ranges.size(); ++k) {
      // Blanks dropped at a break stay with the row before it.
      uint32_t end = k + 1 < ranges.size() ? ranges[k + 1].start : static_cast<uint32_t>(l.size());
      segs_.push_back({static_cast<int>(r), ranges[k].start, end});
    }
    if (ranges.empty()) segs_.push_back({static_cast<int>(r), 0, 0});
  }
  seg_w_ = width;
  return segs_;
}

size_t TextArea::cursor_segment(int width, int* x) {
  const auto& segs = segments(width);
  size_t found = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].row != row_) continue;
    found = i;
    bool last_of_row = i + 1 >= segs.size() || segs[i + 1].row != row_;
    if (byte_ < segs[i].end || last_of_row) break;
  }
  const auto& s = segs[found];
  const std::string& l = lines_[static_cast<size_t>(row_)];
  if (x) x[0] = display_width(std::string_view(l).substr(s.start, byte_ - std::min<size_t>(byte_, s.start)));
  return found;
}

void TextArea::move_vertical(int delta) {
  int x = 0;
  size_t idx = cursor_segment(last_w_, &x);
  if (preferred_x_ < 0) preferred_x_ = x;
  long target = static_cast<long>(idx) + delta;
  const auto& segs = segments(last_w_);
  if (target < 0 || target >= static_cast<long>(segs.size())) return;
  const Segment& s = segs[static_cast<size_t>(target)];
  row_ = s.row;
  const std::string& l = lines_[static_cast<size_t>(row_)];
  bool last_of_row = static_cast<size_t>(target) + 1 >= segs.size() || segs[static_cast<size_t>(target) + 1].row != row_;
  size_t b = byte_at_x(l, s.start, s.end, preferred_x_);
  // Stay on this visual row: the end of a wrapped row is the next row's start.
  if (!last_of_row && b >= s.end && s.end > s.start) b = prev_grapheme_start(l, s.end);
  byte_ = b;
  refresh();
}

void TextArea::delete_back() {
  if (byte_ > 0) {
    std::string& l = lines_[static_cast<size_t>(row_)];
    size_t p = prev_grapheme_start(l, byte_);
    l.erase(p, byte_ - p);
    byte_ = p;
  } else if (row_ > 0) {
    std::string tail = std::move(lines_[static_cast<size_t>(row_)]);
    lines_.erase(lines_.begin() + row_);
    --row_;
    byte_ = lines_[static_cast<size_t>(row_)].size();
    lines_[static_cast<size_t>(row_)] += tail;
  } else {
    return;
  }
  preferred_x_ = -1;
  changed();
}

void TextArea::delete_forward() {
  std::string& l = lines_[static_cast<size_t>(row_)];
  if (byte_ < l.size()) {
    l.erase(byte_, next_grapheme_end(l, byte_) - byte_);
  } else if (row_ + 1 < line_count()) {
    l += lines_[static_cast<size_t>(row_) + 1];
    lines_.erase(lines_.begin() + row_ + 1);
  } else {
    return;
  }
  changed();
}

bool TextArea::on_key(const KeyEvent& k) {
  std::string t = k.text();
  if (!t.empty()) {
    insert(t);
    return true;
  }
  std::string n = k.name();
  std::string& l = lines_[static_cast<size_t>(row_)];
  if (n == "enter" || n == "ctrl+j" || n == "shift+enter") {
    insert("\n");
  } else if (n == "backspace" || n == "ctrl+backspace" || n == "shift+backspace") {
    delete_back();
  } else if (n == "delete") {
    delete_forward();
  } else if (n == "tab") {
    return false;  // focus moves on; a tab is pasted, not typed
  } else if (n == "left") {
    if (byte_ > 0)
      byte_ = prev_grapheme_start(l, byte_);
    else if (row_ > 0)
      byte_ = lines_[static_cast<size_t>(--row_)].size();
    preferred_x_ = -1;
  } else if (n == "right") {
    if (byte_ < l.size())
      byte_ = next_grapheme_end(l, byte_);
    else if (row_ + 1 < line_count()) {
      ++row_;
      byte_ = 0;
    }
    preferred_x_ = -1;
  } else if (n == "ctrl+left" || n == "alt+b") {
    while (byte_ > 0 && !is_word_byte(l[byte_ - 1])) --byte_;
    while (byte_ > 0 && is_word_byte(l[byte_ - 1])) byte_ = prev_grapheme_start(l, byte_);
    preferred_x_ = -1;
  } else if (n == "ctrl+right" || n == "alt+f") {
    while (byte_ < l.size() && !is_word_byte(l[byte_])) ++byte_;
    while (byte_ < l.size() && is_word_byte(l[byte_])) byte_ = next_grapheme_end(l, byte_);
    preferred_x_ = -1;
  } else if (n == "up") {
    move_vertical(-1);
  } else if (n == "down") {
    move_vertical(1);
  } else if (n == "home" || n == "ctrl+a") {
    byte_ = 0;
    preferred_x_ = -1;
  } else if (n == "end" || n == "ctrl+e") {
    byte_ = l.size();
    preferred_x_ = -1;
  } else if (n == "ctrl+home") {
    row_ = 0;
    byte_ = 0;
  } else if (n == "ctrl+end") {
    row_ = line_count() - 1;
    byte_ = lines_.back().size();
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    size_t p = byte_;
    while (p > 0 && !is_word_byte(l[p - 1])) --p;
    while (p > 0 && is_word_byte(l[p - 1])) p = prev_grapheme_start(l, p);
    if (p == byte_) {
      delete_back();
      return true;
    }
    l.erase(p, byte_ - p);
    byte_ = p;
    changed();
  } else if (n == "ctrl+k") {
    if (byte_ < l.size()) {
      l.erase(byte_);
      changed();
    } else {
      delete_forward();
    }
  } else {
    return false;
  }
  refresh();
  return true;
}

bool TextArea::on_paste(const std::string& t) {
  insert(t);
  return true;
}

bool TextArea::on_mouse(const MouseEvent& m) {
  if (m.kind != MouseEvent::PRESS || m.button != 0) return false;
  focus();
  Rect c = content_region();
  const auto& segs = segments(std::max(1, c.w));
  long vi = scroll_ + (m.y - c.y);
  if (vi < 0 || segs.empty()) return true;
  if (vi >= static_cast<long>(segs.size())) vi = static_cast<long>(segs.size()) - 1;
  const Segment& s = segs[static_cast<size_t>(vi)];
  row_ = s.row;
  byte_ = byte_at_x(lines_[static_cast<size_t>(row_)], s.start, s.end, std::max(0, m.x - c.x));
  preferred_x_ = -1;
  refresh();
  return true;
}

int TextArea::content_height(int w) {
  int rows = static_cast<int>(segments(std::max(1, w)).size());
  return std::clamp(rows, min_rows, std::max(min_rows, max_rows));
}

void TextArea::render_content(Canvas& canvas, Rect c, const Style& ts) {
  if (c.w <= 0 || c.h <= 0) return;
  last_w_ = c.w;
  const auto& segs = segments(c.w);
  int cx = 0;
  int cseg = static_cast<int>(cursor_segment(c.w, &cx));
  int total = static_cast<int>(segs.size());
  if (cseg < scroll_) scroll_ = cseg;
  if (cseg >= scroll_ + c.h) scroll_ = cseg - c.h + 1;
  scroll_ = std::clamp(scroll_, 0, std::max(0, total - c.h));
  bool empty = lines_.size() == 1 && lines_[0].empty();
  if (empty && !placeholder.empty()) {
    Style ph = ts;
    ph.fg = Color::theme(ThemeSlot::TEXT_MUTED);
    canvas.text(c.x, c.y, placeholder, ph, c.right());
  } else {
    for (int vy = 0; vy < c.h && scroll_ + vy < total; ++vy) {
      const Segment& s = segs[static_cast<size_t>(scroll_ + vy)];
      const std::string& l = lines_[static_cast<size_t>(s.row)];
      canvas.text(c.x, c.y + vy, std::string_view(l).substr(s.start, s.end - s.start), ts, c.right());
    }
  }
  if (has_focus()) {
    int x = c.x + std::min(cx, c.w - 1), y = c.y + (cseg - scroll_);
    Rect clip = canvas.clip();
    if (clip.contains(x, y)) {
      Cell& cell = canvas.at(x, y);
      if (cell.width == 0 && x > 0) --x;
      canvas.at(x, y).style.attrs ^= attr::REVERSE;
    }
  }
}

// ---- Input ----

Input::Input(std::string id) : Widget(std::move(id)) {
  can_focus = true;
  box.border = Border::solid(Color::theme(ThemeSlot::BORDER));
  box.border.focus_color = Color::theme(ThemeSlot::PRIMARY);
  box.padding = Edges::vh(0, 1);
}

void Input::set_value(std::string_view v) {
  std::string s = sanitize(v);
  for (char& ch : s)
    if (ch == '\n' || ch == '\t') ch = ' ';
  value_ = std::move(s);
  byte_ = value_.size();
  changed();
}

int Input::cursor() const { return column_of_byte(value_, byte_); }

void Input::set_cursor(int cp) {
  byte_ = byte_of_column(value_, std::max(0, cp));
  refresh();
}

void Input::changed() {
  refresh();
  if (on_change) {
    auto cb = on_change;
    cb(value_);
  }
}

void Input::insert(std::string_view t) {
  std::string s = sanitize(t);
  for (char& ch : s)
    if (ch == '\n' || ch == '\t') ch = ' ';
  value_.insert(byte_, s);
  byte_ += s.size();
  changed();
}

bool Input::on_key(const KeyEvent& k) {
  std::string t = k.text();
  if (!t.empty()) {
    insert(t);
    return true;
  }
  std::string n = k.name();
  if (n == "enter") {
    if (!on_submit) return false;
    auto cb = on_submit;
    std::string v = value_;
    cb(v);
  } else if (n == "backspace" || n == "ctrl+backspace") {
    if (byte_ == 0) return true;
    size_t p = prev_grapheme_start(value_, byte_);
    value_.erase(p, byte_ - p);
    byte_ = p;
    changed();
  } else if (n == "delete") {
    if (byte_ >= value_.size()) return true;
    value_.erase(byte_, next_grapheme_end(value_, byte_) - byte_);
    changed();
  } else if (n == "left") {
    byte_ = prev_grapheme_start(value_, byte_);
  } else if (n == "right") {
    byte_ = next_grapheme_end(value_, byte_);
  } else if (n == "home" || n == "ctrl+a") {
    byte_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    byte_ = value_.size();
  } else if (n == "ctrl+w") {
    size_t p = byte_;
    while (p > 0 && value_[p - 1] == ' ') --p;
    while (p > 0 && value_[p - 1] != ' ') p = prev_grapheme_start(value_, p);
    value_.erase(p, byte_ - p);
    byte_ = p;
    changed();
  } else if (n == "ctrl+k") {
    value_.erase(byte_);
    changed();
  } else {
    return false;
  }
  refresh();
  return true;
}

bool Input::on_paste(const std::string& t) {
  insert(t);
  return true;
}

void Input::render_content(Canvas& canvas, Rect c, const Style& ts) {
  if (c.w <= 0 || c.h <= 0) return;
  std::string shown;
  size_t cursor_b = byte_;
  if (password) {
    int n = column_of_byte(value_, value_.size());
    for (int i = 0; i < n; ++i) shown += mask_char;
    cursor_b = byte_of_column(shown, cursor());
  } else {
    shown = value_;
  }
  int cx = display_width(std::string_view(shown).substr(0, cursor_b));
  if (cx < offset_) offset_ = cx;
  if (cx >= offset_ + c.w) offset_ = cx - c.w + 1;
  if (value_.empty() && !placeholder.empty()) {
    Style ph = ts;
    ph.fg = Color::theme(ThemeSlot::TEXT_MUTED);
    canvas.text(c.x, c.y, placeholder, ph, c.right());
    offset_ = 0;
  } else {
    // Skip the columns scrolled out on the left.
    size_t start = 0;
    int w = 0;
    while (start < shown.size() && w < offset_) {
      Grapheme g = next_grapheme(shown, start);
      w += g.width;
      start += g.bytes;
    }
    canvas.text(c.x + (w - offset_), c.y, std::string_view(shown).substr(start), ts, c.right());
  }
  if (has_focus()) {
    int x = c.x + cx - offset_;
    if (canvas.clip().contains(x, c.y)) canvas.at(x, c.y).style.attrs ^= attr::REVERSE;
  }
}

}  // namespace zelkor::tui
