// The Markdown view and the code panel as widgets: what they draw, and that
// they lay their text out again only when the text or the width changes.
#include <gtest/gtest.h>

#include "tui/markdown_view.h"

using namespace zelkor::tui;
using Lines = std::vector<std::string>;

TEST(MarkdownView, DrawsTheDocumentAndMeasuresItsHeight) {
  MarkdownView view("# Hi\n\n- one\n- two words here");
  EXPECT_EQ(view.outer_height(20), 5);
  auto lines = render_lines(view, 12, 6);
  EXPECT_EQ(lines, (Lines{"Hi", "\u2550\u2550", "", "\u2022 one", "\u2022 two words", "  here"}));
  // Taller than the space it is given: cut at the bottom, nothing drawn outside.
  EXPECT_EQ(render_lines(view, 12, 2), (Lines{"Hi", "\u2550\u2550"}));
}

TEST(MarkdownView, LaysOutOnlyWhenTextOrWidthChanges) {
  MarkdownView view("some **text**");
  render_lines(view, 40, 3);
  render_lines(view, 40, 3);
  EXPECT_EQ(view.layouts(), 1);
  render_lines(view, 20, 3);
  render_lines(view, 40, 3);  // both widths stay cached
  EXPECT_EQ(view.layouts(), 2);
  view.update("some **text**");  // the same text: nothing to do
  render_lines(view, 40, 3);
  EXPECT_EQ(view.layouts(), 2);
  view.update("other text");
  EXPECT_EQ(render_lines(view, 40, 1), (Lines{"other text"}));
  EXPECT_EQ(view.layouts(), 3);
  view.set_unicode(false);
  view.update("- a");
  EXPECT_EQ(render_lines(view, 40, 1), (Lines{"* a"}));
}

TEST(MarkdownView, StylesReachTheCells) {
  MarkdownView view("**b** `c`");
  auto styled = render_styled_lines(view, 20, 1);
  ASSERT_EQ(styled.size(), 1u);
  EXPECT_NE(styled[0].find(" b]b"), std::string::npos) << styled[0];  // bold run
}

// Code takes the colours of the theme it is drawn in: the dark code theme on
// a dark theme, the theme's panel on a light one; a view laid out under one
// kind of theme lays its code out again under the other, and back.
TEST(MarkdownView, CodeFollowsTheKindOfTheme) {
  Theme dark = Theme::make("d", "#0178d4", "#004578", "#ffa62b", "#ba3c5b", "#ffa62b", "#4ebf71", "#e0e0e0",
                           "#121212", "#1e1e1e", "#2a2a2a", "#333333", true);
  Theme light = Theme::make("l", "#0968d8", "#8250df", "#bf3989", "#cf222e", "#9a6700", "#1a7f37", "#1f2328",
                            "#ffffff", "#f6f8fa", "#eaeef2", "#dde3e9", false);
  const std::string panel = light.get(ThemeSlot::PANEL).hex();
  const std::string monokai = "#272822";
  const std::string md = "text\n\n```python\ndef f(): return 1  # c\n```\n";
  MarkdownView view(md);
  CodePanel code("def f(): return 1  # c\n", "python");
  for (RichLines* w : {static_cast<RichLines*>(&view), static_cast<RichLines*>(&code)}) {
    auto on_dark = render_styled_lines(*w, 40, 6, &dark);
    auto on_light = render_styled_lines(*w, 40, 6, &light);
    auto again = render_styled_lines(*w, 40, 6, &dark);
    EXPECT_EQ(again, on_dark);
    bool dark_has_monokai = false, light_has_panel = false;
    for (const auto& l : on_dark) dark_has_monokai = dark_has_monokai || l.find(monokai) != std::string::npos;
    for (const auto& l : on_light) {
      light_has_panel = light_has_panel || l.find(" " + panel + "]") != std::string::npos;
      EXPECT_EQ(l.find(monokai), std::string::npos) << l;
    }
    EXPECT_TRUE(dark_has_monokai) << on_dark[3];
    EXPECT_TRUE(light_has_panel) << on_light[3];
  }
}

TEST(CodePanel, BoxFitsTheWidgetWidth) {
  CodePanel panel("print('x')\n", "python", {.title = "codeview \u00b7 python", .unicode = false});
  auto lines = render_lines(panel, 24, 3);
  EXPECT_EQ(lines, (Lines{"+- codeview \u00b7 python --+", "| 1  print('x')        |", "+----------------------+"}))
      << "the title keeps its own characters; only the box is ASCII";
}

