#include <gtest/gtest.h>

#include "ui/transcript/display_text.h"

namespace zelkor::ui {
namespace {

using detail::display_lines;
using detail::extract_thinking_title;
using detail::format_duration;
using detail::looks_like_tool_json;

TEST(FormatDuration, MillisecondsSecondsMinutes) {
  struct Case {
    double ms;
    const char* text;
  };
  for (auto c : {Case{0, "0ms"}, {850, "850ms"}, {999, "999ms"}, {999.9, "999ms"}, {1000, "1.0s"}, {12345, "12.3s"},
                 {59999, "60.0s"}, {60000, "1m 0s"}, {125000, "2m 5s"}, {3600000, "60m 0s"}})
    EXPECT_EQ(format_duration(c.ms), c.text) << c.ms;
}

TEST(FormatDuration, ClockStepsNeverShowNegativeOrHugeFigures) {
  // A wall clock set back during a turn used to give "-3540000ms"-like texts.
  EXPECT_EQ(format_duration(-3540000), "0ms");
  EXPECT_EQ(format_duration(-0.5), "0ms");
  EXPECT_EQ(format_duration(std::numeric_limits<double>::quiet_NaN()), "0ms");
  EXPECT_EQ(format_duration(std::numeric_limits<double>::infinity()), "0ms");
}

TEST(ThinkingTitle, BoldPhraseFirstLineOrNothing) {
  struct Case {
    std::string text;
    std::string title;
  };
  const std::string long_line(80, 'x');
  for (const auto& c : std::vector<Case>{
           {"**Planning the fix**\nThen I look at the parser.", "Planning the fix"},
           {"** spaced **rest", "spaced"},
           {"**a** and **b**", "a"},                  // the shortest text between two marks
           {"****", "****"},                          // no character between the marks: the first line as it is
           {"**open\nclose**", "**open"},             // the closing mark must be on the same line
           {"  ## Reading the tests ##  \nmore", "Reading the tests"},
           {"\n\nsecond paragraph first\nx", "second paragraph first"},
           {long_line + "\nshort", ""},               // 80 characters is too long
           {long_line.substr(1), long_line.substr(1)},
           {"**" + long_line + "**", long_line},      // the bold title has no length limit
           {"", ""},
       })
    EXPECT_EQ(extract_thinking_title(c.text), c.title) << c.text;
}

TEST(ToolJson, HidesCallsWrittenOutAsText) {
  struct Case {
    std::string text;
    bool hidden;
  };
  const std::vector<std::string> names = {"read", "bash"};
  for (const auto& c : std::vector<Case>{
           {"{}", true},
           {R"({"name": "x", "arguments": {}})", true},
           {R"({"id": "1", "type": "function", "function": {"name": "read"}})", true},
           {R"({"tool_calls": []})", true},
           {R"({"tool_call": 1, "other": 2})", true},
           {R"({"name": "read", "path": "a"})", true},     // names a tool of the message
           {R"({"name": "write", "path": "a"})", false},   // a tool the message does not have
           {R"({"answer": "42"})", false},
           {R"([{"name": "read"}, {"function": {}}])", true},
           {R"([{"name": "read"}, 3])", false},
           {"[]", false},
           {"{not json}", false},
           {"\"text\"", false},
       })
    EXPECT_EQ(looks_like_tool_json(c.text, names), c.hidden) << c.text;
  EXPECT_FALSE(looks_like_tool_json(R"({"name": "read", "path": "a"})", {}));
  EXPECT_FALSE(looks_like_tool_json(R"({"name": "", "path": "a"})", {""}));  // empty names never match
}

TEST(HtmlToMarkdown, KnownTagsConvertEverythingElseStaysLiteral) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {
           Case{"a < b", "a < b"},
           {"use Vec<String> here", "use Vec<String> here"},
           {"x<y", "x<y"},
           {"<String>", "<String>"},
           {"Option<T> and HashMap<K, V>", "Option<T> and HashMap<K, V>"},
           {"<b>bold</b> but Vec<String>", "**bold** but Vec<String>"},
           {"`<b>` in code", "`<b>` in code"},
           {"<i>x</i>\n\n\n\n<p>y</p>", "*x*\n\ny"},
       })
    EXPECT_EQ(html_to_markdown(c.in), c.out) << c.in;
}

