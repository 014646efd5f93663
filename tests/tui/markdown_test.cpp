// Markdown and code to styled terminal lines: what the user reads at a given
// width, that every line fits it, and that code comes out coloured.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "text/highlight.h"
#include "tui/markdown.h"
#include "tui/unicode.h"

using namespace zelkor;
using tui::plain_lines;
using tui::render_markdown;
using Lines = std::vector<std::string>;

namespace {

// Every line of a rendering fits the width.
void expect_fits(const tui::StyledLines& lines, int width, const std::string& what) {
  // Widths are counted in terminal columns by line_width, not in bytes. The check is an EXPECT, so
  // one run reports each line that is too wide, with its index and its text.
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_LE(tui::line_width(lines[i]), width) << what << " line " << i << ": " << tui::line_text(lines[i]);
}

// The loop variable must be unsigned: where plain char is signed, UTF-8 bytes from 0x80 up are
// negative and the comparison would never be true, so every string would pass as ASCII.
bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

TEST(Markdown, SnippetsAtWidths80And30) {
  // One markdown text with its expected lines at both widths. An empty at30 means the result is
  // the same as at80, so a case that really expects no lines at 30 cannot be written this way.
  struct Case {
    std::string name;
    std::string markdown;
    Lines at80;
    Lines at30;
  } cases[] = {
      {"paragraph wraps at blanks",
       "The quick brown fox jumps over the lazy dog and keeps running far away.",
       {"The quick brown fox jumps over the lazy dog and keeps running far away."},
       {"The quick brown fox jumps over", "the lazy dog and keeps running", "far away."}},
      {"soft and hard breaks", "one\ntwo  \nthree", {"one two", "three"}, {"one two", "three"}},
      {"emphasis marks vanish", "*a* **b** ~~c~~ `d`", {"a b c d"}, {"a b c d"}},
      {"headings are underlined up to level 2",
       "# Top\n\n## Sub\n\n### Third\n\ntext",
       {"Top", "\u2550\u2550\u2550", "", "Sub", "\u2500\u2500\u2500", "", "Third", "", "text"},
       {"Top", "\u2550\u2550\u2550", "", "Sub", "\u2500\u2500\u2500", "", "Third", "", "text"}},
      {"link shows its address, autolink only once",
       "see [docs](https://x.io/d) or <https://y.io>",
       {"see docs (https://x.io/d) or https://y.io"},
       {"see docs (https://x.io/d) or", "https://y.io"}},
      {"anchor links keep only their text", "[up](#top)", {"up"}, {"up"}},
      {"nested lists",
       "- a\n- b\n  - c\n    1. d\n    2. e\n- f",
       {"\u2022 a", "\u2022 b", "  \u25E6 c", "    1. d", "    2. e", "\u2022 f"},
       {"\u2022 a", "\u2022 b", "  \u25E6 c", "    1. d", "    2. e", "\u2022 f"}},
      {"ordered list numbers align",
       "9. nine\n10. ten",
       {" 9. nine", "10. ten"},
       {" 9. nine", "10. ten"}},
      {"list item text wraps under itself",
       "- a list item with enough words to wrap at thirty",
       {"\u2022 a list item with enough words to wrap at thirty"},
       {"\u2022 a list item with enough", "  words to wrap at thirty"}},
      {"loose list keeps blank lines", "- a\n\n- b", {"\u2022 a", "", "\u2022 b"}, {"\u2022 a", "", "\u2022 b"}},
      {"task list", "- [ ] open\n- [x] closed", {"[ ] open", "[\u2713] closed"}, {"[ ] open", "[\u2713] closed"}},
      {"block quote",
       "> quoted words that go on for a while longer",
       {"\u258C quoted words that go on for a while longer"},
       {"\u258C quoted words that go on for", "\u258C a while longer"}},
      {"horizontal rule spans the width", "a\n\n---\n\nb",
       {"a", "", std::string(80 * 3 / 3, 'x'), "", "b"},  // replaced below
       {"a", "", "", "", "b"}},
      {"table",
       "| k | value |\n|---|---:|\n| a | 1 |\n| bb | 22 |",
       {"\u250C\u2500\u2500\u2500\u2500\u252C\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510",
        "\u2502 k  \u2502 value \u2502",
        "\u251C\u2500\u2500\u2500\u2500\u253C\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2524",
        "\u2502 a  \u2502     1 \u2502", "\u2502 bb \u2502    22 \u2502",
        "\u2514\u2500\u2500\u2500\u2500\u2534\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518"},
       {}},
      {"fenced code keeps its lines and padding",
       "```\nx  =  1\n\tindented\n```",
       {"", " x  =  1", "         indented", ""},
       {"", " x  =  1", "         indented", ""}},
      {"html is shown as text", "<div>hi</div>", {"<div>hi</div>"}, {"<div>hi</div>"}},
      {"a code line that wraps says so at its end",
       "```\nconst auto configuration = load_configuration();\n```",
       {"", " const auto configuration = load_configuration();", ""},
       {"", " const auto configuration =  \u21A9", " load_configuration();", ""}},
  };
  // The rules are built by appending in a loop because U+2500 takes three bytes in UTF-8, and the
  // filling constructor of std::string repeats a single char.
  std::string rule80, rule30;
  for (int i = 0; i < 80; ++i) rule80 += "\u2500";
  for (int i = 0; i < 30; ++i) rule30 += "\u2500";
  // The reference is not const because the loop completes the expectations in place before
  // comparing.
  for (auto& c : cases) {
    if (c.name == "horizontal rule spans the width") {
      // Index 2 is the rule itself: the expected lines are "a", a blank, the rule, a blank and
      // "b". Both lists hold a placeholder there, which has to be replaced before the comparison
      // below.
      c.at80[2] = rule80;
      c.at30[2] = rule30;
    }
    // Used by the table case: its frame is 1+4+1+7+1 = 14 columns, so it fits in 30 as well as in
    // 80 and comes out unchanged.
    if (c.at30.empty()) c.at30 = c.at80;
    auto r80 = render_markdown(c.markdown, 80);
    auto r30 = render_markdown(c.markdown, 30);
    EXPECT_EQ(plain_lines(r80), c.at80) << c.name;
    EXPECT_EQ(plain_lines(r30), c.at30) << c.name;
    // The text comparison alone would accept an expected line that was itself written too wide;
    // this measures the rendered columns independently of the table above.
    expect_fits(r80, 80, c.name);
    expect_fits(r30, 30, c.name);
  }
}

TEST(Markdown, AsciiCharacterSet) {
  std::string md =
      "# T\n\n- a\n  - b\n- [x] c\n\n> q\n\n---\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```py\nx = 1\n```\n";
  auto lines = render_markdown(md, 30, {.unicode = false});
  // Checked before the exact comparison so that a stray symbol is reported with the line it is in,
  // not just as a difference between two long lists.
  for (const auto& l : plain_lines(lines)) EXPECT_TRUE(is_ascii(l)) << l;
  // The two blank lines after the table have different sources: the first separates the blocks,
  // the second is the code block's own top padding. The last blank is its bottom padding.
  EXPECT_EQ(plain_lines(lines), (Lines{"T", "=", "", "* a", "  - b", "[x] c", "", "| q", "",
                                       std::string(30, '-'), "", "+---+---+", "| a | b |", "+---+---+",
                                       "| 1 | 2 |", "+---+---+", "", "", " x = 1", ""}));
}

TEST(Markdown, LongWordsAndWideTablesFitTheWidth) {
  // With no blank to break at, the word has to be split by force: 2000 letters need at least 25
  // lines at width 80 and 2000 lines at width 1. Width 1 is also narrower than a list marker with
  // its blank.
  std::string word(2000, 'w');
  for (int width : {80, 30, 7, 1}) {
    auto lines = render_markdown("before " + word + " after", width);
    expect_fits(lines, width, "word");
    std::string joined;
    // The lines are joined with nothing between them, so the pieces of the split word meet again.
    // Any padding or mark inserted in the middle of the word would make the search below fail.
    for (const auto& l : plain_lines(lines)) joined += l;
    EXPECT_NE(joined.find(word), std::string::npos) << "the word is kept whole across lines at " << width;
    // Inside a list, a quote and a code block too.
    for (std::string md : {"- > " + word, "```\n" + word + "\n```", "| h |\n|---|\n| " + word + " |"}) {
      // Just the width is checked here. Quote bars, code padding and wrap marks stand between the
      // pieces of the word, so joining the lines would not give it back. The first eight bytes are
      // enough to tell the cases apart in a failure message.
      auto nested = render_markdown(md, width);
      expect_fits(nested, width, md.substr(0, 8));
    }
  }
  // A table 40 columns wide at width 30: columns shrink, cells wrap, nothing is lost.
  std::string table = "| name | description | size |\n|---|---|---|\n| alpha | the first of them all | 12 |\n";
  // Three columns need four bars and six blanks of padding, which leaves 20 of the 30 columns for
  // text. The longest words, "alpha", "description" and "size", take 5 + 11 + 4 = 20, so the table
  // fits with no word broken.
  auto t = render_markdown(table, 30);
  expect_fits(t, 30, "table");
  std::string all;
  // The added blank keeps words of neighbouring lines apart. The search is for single words
  // because a wrapped cell such as "the first of them all" is spread over several lines, with
  // other cells between.
  for (const auto& l : plain_lines(t)) all += l + " ";
  for (const char* w : {"alpha", "first", "them", "all", "12", "description"}) EXPECT_NE(all.find(w), std::string::npos) << w;
  // Forty columns cannot have borders in 30: each row becomes "header: value" lines.
  std::string head = "|", sep = "|", row = "|";
  // The bars alone would take 41 columns. Numbered headers and values make each pair recognisable,
  // so a lost or swapped column shows up in the checks below.
  for (int i = 0; i < 40; ++i) {
    head += " c" + std::to_string(i) + " |";
    sep += "---|";
    row += " v" + std::to_string(i) + " |";
  }
  // The same row is given twice, so that the count at the end can tell whether the second row was
  // rendered too.
  auto many = render_markdown(head + "\n" + sep + "\n" + row + "\n" + row + "\n", 30);
  expect_fits(many, 30, "40 columns");
  auto text = plain_lines(many);
  EXPECT_EQ(text[0], "c0: v0");
  EXPECT_EQ(text[39], "c39: v39");
  EXPECT_EQ(std::count(text.begin(), text.end(), "c39: v39"), 2) << "both rows are there";
}

TEST(Markdown, ControlCharactersNeverReachTheLines) {
  // The control bytes are placed in each kind of content that may take its own path through the
  // renderer: plain text, inline code, link text, link address, fenced code, table header and
  // table cell.
  std::string evil = "a\x1b[2Jb \x07 `c\x1b]0;t\x07` [l\x1b](http://x/\x1b[m)\n\n```sh\necho \x1b[31m\n```\n\n| \x1b |\n|---|\n| \x9b |";
  for (const auto& l : render_markdown(evil, 40))
    for (const auto& sp : l) {
      EXPECT_EQ(sp.text.find('\x1b'), std::string::npos) << sp.text;
      EXPECT_EQ(sp.text.find('\x07'), std::string::npos) << sp.text;
    }
}

TEST(Highlight, LanguagesByNameAndAlias) {
  struct Case {
    std::string given, name;
  } cases[] = {
      {"python", "Python"}, {"py", "Python"},     {"cpp", "C++"},   {"c++", "C++"},      {"js", "JavaScript"},
      {"ts", "TypeScript"}, {"rust", "Rust"},     {"go", "Go"},     {"bash", "Bash"},    {"sh", "Bash"},
      {"json", "JSON"},     {"diff", "Diff"},     {"Python", "Python"}, {" yaml ", "YAML"}, {"rs", "Rust"},
      {"nosuchlanguage", ""}, {"", ""},           {"text", ""},
  };
  // An empty name means that no language was found; unknown names, an empty string and "text" all
  // give it. Upper case and surrounding blanks do not matter, as "Python" and " yaml " show.
  for (const auto& c : cases) EXPECT_EQ(text::resolve_language(c.given), c.name) << c.given;
}

TEST(Highlight, CodeBlocksComeOutColoured) {
  struct Case {
    std::string language, code;
  } cases[] = {
      {"python", "def f(x):\n    return 'hi'  # note\n"},
      {"cpp", "#include <vector>\nint main() { return 0; }\n"},
      {"js", "const x = () => 'y';\n"},
      {"rust", "fn main() { let s = \"x\"; }\n"},
      {"go", "package main\nfunc main() {}\n"},
      {"bash", "for f in *; do echo \"$f\"; done\n"},
      {"json", "{\"a\": [1, true, null]}\n"},
      {"diff", "--- a\n+++ b\n-old\n+new\n"},
  };
  auto theme = text::code_theme();
  for (const auto& c : cases) {
    auto lines = render_markdown("```" + c.language + "\n" + c.code + "```\n", 60);
    // A set keeps distinct colours, so its size is the number of different foregrounds. Spans of
    // blanks are left out below, because the colour of padding is not visible and must not count
    // as highlighting.
    std::set<std::string> colours;
    for (const auto& l : lines)
      for (const auto& sp : l)
        if (sp.text.find_first_not_of(' ') != std::string::npos) colours.insert(sp.style.fg.hex());
    EXPECT_GE(colours.size(), 2u) << c.language << ": the code has more than one colour";
    // The code sits on the theme's background.
    theme = text::code_theme();
    EXPECT_EQ(lines[1].front().style.bg.hex(), tui::Color::rgb(theme.background >> 16, (theme.background >> 8) & 255, theme.background & 255).hex());
  }
  // An unknown language is shown plain, in one colour.
  auto plain = render_markdown("```nosuchlanguage\nint x = 1; // y\n```\n", 60);
  std::set<std::string> colours;
  // Blank spans are counted here, unlike above: the whole line, padding included, must have the
  // same foreground.
  for (const auto& sp : plain[1]) colours.insert(sp.style.fg.hex());
  EXPECT_EQ(colours.size(), 1u);
}

// Light and dark colours mark the same ranges; the cache of highlighted
// texts keeps them apart (the same code in the other colours is never the
// cached result), also for a block that grows.
TEST(Highlight, LightAndDarkColoursMarkTheSameRangesAndAreCachedApart) {
  const std::string code = "def f(x):\n    return 'hi' + str(1)  # note\n";
  // The second round asks for the same texts again, when the cache may already hold them in both
  // colours. A result stored without regard to its colours would then come back for the wrong
  // call.
  for (int round = 0; round < 2; ++round) {
    auto dark = text::highlight(code, "python", text::CodeColors::DARK);
    auto light = text::highlight(code, "python", text::CodeColors::LIGHT);
    auto grown = text::highlight(code + "y = 2\n", "python", text::CodeColors::LIGHT);
    // The sizes are asserted, not just expected, because the loops below index both results with
    // the same numbers.
    ASSERT_EQ(dark.size(), light.size());
    size_t differing = 0;
    // The grown text has one more line than the others. The loop stops at the lines they share,
    // whose colours the added line must not change.
    for (size_t i = 0; i < dark.size(); ++i) {
      ASSERT_EQ(dark[i].runs.size(), light[i].runs.size()) << round << " line " << i;
      for (size_t k = 0; k < dark[i].runs.size(); ++k) {
        EXPECT_EQ(dark[i].runs[k].start, light[i].runs[k].start);
        EXPECT_EQ(dark[i].runs[k].length, light[i].runs[k].length);
        EXPECT_EQ(grown[i].runs[k].color, light[i].runs[k].color) << "grown from the light text";
        // The comparison adds 1 for each run whose colour differs. If one call had been given the
        // other's cached result, the sum would stay 0 and the check after the loop would fail.
        differing += dark[i].runs[k].color != light[i].runs[k].color;
      }
    }
    EXPECT_GT(differing, 0u) << round;
  }
  EXPECT_EQ(text::code_theme(text::CodeColors::DARK).background, 0x272822u);
  EXPECT_NE(text::code_theme(text::CodeColors::LIGHT).background, 0x272822u);
}

TEST(Highlight, GrowingCodeGivesTheSameResultAsWhole) {
  // The highlighter resumes a text that grew from its last whole line; the
  // result must match highlighting the final text afresh, also when the
  // growth closes a multi-line construct.
  std::string code = "s = \"\"\"first\nsecond\n\"\"\"\nx = 1  # c\n";
  std::vector<text::HighlightedLine> grown;
  // The text grows one byte at a time, so each call can resume from the one before. The triple
  // quote opens at n = 7 and stays open across two line ends, so many prefixes stop inside the
  // string. The result of the last call, for the whole code, is the one kept.
  for (size_t n = 1; n <= code.size(); ++n) grown = text::highlight(code.substr(0, n), "python");
  auto fresh = text::highlight(code + "\n", "python");
  // Four newlines give four lines: the last one ends a line and does not start an empty fifth.
  ASSERT_EQ(grown.size(), 4u);
  for (size_t i = 0; i < grown.size(); ++i) {
    EXPECT_EQ(grown[i].text, fresh[i].text);
    ASSERT_EQ(grown[i].runs.size(), fresh[i].runs.size()) << i;
    for (size_t k = 0; k < grown[i].runs.size(); ++k) {
      EXPECT_EQ(grown[i].runs[k].start, fresh[i].runs[k].start);
      EXPECT_EQ(grown[i].runs[k].color, fresh[i].runs[k].color);
    }
  }
  // Multi-byte text keeps its byte offsets right.
  auto u = text::highlight("x = \"\u00e9\U0001F600\"  # \u00fc\n", "python");
  ASSERT_EQ(u.size(), 1u);
  for (const auto& r : u[0].runs) EXPECT_LE(r.start + r.length, u[0].text.size());
  // Without its newline this line has 13 characters but 18 bytes: two letters take two bytes each
  // and the emoji four. The final comment run must end at the byte count; offsets counted in
  // characters would stop at 13.
  EXPECT_EQ(u[0].runs.back().start + u[0].runs.back().length, u[0].text.size());
}

// A title is one row of the border even when it holds a line break (a file
// name can): it once split the top border over two rows.
TEST(CodePanel, LineBreakInTheTitleStaysOnTheBorder) {
  auto lines = tui::render_code_panel("x\n", "", 20, {.title = "a\nb", .unicode = false});
  auto text = plain_lines(lines);
  ASSERT_EQ(text.size(), 3u);
  // The break becomes one blank. "+- a b " takes 7 columns, then 12 dashes and the corner complete
  // the 20.
  EXPECT_EQ(text[0], "+- a b ------------+");
  for (const auto& l : lines) {
    EXPECT_EQ(tui::line_text(l).find('\n'), std::string::npos);
    EXPECT_EQ(tui::line_width(l), 20);
  }
}

TEST(CodePanel, TitledBoxWithLineNumbersAndNoWrapping) {
  // The second line is far wider than the panel, yet the result must have four rows: two borders
  // and one row for each code line.
  std::string code = "a = 1\n" + std::string(60, 'b') + "\n";
  auto lines = tui::render_code_panel(code, "python", 30, {.title = "codeview \u00b7 python"});
  auto text = plain_lines(lines);
  ASSERT_EQ(text.size(), 4u);
  EXPECT_EQ(text[0], "\u250C\u2500 codeview \u00b7 python \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510");
  EXPECT_EQ(text[1], "\u2502 1  a = 1                   \u2502");
  // A line cut at the edge ends in a mark, never silently.
  EXPECT_EQ(text[2], "\u2502 2  " + std::string(22, 'b') + "\u2026 \u2502");
  EXPECT_TRUE(text[3].starts_with("\u2514\u2500"));
  for (const auto& l : lines) EXPECT_EQ(tui::line_width(l), 30);

  // At width 12 the title has 7 columns between "+- " and " +". The ASCII mark takes three of
  // them, so four characters of the title remain: "a ve...".
  auto ascii = plain_lines(tui::render_code_panel("x\n", "", 12, {.title = "a very long title", .unicode = false}));
  EXPECT_EQ(ascii, (Lines{"+- a ve... +", "| 1  x     |", "+----------+"}));
  // Ten lines or more widen the number column.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "l\n";
  auto t = plain_lines(tui::render_code_panel(ten, "", 20, {}));
  // Row 0 is the top border, so code line n is in row n. With ten lines the numbers are two
  // columns wide and 1 is aligned to the right.
  EXPECT_EQ(t[1], "\u2502  1  l            \u2502");
  EXPECT_EQ(t[10], "\u2502 10  l            \u2502");
}
