/*
 * Pins down where split_lines cuts and how the UTF-8 helpers treat damaged and multi-byte text. A
 * final line end adds no empty line, and \r\n counts as one boundary.
 */
#include "text/lines.h"

#include <gtest/gtest.h>

using zelkor::text::split_lines;

TEST(SplitLines, EveryBoundary) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const auto& c : cases) {
    auto got = split_lines(c.in);
    std::vector<std::string> as_strings(got.begin(), got.end());
    EXPECT_EQ(as_strings, c.out) << "input: " << c.in;
  }
}

TEST(Utf8, SanitizeAndCount) {
  EXPECT_EQ(zelkor::text::utf8_sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A character cut short is one error; stray continuation bytes are one each.
  EXPECT_EQ(zelkor::text::utf8_sanitize("x\xE2\x82"), "x\xEF\xBF\xBD");
  EXPECT_EQ(zelkor::text::utf8_sanitize("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // No valid character starts with ED A0, so each of the three bytes is an error, unlike E2 82, a
  // good beginning that counts once.
  EXPECT_EQ(zelkor::text::utf8_sanitize("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(zelkor::text::code_points("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(zelkor::text::utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(zelkor::text::strip("  \xC2\xA0x y\t\n"), "x y");
}