TEST(DisplayLines, EscapesRemovedLinesCutAndCounted) {
  auto d = display_lines("\x1b[31mred\x1b[0m\r\nnext\x1b[2K\rover\n", 30, "\u2026");
  EXPECT_EQ(d.lines, (std::vector<std::string>{"red", "next", "over"}));
  EXPECT_EQ(d.total, 3u);
  EXPECT_FALSE(d.cut());
  // A megabyte on one line is one row's worth of text, then the ellipsis.
  std::string huge(1 << 20, 'a');
  d = display_lines(huge, 30, "...");
  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_EQ(d.lines[0], std::string(detail::MAX_LINE_CHARS, 'a') + "...");
  // Cut by code points, never inside a character.
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "\u00e9";
  d = display_lines(wide, 1, "\u2026");
  EXPECT_EQ(d.lines[0].size(), detail::MAX_LINE_CHARS * 2 + 3);
  std::string many;
  for (int i = 0; i < 31; ++i) many += "l\n";
  d = display_lines(many, 30, "\u2026");
  EXPECT_EQ(d.lines.size(), 30u);
  EXPECT_EQ(d.total, 31u);
  EXPECT_TRUE(d.cut());
}

}  // namespace
}  // namespace zelkor::ui

namespace zelkor::ui {
namespace {

TEST(IncrementalMarkdown, CutsOnlyBetweenBlocksThatConvertAlone) {
  struct Case {
    std::string text;
    std::vector<size_t> cuts;
  };
  for (const auto& c : std::vector<Case>{
           {"a\n\nb\n\nc", {2, 5}},
           {"```\nx\n\ny\n```\n\nz", {13}},                             // not inside a fence
           {"<details>\n<summary>S</summary>\n\nbody\n</details>\n\nafter", {48}},  // nor an open block element
           {"<br>\n\n<b>x</b>\n\n`<div>` stays code\n\nend", {5, 15, 35}},  // void, inline and code spans
           {"<div/>\n\nnext", {7}},
       })
    EXPECT_EQ(detail::html_block_cuts(c.text), c.cuts) << c.text;
}

TEST(IncrementalMarkdown, GrowingTextGivesWhatAFreshConversionGives) {
  const std::string full =
      "Intro with <b>bold</b>.\n\n<details>\n<summary>More</summary>\n\nHidden *part*.\n</details>\n\n"
      "```html\n<b>kept</b>\n\n<i>code</i>\n```\n\nA list:\n\n- one <i>two</i>\n- three\n\nuse Vec<String> here";
  IncrementalMarkdown growing;
  for (size_t n = 1; n <= full.size(); n += 7) {
    std::string prefix = full.substr(0, n);
    IncrementalMarkdown fresh;
    EXPECT_EQ(growing.convert(prefix), fresh.convert(prefix)) << n;
  }
  IncrementalMarkdown once;
  std::string shown = once.convert(full);
  EXPECT_NE(shown.find("Intro with **bold**."), std::string::npos) << shown;
  EXPECT_NE(shown.find("```html\n<b>kept</b>\n\n<i>code</i>\n```"), std::string::npos) << shown;
  EXPECT_NE(shown.find("- one *two*"), std::string::npos) << shown;
  EXPECT_NE(shown.find("use Vec<String> here"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Hidden *part*."), std::string::npos) << shown;
  // Without a tag the converter knows, the text passes as it is.
  IncrementalMarkdown plain;
  EXPECT_EQ(plain.convert("a < b\n\n\n\nVec<T>  \n"), "a < b\n\n\n\nVec<T>  \n");
}

}  // namespace
}  // namespace zelkor::ui
