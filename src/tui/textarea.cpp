#include "tui/textarea.h"

#include <algorithm>
#include <cstring>

#include "tui/line_editor.h"
#include "tui/text.h"
#include "tui/unicode.h"

namespace zelkor::tui {
namespace {

/// Byte in s[start, end) whose display column is closest to, not past, x.
size_t byte_at_x(std::string_view s, size_t start, size_t end, int x) {
  int w = 0;
  size_t i = start;
  while (i < end) {
    Grapheme g = next_grapheme(s, i);
    // A wide character is not split: for "a" followed by a two-column character, x = 2 stops at
    // byte 1, because 1 + 2 > 2.
    if (w + g.width > x) break;
    w += g.width;
    i += g.bytes;
  }
  return i;
}

// Keys named once; comparisons are of parsed values.
const Key ENTER("enter"), CTRL_J("ctrl+j"), SHIFT_ENTER("shift+enter"), ALT_ENTER("alt+enter"), TAB("tab"), UP("up"), DOWN("down"),
    CTRL_HOME("ctrl+home"), CTRL_END("ctrl+end"), BACKSPACE("backspace"), CTRL_BACKSPACE("ctrl+backspace"),
    SHIFT_BACKSPACE("shift+backspace"), DELETE_KEY("delete"), CTRL_W("ctrl+w"), ALT_BACKSPACE("alt+backspace"),
    CTRL_K("ctrl+k"), LEFT("left"), RIGHT("right");

// Text as it may stand in an editor: controls made visible, line ends "\n".
std::string clean(std::string_view t) {
  std::string s;
  s.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    // Line ends are converted before sanitize(), which would turn a lone "\r" into a visible
    // symbol instead of a break. "\r\n" gives one break, not two.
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
    // The last piece is stored even when it is empty, so lines_ never ends up without a line: ""
    // gives one empty line, "a\n" gives "a" and "". The cursor code indexes lines_ relying on
    // this.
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
  // The text behind the cursor is cut off here and put back after the last inserted piece. With
  // the cursor at byte 2 of "abcd", inserting "x\ny" gives "abx" and "ycd", with the cursor at
  // byte 1 of the second line.
  std::string tail = cur.substr(byte_);
  cur.erase(byte_);
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // Looked up again on each pass, since inserting into lines_ can move its strings and leave
    // older references dangling.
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
  // The column counts code points, so it may land on a combining mark. For "e" plus an accent,
  // column 1 is byte 1; the check below finds the cluster starting at 0 and moves the cursor
  // there.
  byte_ = byte_of_column(l, std::max(0, where.column));
  // Never inside a cluster.
  if (byte_ < l.size() && byte_ != prev_grapheme_start(l, next_grapheme_end(l, byte_)))
    byte_ = prev_grapheme_start(l, byte_);
  preferred_x_ = -1;
  refresh();
}

void TextArea::changed() { changed_row(-1); }

void TextArea::changed_row(int row) {
  edited_row_ = (row >= 0 && (edited_row_ == NO_EDIT || edited_row_ == row)) ? row : ANY_EDIT;
  seg_w_ = -1;
  refresh(true);
  if (on_change) {
    auto cb = on_change;
    cb();
  }
}

namespace {

// Row starts of one line wrapped at `wrap_w`. Blanks dropped at a break stay
// with the row before it, so a row ends where the next one starts.
std::vector<uint32_t> wrap_starts(std::string_view line, int wrap_w) {
  std::vector<uint32_t> starts;
  for (const auto& r : wrap_text(line, wrap_w, true)) starts.push_back(r.start);
  if (starts.empty()) starts.push_back(0);
  return starts;
}

// The rows of `now`, an edit of `before` (wrapped as `old`), without wrapping
// all of it: wrapping resumes one row before the first changed byte, in
// windows, until a row starts in the unchanged tail where an old row started
// (the rest is then the old rows, shifted). Each row's break depends only on
// the text from its start, so both wraps agree from there on.
std::vector<uint32_t> rewrap_starts(std::string_view before, const std::vector<uint32_t>& old, std::string_view now,
                                    int wrap_w) {
  // Compared a block at a time: a draft can be 100 KB long.
  constexpr size_t BLOCK = 64;
  const size_t shorter = std::min(before.size(), now.size());
  size_t p = 0;
  while (p + BLOCK <= shorter && std::memcmp(before.data() + p, now.data() + p, BLOCK) == 0) p += BLOCK;
  while (p < shorter && before[p] == now[p]) ++p;
  const size_t max_suffix = shorter - p;
  size_t suffix = 0;
  while (suffix + BLOCK <= max_suffix &&
         std::memcmp(before.data() + before.size() - suffix - BLOCK, now.data() + now.size() - suffix - BLOCK, BLOCK) == 0)
    suffix += BLOCK;
  while (suffix < max_suffix && before[before.size() - 1 - suffix] == now[now.size() - 1 - suffix]) ++suffix;
  const size_t tail = now.size() - suffix;  // now[tail..] == before[tail - delta..]
  const long delta = static_cast<long>(now.size()) - static_cast<long>(before.size());

  size_t k = static_cast<size_t>(std::upper_bound(old.begin(), old.end(), p) - old.begin());
  k = k >= 2 ? k - 2 : 0;  // the row before the one holding p
  std::vector<uint32_t> starts(old.begin(), old.begin() + static_cast<long>(k));
  size_t from = old.empty() ? 0 : old[k];
  // A few rows' worth, grown when the rows do not line up again within it.
  size_t window = 6 * (static_cast<size_t>(wrap_w) + 8);
  while (true) {
    size_t end = std::min(now.size(), from + window);
    bool at_end = end == now.size();
    auto ranges = wrap_text(now.substr(from, end - from), wrap_w, true);
    if (ranges.empty()) ranges.push_back({0, 0, 0});
    // A window's last two rows may change with the text after it.
    size_t keep = at_end ? ranges.size() : ranges.size() > 2 ? ranges.size() - 2 : 0;
    for (size_t i = 0; i < keep; ++i) {
      size_t st = from + ranges[i].start;
      if (st >= tail && st > from) {
        auto it = std::lower_bound(old.begin(), old.end(), static_cast<uint32_t>(static_cast<long>(st) - delta));
        if (it != old.end() && static_cast<long>(*it) == static_cast<long>(st) - delta) {
          for (; it != old.end(); ++it) starts.push_back(static_cast<uint32_t>(static_cast<long>(*it) + delta));
          return starts;
        }
      }
      starts.push_back(static_cast<uint32_t>(st));
    }
    if (at_end) return starts;
    if (keep == 0) {
      window *= 2;  // one row longer than the window: look further
    } else {
      from += ranges[keep].start;
      window *= 2;
    }
  }
}

}  // namespace

const std::vector<TextArea::Segment>& TextArea::segments(int width) {
  if (width == seg_w_) return segs_;
  // One column is kept free for the cursor at the end of a full row.
  int wrap_w = std::max(1, width - 1);
  if (wrap_w != wraps_w_) {
    wraps_.clear();
    wraps_w_ = wrap_w;
  } else if (edited_row_ >= 0 && wraps_.size() == lines_.size()) {
    // Only one line was edited since the last layout (a key typed): its rows
    // replace its old ones, the other lines are not looked at.
    const size_t r = static_cast<size_t>(edited_row_);
    LineWrap& w = wraps_[r];
    w.starts = rewrap_starts(w.text, w.starts, lines_[r], wrap_w);
    w.text = lines_[r];
    auto by_row = [](const Segment& s, int row) { return s.row < row; };
    auto first = std::lower_bound(segs_.begin(), segs_.end(), edited_row_, by_row);
    auto last = first;
    while (last != segs_.end() && last->row == edited_row_) ++last;
    std::vector<Segment> rows;
    for (size_t k = 0; k < w.starts.size(); ++k)
      rows.push_back({edited_row_, w.starts[k],
                      k + 1 < w.starts.size() ? w.starts[k + 1] : static_cast<uint32_t>(w.text.size())});
    segs_.insert(segs_.erase(first, last), rows.begin(), rows.end());
    edited_row_ = NO_EDIT;
    seg_w_ = width;
    return segs_;
  }
  edited_row_ = NO_EDIT;
  // Lines unchanged at both ends keep their rows; of the lines between, a
  // single edited line is wrapped again from its change, others whole. So a
  // key typed in a long draft costs about what its own line costs.
  const size_t n_old = wraps_.size(), n_new = lines_.size();
  size_t pre = 0, suf = 0;
  while (pre < n_old && pre < n_new && wraps_[pre].text == lines_[pre]) ++pre;
  while (suf < n_old - pre && suf < n_new - pre && wraps_[n_old - 1 - suf].text == lines_[n_new - 1 - suf]) ++suf;
  std::vector<LineWrap> mid;
  for (size_t r = pre; r < n_new - suf; ++r) {
    LineWrap w;
    w.text = lines_[r];
    if (n_old - pre - suf == 1 && n_new - pre - suf == 1)
      w.starts = rewrap_starts(wraps_[pre].text, wraps_[pre].starts, w.text, wrap_w);
    else
      w.starts = wrap_starts(w.text, wrap_w);
    mid.push_back(std::move(w));
  }
  wraps_.erase(wraps_.begin() + static_cast<long>(pre), wraps_.end() - static_cast<long>(suf));
  wraps_.insert(wraps_.begin() + static_cast<long>(pre), std::make_move_iterator(mid.begin()),
                std::make_move_iterator(mid.end()));

  segs_.clear();
  for (size_t r = 0; r < wraps_.size(); ++r) {
    const auto& st = wraps_[r].starts;
    for (size_t k = 0; k < st.size(); ++k)
      segs_.push_back({static_cast<int>(r), st[k], k + 1 < st.size() ? st[k + 1] : static_cast<uint32_t>(lines_[r].size())});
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
    // A byte on a wrap boundary belongs to the later row: 6 in [0,6), [6,11) is found in the
    // second. The end of the line, 11, lies before no segment's end, so the last segment takes it.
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
  // Set by the first of a run of vertical moves and then kept, so going from column 10 through a
  // row of 3 columns returns to column 10 on the next long row. Horizontal moves and edits reset
  // it to -1.
  if (preferred_x_ < 0) preferred_x_ = x;
  long target = static_cast<long>(idx) + delta;
  const auto& segs = segments(last_w_);
  if (target < 0 || target >= static_cast<long>(segs.size())) return;
  const Segment& s = segs[static_cast<size_t>(target)];
  row_ = s.row;
  const std::string& l = lines_[static_cast<size_t>(row_)];
  // On the last segment the cursor may stand at the end. On [0,6) of "hello world" a wanted column
  // of 9 gives byte 6, which would show on the next row, so it is moved back to 5.
  bool last_of_row = static_cast<size_t>(target) + 1 >= segs.size() || segs[static_cast<size_t>(target) + 1].row != row_;
  size_t b = byte_at_x(l, s.start, s.end, preferred_x_);
  // Stay on this visual row: the end of a wrapped row is the next row's start.
  if (!last_of_row && b >= s.end && s.end > s.start) b = prev_grapheme_start(l, s.end);
  byte_ = b;
  refresh();
}

bool TextArea::cursor_at_first_visual_row() { return cursor_segment(last_w_, nullptr) == 0; }

bool TextArea::cursor_at_last_visual_row() { return cursor_segment(last_w_, nullptr) + 1 >= segments(last_w_).size(); }

void TextArea::join_previous() {
  if (row_ == 0) return;
  std::string tail = std::move(lines_[static_cast<size_t>(row_)]);
  lines_.erase(lines_.begin() + row_);
  --row_;
  // Taken before the tail is appended, so the cursor lands on the seam.
  byte_ = lines_[static_cast<size_t>(row_)].size();
  lines_[static_cast<size_t>(row_)] += tail;
  preferred_x_ = -1;
  changed();
}

void TextArea::join_next() {
  if (row_ + 1 >= line_count()) return;
  // The text is added behind the cursor, so byte_ stays valid.
  lines_[static_cast<size_t>(row_)] += lines_[static_cast<size_t>(row_) + 1];
  lines_.erase(lines_.begin() + row_ + 1);
  changed();
}

bool TextArea::on_key(const KeyEvent& k) {
  if (k.is(ENTER) || k.is(CTRL_J) || k.is(SHIFT_ENTER) || k.is(ALT_ENTER)) {
    insert("\n");
    return true;
  }
  if (k.is(TAB)) return false;  // focus moves on; a tab is pasted, not typed
  if (k.is(UP) || k.is(DOWN)) {
    move_vertical(k.is(UP) ? -1 : 1);
    return true;
  }
  if (k.is(CTRL_HOME) || k.is(CTRL_END)) {
    row_ = k.is(CTRL_HOME) ? 0 : line_count() - 1;
    byte_ = k.is(CTRL_HOME) ? 0 : lines_.back().size();
    preferred_x_ = -1;
    refresh();
    return true;
  }
  LineEditor ed(std::move(lines_[static_cast<size_t>(row_)]), byte_);
  auto r = ed.apply(k);
  lines_[static_cast<size_t>(row_)] = std::move(ed.text);
  byte_ = ed.cursor;
  switch (r) {
    case LineEditor::Result::NOT_EDITING: return false;
    case LineEditor::Result::CHANGED: changed_row(row_); break;
    case LineEditor::Result::AT_EDGE: at_line_edge(k); break;
    case LineEditor::Result::MOVED: break;
  }
  preferred_x_ = -1;
  refresh();
  return true;
}

void TextArea::at_line_edge(const KeyEvent& k) {
  // What crosses a line break: joining lines, moving to the next or previous.
  if (k.is(BACKSPACE) || k.is(CTRL_BACKSPACE) || k.is(SHIFT_BACKSPACE) || k.is(CTRL_W) || k.is(ALT_BACKSPACE)) {
    // At the start of a line the word-deleting keys remove only the break, not a word of the line
    // above.
    join_previous();
  } else if (k.is(DELETE_KEY) || k.is(CTRL_K)) {
    join_next();
  } else if (k.is(LEFT) && row_ > 0) {
    byte_ = lines_[static_cast<size_t>(--row_)].size();
  } else if (k.is(RIGHT) && row_ + 1 < line_count()) {
    ++row_;
    byte_ = 0;
  }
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
  // Rows are counted from the top of the wrapped text: with scroll_ at 3, a click on the second
  // visible row gives 4. Clicks below the text go to the last row.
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
  // The upper bound is raised to min_rows if max_rows is smaller, because std::clamp needs ordered
  // bounds.
  return std::clamp(rows, min_rows, std::max(min_rows, max_rows));
}

void TextArea::render_content(Canvas& canvas, Rect c, const Style& ts) {
  if (c.w <= 0 || c.h <= 0) return;
  last_w_ = c.w;
  const auto& segs = segments(c.w);
  int cx = 0;
  int cseg = static_cast<int>(cursor_segment(c.w, &cx));
  int total = static_cast<int>(segs.size());
  // Scrolls no further than needed: with 5 rows shown from 0, a cursor on row 7 gives scroll_ = 3.
  // The final clamp pulls the view back when the text has become shorter.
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
    // Blanks kept at a wrap can run past the edge, so the cursor is held in the last column.
    int x = c.x + std::min(cx, c.w - 1), y = c.y + (cseg - scroll_);
    Rect clip = canvas.clip();
    if (clip.contains(x, y)) {
      Cell& cell = canvas.at(x, y);
      if (cell.width == 0 && x > 0) --x;
      // Toggled rather than set, so the cursor also stands out on text that is already reversed.
      canvas.at(x, y).style.attrs ^= attr::REVERSE;
      canvas.caret = {x, y};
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

namespace {
// One line: breaks and tabs become blanks.
std::string one_line(std::string_view v) {
  std::string s = sanitize(v);
  // Runs after sanitize(), which reduces "\r\n" to "\n", so a pasted line end becomes one blank.
  for (char& ch : s)
    if (ch == '\n' || ch == '\t') ch = ' ';
  return s;
}
}  // namespace

void Input::set_value(std::string_view v) {
  edit_ = LineEditor(one_line(v));
  changed();
}

int Input::cursor() const { return edit_.column(); }

void Input::set_cursor(int cp) {
  edit_.set_column(std::max(0, cp));
  refresh();
}

void Input::changed() {
  refresh();
  if (on_change) {
    auto cb = on_change;
    cb(edit_.text);
  }
}

void Input::insert(std::string_view t) {
  edit_.insert(one_line(t));
  changed();
}

bool Input::on_key(const KeyEvent& k) {
  if (k.is(ENTER)) {
    if (!on_submit) return false;
    auto cb = on_submit;
    // A copy, so the handler can clear or replace the field while still reading its argument.
    std::string v = edit_.text;
    cb(v);
    return true;
  }
  // Typed text takes the same path as a paste, through one_line(), before the editor sees the key.
  std::string typed = k.text();
  if (!typed.empty()) {
    insert(typed);
    return true;
  }
  switch (edit_.apply(k)) {
    case LineEditor::Result::CHANGED: changed(); return true;
    case LineEditor::Result::MOVED: refresh(); return true;
    // Backspace on an empty field, Left at its start...: the screen's
    // bindings may want them (a file picker goes up a folder).
    default: return false;
  }
}

bool Input::on_paste(const std::string& t) {
  insert(t);
  return true;
}

void Input::render_content(Canvas& canvas, Rect c, const Style& ts) {
  if (c.w <= 0 || c.h <= 0) return;
  const std::string& value_ = edit_.text;
  std::string shown;
  size_t cursor_b = edit_.cursor;
  if (password) {
    int n = column_of_byte(value_, value_.size());
    for (int i = 0; i < n; ++i) shown += mask_char;
    // The byte offset must be found anew in the masked text. After "añ" the cursor is at byte 3 of
    // the value, but at byte 6 behind two three-byte bullets. This relies on mask_char being one
    // code point.
    cursor_b = byte_of_column(shown, cursor());
  } else {
    shown = value_;
  }
  int cx = display_width(std::string_view(shown).substr(0, cursor_b));
  if (cx < offset_) offset_ = cx;
  // Keeps the cursor inside the field: at width 10, cx = 10 gives offset_ = 1 and the cursor takes
  // the last column.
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
    // A wide character cut by the left edge is left out whole: with offset_ = 1 and a two-column
    // first character, w is 2 and the text starts one column in, so later characters keep their
    // columns.
    canvas.text(c.x + (w - offset_), c.y, std::string_view(shown).substr(start), ts, c.right());
  }
  if (has_focus()) {
    int x = c.x + cx - offset_;
    if (canvas.clip().contains(x, c.y)) {
      canvas.at(x, c.y).style.attrs ^= attr::REVERSE;
      canvas.caret = {x, c.y};
    }
  }
}

}  // namespace zelkor::tui
