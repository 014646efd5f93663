#include "tui/unicode.h"

#include <gtest/gtest.h>

#include "tui/canvas.h"

namespace zelkor::tui {
namespace {

TEST(DisplayWidth, CountsColumnsPerCluster) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u4e2d\u6587", 4},                    // CJK: two columns each
      {"\U0001F600", 2},                      // emoji
      {"e\u0301", 1},                         // e + combining acute: one cluster
      {"\U0001F1E9\U0001F1EA", 2},            // a flag: two regional indicators
      {"\U0001F468\u200D\U0001F469", 2},      // ZWJ sequence stays one cluster
      {"\u2764\uFE0F", 2},                    // emoji presentation selector
      {"\x1b[31m", 5},                        // ESC shows as one visible symbol
      {"\xff", 1},                            // invalid byte: one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(Graphemes, StepsOverWholeClusters) {
  std::string s = "a\u0301\U0001F600b";
  EXPECT_EQ(next_grapheme(s, 0).bytes, 3u);
  EXPECT_EQ(next_grapheme(s, 3).bytes, 4u);
  EXPECT_EQ(next_grapheme_end(s, 3), 7u);
  EXPECT_EQ(prev_grapheme_start(s, 7), 3u);
  EXPECT_EQ(prev_grapheme_start(s, 3), 0u);
}

TEST(Sanitize, ReplacesEveryControlThatCouldDriveTheTerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"\x1b[2J\x1b]0;title\x07", "\u241b[2J\u241b]0;title\u2407"},
      {"bell\x07", "bell\u2407"},
      {"del\x7f", "del\u2421"},
      {"c1 \xc2\x9b" "31m", "c1 \ufffd31m"},  // U+009B is CSI in 8-bit form
      {std::string("nul\x00x", 5), "nul\u2400x"},
      {"bad \xff\xfe utf8", "bad \ufffd\ufffd utf8"},
      {"cut \xe2\x82", "cut \ufffd\ufffd"},
      {"crlf\r\nline", "crlf\nline"},
      {"lone\rcr", "lone\u240dcr"},
  };
  for (const auto& c : cases) {
    std::string got = sanitize(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    for (unsigned char ch : got) EXPECT_TRUE(ch >= 0x20 || ch == '\t' || ch == '\n') << c.in;
  }
}

TEST(Canvas, ControlCharactersNeverReachACell) {
  Canvas c(20, 1);
  c.text(0, 0, std::string("a\x1b[31mb\x07\xc2\x9b\x7f\n\xff", 13), Style{});
  for (int x = 0; x < c.width(); ++x) {
    auto g = c.at(x, 0).grapheme();
    for (unsigned char ch : g) EXPECT_GE(ch, 0x20);
    if (g.size() == 2) {
      EXPECT_NE(static_cast<unsigned char>(g[0]), 0xC2) << "C1 control in cell " << x;
    }
  }
  EXPECT_EQ(c.row_text(0), "a\u241b[31mb\u2407\ufffd\u2421\u240a\ufffd" + std::string(8, ' '));
}

TEST(Canvas, WideCharactersTakeTwoCellsAndOverwritesKeepTheGridSound) {
  Canvas c(6, 1);
  c.text(0, 0, "\u4e2d\u6587xy", Style{});
  EXPECT_EQ(c.at(0, 0).width, 2);
  EXPECT_EQ(c.at(1, 0).width, 0);
  EXPECT_EQ(c.row_text(0), "\u4e2d\u6587xy");
  // Writing over the second half of a wide character blanks its first half.
  c.text(1, 0, "Z", Style{});
  EXPECT_EQ(c.row_text(0), " Z\u6587xy");
  // A wide character that does not fit at the edge is not split.
  Canvas d(3, 1);
  EXPECT_EQ(d.text(0, 0, "ab\u4e2d", Style{}), 4);  // where it would have ended
  EXPECT_EQ(d.row_text(0), "ab ");
}

