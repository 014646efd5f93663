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

TEST(CodePanel, BoxFitsTheWidgetWidth) {
  CodePanel panel("print('x')\n", "python", {.title = "codeview \u00b7 python", .unicode = false});
  auto lines = render_lines(panel, 24, 3);
  EXPECT_EQ(lines, (Lines{"+- codeview \u00b7 python --+", "| 1  print('x')        |", "+----------------------+"}))
      << "the title keeps its own characters; only the box is ASCII";
}