namespace zelkor::tui {
namespace {

// Answers of the kind models write: prose, lists, code, tables, quotes.
const char* const ANSWERS[] = {
    "# Plan\n\nFirst we read the file.\nThen we **edit** it.\n\n- one\n- two\n\n  still two\n- three\n\n"
    "1. first\n2. second\n\n10. tenth\n\nAfter the list.\n\n```python\ndef f():\n\n    return 1\n```\n\n"
    "| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n\n> another quote\n\n---\n\nThe end.\n",
    "Here is code:\n\n    indented code\n\n    more code\n\nText after.\n\n~~~\nfenced with tildes\n\n~~~\n\n"
    "* [ ] task\n* [x] done\n\nSetext heading\n==============\n\nFinal words with `code` and a "
    "https://example.com link.\n",
    "Para [link][ref] above its definition.\n\nMore text.\n\n[ref]: https://example.com\n\nAfter.\n",
    "<!-- a comment\n\nstill the comment -->\n\nText.\n\n<div>\nhtml\n</div>\n\nEnd.\n",
    "- a\n\n- b\n\nnot in the list\n\n  indented after\n\n\n\nMany blank lines.\n\n```\nunclosed fence\n\nstill code\n",
    // Fence-like lines that an HTML block swallows; fences inside list items
    // that a less indented line ends.
    "</div>\n```py\n\n`code`\n|---|---|\n```\n<div>\n|---|---|\n\n# head\n",
    "- item\n   ```\n1. one\n\n1. a\n\n   ```\n   x\n  ```\n\n# head\n>\n",
    "1. Step one:\n   ```bash\n   make\n\n   make test\n   ```\n\n2. Step two.\n\nDone.\n",
    // Backticks after a backtick run: a code span, not a fence.
    "Before\n\n```x`y\ncode?\n```\n\nAfter\n\nEnd\n",
};

TEST(MarkdownStreaming, GrowingTextLaysOutLikeAFullRenderAtEverySplit) {
  for (const char* answer : ANSWERS) {
    std::string text = answer;
    for (int width : {30, 80}) {
      MarkdownView view;
      // Growing by a few bytes at a time, as tokens arrive; every prefix is
      // compared with a fresh render of the same text.
      for (size_t n = 0; n <= text.size(); n += 3) {
        std::string prefix = text.substr(0, n);
        view.update(prefix);
        ASSERT_EQ(view.lines_at(width), render_markdown(prefix, width)) << "width " << width << " at " << n << ":\n"
                                                                         << prefix;
      }
      view.update(text);
      EXPECT_EQ(view.lines_at(width), render_markdown(text, width));
      // Changing earlier text starts over.
      std::string edited = "Changed start.\n\n" + text.substr(text.size() / 2);
      view.update(edited);
      EXPECT_EQ(view.lines_at(width), render_markdown(edited, width));
    }
  }
}

TEST(MarkdownStreaming, StablePrefixEndsBeforeTheLastBlockThatCanStillChange) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "Paragraph " + std::to_string(i) + " with some words.\n\n";
  EXPECT_EQ(markdown_stable_prefix(text, 0, nullptr), text.rfind("Paragraph 49"));
  bool global = false;
  std::string with_ref = text + "[x]: https://example.com\n";
  markdown_stable_prefix(with_ref, 0, &global);
  EXPECT_TRUE(global);
  // Fences hold blank lines; an unfinished line decides nothing.
  EXPECT_EQ(markdown_stable_prefix("a\n\n```\nx\n\ny\n", 0, nullptr), 3u);
  EXPECT_EQ(markdown_stable_prefix("a\n\nb", 0, nullptr), 0u);
  EXPECT_EQ(markdown_stable_prefix("- a\n\n- b\n", 0, nullptr), 0u);
  // A lone carriage return ends a line (here a fence) for the parser: the
  // text is rendered whole rather than cut where a line feed comes.
  global = false;
  EXPECT_EQ(markdown_stable_prefix("a\n\n```\rx\n\ny\n\nz\n", 0, &global), 0u);
  EXPECT_TRUE(global);
}

}  // namespace
}  // namespace zelkor::tui