TEST(Truncate, CutsByColumnsWithEllipsis) {
  EXPECT_EQ(truncate("hello world", 8), "hello w\u2026");
  EXPECT_EQ(truncate("hello", 5), "hello");
  EXPECT_EQ(truncate("\u4e2d\u6587\u5b57", 5), "\u4e2d\u6587\u2026");
  EXPECT_EQ(truncate("abcdef", 4, "..."), "a...");
  EXPECT_EQ(fit_width("\u4e2dab", 1), "");
}

}  // namespace
}  // namespace zelkor::tui

namespace zelkor::tui {
namespace {

TEST(Invisible, ZeroWidthCodePointsTakeNoCellAndBidiControlsShow) {
  struct Case {
    const char* text;
    int width;
    const char* row;  // what the canvas row holds
  } cases[] = {
      {"a\u200Bb", 2, "ab"},                 // zero-width space
      {"\uFEFFab", 2, "ab"},                 // byte order mark
      {"a\u2060b", 2, "ab"},                 // word joiner
      {"\u0301ab", 2, "ab"},                 // a combining mark with no base
      {"e\u0301b", 2, "e\u0301b"},           // with its base it stays
      {"\u202Etxt.exe", 8, "\uFFFDtxt.exe"},  // right-to-left override: visible
      {"a\u2066b\u2069", 4, "a\uFFFDb\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
    Canvas canvas(10, 1);
    int end = canvas.text(0, 0, c.text, Style{});
    EXPECT_EQ(end, c.width) << c.text;
    std::string row = canvas.row_text(0);
    EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), c.row) << c.text;
  }
  EXPECT_EQ(sanitize("\u202Eabc"), "\uFFFDabc");
}

TEST(Clusters, LongEmojiSequencesStayWholeInACell) {
  // Man, woman, girl, boy joined: 25 bytes, one cluster, two columns.
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  ASSERT_EQ(next_grapheme(family, 0).bytes, family.size());
  Canvas a(6, 1), b(6, 1);
  a.text(0, 0, family + "x", Style{});
  b.text(0, 0, family + "x", Style{});
  EXPECT_EQ(a.at(0, 0).grapheme(), family);
  EXPECT_EQ(a.at(0, 0).width, 2);
  EXPECT_EQ(a.row_text(0), family + "x   ");
  EXPECT_TRUE(a.at(0, 0) == b.at(0, 0));  // equal clusters compare equal across frames
  Canvas c(6, 1);
  c.text(0, 0, "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F467", Style{});
  EXPECT_FALSE(a.at(0, 0) == c.at(0, 0));
}

TEST(ClusterWidths, ByCodePointEachCodePointThatTakesAColumnIsACluster) {
  struct Case {
    const char* text;
    int grapheme, codepoints;
  } cases[] = {
      {"\U0001F44D\U0001F3FD", 2, 4},                        // a skin tone modifier
      {"\u0926\u0941\u0928\u093f\u092f\u093e", 3, 5},    // spacing vowel signs
      {"e\u0301", 1, 1},                                      // a combining mark stays zero-width
      {"\U0001F468\u200D\U0001F469", 2, 4},                 // joined, the joiner takes nothing
      {"\u2764\uFE0F", 2, 1},                                // the selector widens nothing
      {"abc", 3, 3},
  };
  for (const auto& c : cases) {
    set_cluster_widths(ClusterWidths::CODEPOINTS);
    int by_codepoint = display_width(c.text);
    set_cluster_widths(ClusterWidths::GRAPHEME);
    EXPECT_EQ(display_width(c.text), c.grapheme) << c.text;
    EXPECT_EQ(by_codepoint, c.codepoints) << c.text;
  }
}

TEST(StripEscapes, RemovesSequencesAndKeepsTheText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"\x1b[38;5;208mx\x1b[m", "x"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1bPqdata\x1b\\kept", "kept"},
      {"\x1b(Bascii \x1b" "7saved", "ascii saved"},
      {"\xc2\x9b" "31mc1\xc2\x9b" "0m", "c1"},
      {"\x1b]unterminated\nnext line", "\nnext line"},  // a line end stops a stray string
      {"progress\r50%\r100%\n", "progress\r50%\r100%\n"},  // other controls are sanitize()'s
      {"tail \x1b", "tail "},
      {"caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_escapes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelkor::tui
