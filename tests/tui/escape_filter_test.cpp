#include "tui/escape_filter.h"

#include <gtest/gtest.h>

#include "tui/unicode.h"

using zelkor::tui::EscapeFilter;

namespace {

std::string filtered(std::string_view text, bool remove_controls) {
  EscapeFilter f(remove_controls);
  std::string out;
  f.feed(text, out);
  f.finish(out);
  return out;
}

}  // namespace

// What a hostile answer may carry to drive a terminal, and what is left of
// it for text output; the same whatever the pieces the text arrives in.
TEST(EscapeFilter, LeavesNothingThatDrivesATerminal) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"OSC 0 title, BEL", "a\x1b]0;pwned\x07z", "az"},
      {"OSC 52 clipboard, ST", "a\x1b]52;c;ZWNobyBoaQ==\x1b\\z", "az"},
      {"OSC 8 link", "\x1b]8;;https://evil\x1b\\click\x1b]8;;\x1b\\", "click"},
      {"alternate screen", "a\x1b[?1049hz", "az"},
      {"colours and cursor", "\x1b[31mred\x1b[0m \x1b[2J\x1b[H\x1b[10;10H!", "red !"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\z", "az"},
      {"APC", "a\x1b_Gpayload\x1b\\z", "az"},
      {"short escapes", "a\x1b" "7\x1b(B\x1b" "cz", "az"},
      {"8-bit CSI and OSC in UTF-8", "a\xc2\x9b" "2Jb\xc2\x9d" "0;t\xc2\x9cz", "abz"},
      {"other C1, C0, DEL", "a\xc2\x85\r\x08\x7f\x05z", "az"},
      {"kept: line feed, tab, text", "l\u00e9\tn\n\u2713 \xf0\x9f\x91\x8d", "l\u00e9\tn\n\u2713 \xf0\x9f\x91\x8d"},
      {"an open string ends at a line end", "a\x1b]0;never ended\nnext", "a\nnext"},
      {"invalid UTF-8", "a\xff\xc3(z\xed\xa0\x80", "a\xef\xbf\xbd\xef\xbf\xbd(z\xef\xbf\xbd"},
      {"cut at the end", "a\x1b[3", "a"},
      {"a character cut at the end", "a\xe2\x9c", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filtered(c.in, true), c.out) << c.name;
    // Cut anywhere into two pieces, and fed a byte at a time.
    for (size_t at = 0; at <= c.in.size(); ++at) {
      EscapeFilter f(true);
      std::string out;
      f.feed(std::string_view(c.in).substr(0, at), out);
      f.feed(std::string_view(c.in).substr(at), out);
      f.finish(out);
      EXPECT_EQ(out, c.out) << c.name << " cut at " << at;
    }
    EscapeFilter f(true);
    std::string out;
    for (char ch : c.in) f.feed(std::string_view(&ch, 1), out);
    f.finish(out);
    EXPECT_EQ(out, c.out) << c.name << " byte by byte";
  }
}

// Without removing controls, only the sequences go: the program-output
// display makes the rest visible itself.
TEST(EscapeFilter, SequencesOnlyKeepsOtherBytes) {
  EXPECT_EQ(filtered("a\x1b[1mb\r\x05\xffz", false), "ab\r\x05\xffz");
  EXPECT_EQ(zelkor::tui::strip_escapes("a\x1b]0;t\x07" "b\xc2"), "ab\xc2");
}
