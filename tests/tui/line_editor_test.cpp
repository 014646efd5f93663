/*
 * Runs single keys through a LineEditor and compares both the reported result and the text, with
 * the cursor drawn into it as a bar. at_bar turns such a picture into an editor and show turns the
 * editor back, so a table row reads as before, key, after. The second test covers column numbers,
 * which differ from the byte offset held in cursor.
 */
#include "tui/line_editor.h"

#include <gtest/gtest.h>

namespace zelkor::tui {
namespace {

// Text with the cursor shown as "|".
std::string show(const LineEditor& e) { return e.text.substr(0, e.cursor) + "|" + e.text.substr(e.cursor); }

// The bar's byte index becomes the cursor once the bar is erased: "a|b" gives the text "ab" with
// cursor 1. The string must hold a bar, since erase throws when find returns npos.
LineEditor at_bar(std::string s) {
  size_t bar = s.find('|');
  s.erase(bar, 1);
  return LineEditor(s, bar);
}

TEST(LineEditor, EditingKeysOnOneLine) {
  using R = LineEditor::Result;
  struct Case {
    const char* before;
    KeyEvent key;
    const char* after;
    R result;
  } cases[] = {
      {"ab|", {"c", 0}, "abc|", R::CHANGED},
      {"ab|", {"backspace", 0}, "a|", R::CHANGED},
      {"|ab", {"backspace", 0}, "|ab", R::AT_EDGE},
      {"a|b", {"delete", 0}, "a|", R::CHANGED},
      {"ab|", {"delete", 0}, "ab|", R::AT_EDGE},
      {"e\u0301|x", {"backspace", 0}, "|x", R::CHANGED},              // a whole cluster
      {"\U0001F600|", {"left", 0}, "|\U0001F600", R::MOVED},
      {"|ab", {"left", 0}, "|ab", R::AT_EDGE},
      {"one two  three|", {"w", mod::CTRL}, "one two  |", R::CHANGED},
      {"one two  |", {"backspace", mod::ALT}, "one |", R::CHANGED},
      {"one |two", {"k", mod::CTRL}, "one |", R::CHANGED},
      {"one two|", {"left", mod::CTRL}, "one |two", R::MOVED},
      {"|one two", {"f", mod::ALT}, "one| two", R::MOVED},
      {"ab|c", {"a", mod::CTRL}, "|abc", R::MOVED},
      {"ab|c", {"end", 0}, "abc|", R::MOVED},
      {"abc|", {"l", mod::CTRL}, "abc|", R::NOT_EDITING},
      {"abc|", {"enter", 0}, "abc|", R::NOT_EDITING},
      {"a|", {"\x1b", 0}, "a\u241b|", R::CHANGED},                    // typed controls are made visible
  };
  for (const auto& c : cases) {
    LineEditor e = at_bar(c.before);
    EXPECT_EQ(e.apply(c.key), c.result) << c.before << " " << c.key.name();
    EXPECT_EQ(show(e), c.after) << c.before << " " << c.key.name();
  }
}

TEST(LineEditor, ColumnsCountCodePointsAndNeverSplitAClusterTheCursorLandsIn) {
  LineEditor e("\u00e9t\u00e9");
  // Three code points in five bytes; with no cursor given, the editor starts at the end.
  EXPECT_EQ(e.column(), 3);
  e.set_column(1);
  EXPECT_EQ(show(e), "\u00e9|t\u00e9");
  LineEditor combined("e\u0301x");
  combined.set_column(1);  // inside "e + accent": back to its start
  EXPECT_EQ(show(combined), "|e\u0301x");
}

}  // namespace
}  // namespace zelkor::tui
