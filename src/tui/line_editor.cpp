/*
 * Edits one line of UTF-8 text held as a string and a byte cursor. A key press enters through
 * apply(), which inserts typed text or picks the edit or move for that key and turns the method's
 * bool into a Result. Steps and word moves find their target with the grapheme helpers, so they
 * cross whole clusters. Columns count code points instead, so set_column() goes back through the
 * constructor to land on a cluster boundary.
 */
#include "tui/line_editor.h"

#include <algorithm>

#include "tui/unicode.h"

namespace zelkor::tui {
namespace {

// Testing a single byte is enough in UTF-8: no byte of a multi-byte character equals a space or a
// tab. Other Unicode spaces count as part of a word.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Where the word before `at` starts: blanks before `at` skipped, then the
// clusters up to the blank before them.
size_t word_start_before(std::string_view text, size_t at) {
  while (at > 0 && is_blank(text[at - 1])) --at;
  while (at > 0 && !is_blank(text[at - 1])) at = prev_grapheme_start(text, at);
  return at;
}

// Where the word after `at` ends, skipping blanks first.
size_t word_end_after(std::string_view text, size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  while (at < text.size() && !is_blank(text[at])) at = next_grapheme_end(text, at);
  return at;
}

// Keys named once: comparisons below are of parsed values.
const Key BACKSPACE("backspace"), CTRL_BACKSPACE("ctrl+backspace"), SHIFT_BACKSPACE("shift+backspace"),
    DELETE_KEY("delete"), LEFT("left"), RIGHT("right"), HOME("home"), END("end"), CTRL_A("ctrl+a"), CTRL_E("ctrl+e"),
    CTRL_LEFT("ctrl+left"), ALT_B("alt+b"), CTRL_RIGHT("ctrl+right"), ALT_F("alt+f"), CTRL_W("ctrl+w"),
    ALT_BACKSPACE("alt+backspace"), CTRL_K("ctrl+k");

}  // namespace

// The clamp reads the member `text`, which is declared before `cursor` and so already holds the
// moved string. An offset inside a cluster is moved back to the cluster's start.
LineEditor::LineEditor(std::string t, size_t at) : text(std::move(t)), cursor(std::min(at, text.size())) {
  // Never inside a cluster.
  if (cursor < text.size() && cursor != prev_grapheme_start(text, next_grapheme_end(text, cursor)))
    cursor = prev_grapheme_start(text, cursor);
}

void LineEditor::insert(std::string_view s) {
  text.insert(cursor, s);
  cursor += s.size();
}

bool LineEditor::backspace() {
  if (cursor == 0) return false;
  size_t p = prev_grapheme_start(text, cursor);
  text.erase(p, cursor - p);
  cursor = p;
  return true;
}

bool LineEditor::delete_forward() {
  if (cursor >= text.size()) return false;
  text.erase(cursor, next_grapheme_end(text, cursor) - cursor);
  return true;
}

bool LineEditor::delete_word_back() {
  size_t p = word_start_before(text, cursor);
  // Equal only at the start of the text; anywhere else at least one blank or cluster is taken.
  if (p == cursor) return false;
  text.erase(p, cursor - p);
  cursor = p;
  return true;
}

bool LineEditor::kill_to_end() {
  if (cursor >= text.size()) return false;
  text.erase(cursor);
  return true;
}

bool LineEditor::left() {
  if (cursor == 0) return false;
  cursor = prev_grapheme_start(text, cursor);
  return true;
}

bool LineEditor::right() {
  if (cursor >= text.size()) return false;
  cursor = next_grapheme_end(text, cursor);
  return true;
}

bool LineEditor::word_left() {
  if (cursor == 0) return false;
  cursor = word_start_before(text, cursor);
  return true;
}

bool LineEditor::word_right() {
  if (cursor >= text.size()) return false;
  // Stops at the end of a word, not at the start of the next: in "foo  bar", from byte 3 to byte
  // 8.
  cursor = word_end_after(text, cursor);
  return true;
}

bool LineEditor::home() {
  bool moved = cursor != 0;
  cursor = 0;
  return moved;
}

bool LineEditor::end() {
  bool moved = cursor != text.size();
  cursor = text.size();
  return moved;
}

size_t byte_of_column(std::string_view s, int column) {
  size_t i = 0;
  for (int c = 0; c < column && i < s.size(); ++c) {
    uint32_t cp;
    size_t n = decode_utf8(s, i, &cp);
    // A byte that does not decode counts as one column, which also keeps the loop advancing. In
    // "aéb", column 2 is byte 3.
    i += n ? n : 1;
  }
  return i;
}

int column_of_byte(std::string_view s, size_t byte) {
  int c = 0;
  // An offset inside a character counts that character: byte 1 of "é" gives column 1.
  for (size_t i = 0; i < byte && i < s.size(); ++c) {
    uint32_t cp;
    size_t n = decode_utf8(s, i, &cp);
    i += n ? n : 1;
  }
  return c;
}

int LineEditor::column() const { return column_of_byte(text, cursor); }

void LineEditor::set_column(int column) {
  // Must be computed before `text` is moved from below.
  size_t at = byte_of_column(text, column);
  *this = LineEditor(std::move(text), at);
}

LineEditor::Result LineEditor::apply(const KeyEvent& k) {
  std::string typed = k.text();
  // Presses with Ctrl or Alt have no text, so they fall through to the key comparisons.
  if (!typed.empty()) {
    insert(sanitize(typed));
    return Result::CHANGED;
  }
  auto edit = [](bool changed) { return changed ? Result::CHANGED : Result::AT_EDGE; };
  auto move = [](bool moved) { return moved ? Result::MOVED : Result::AT_EDGE; };
  if (k.is(BACKSPACE) || k.is(CTRL_BACKSPACE) || k.is(SHIFT_BACKSPACE)) return edit(backspace());
  if (k.is(DELETE_KEY)) return edit(delete_forward());
  if (k.is(CTRL_W) || k.is(ALT_BACKSPACE)) return edit(delete_word_back());
  if (k.is(CTRL_K)) return edit(kill_to_end());
  if (k.is(LEFT)) return move(left());
  if (k.is(RIGHT)) return move(right());
  if (k.is(CTRL_LEFT) || k.is(ALT_B)) return move(word_left());
  if (k.is(CTRL_RIGHT) || k.is(ALT_F)) return move(word_right());
  if (k.is(HOME) || k.is(CTRL_A)) return move(home());
  if (k.is(END) || k.is(CTRL_E)) return move(end());
  return Result::NOT_EDITING;
}

}  // namespace zelkor::tui
