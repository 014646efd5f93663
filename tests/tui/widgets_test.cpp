/*
 * Lays out and draws widgets off screen and compares the rows with expected text, from plain
 * wrapping up to scrolling and editing. render_lines draws at a given size and returns rows
 * without trailing blanks; render_styled_lines also shows colours and attributes. Several
 * scrolling and cursor checks depend on an earlier render, because page size and visual rows come
 * from the size last drawn. The closing tests count measurements and change the size between
 * frames.
 */
#include <gtest/gtest.h>

#include "tui/scroll.h"
#include "tui/text.h"
#include "tui/textarea.h"
#include "tui/unicode.h"

namespace zelkor::tui {
namespace {

using Lines = std::vector<std::string>;

TEST(WrapText, BreaksAtBlanksElseInsideWords) {
  auto lines = [](std::string_view s, int w) {
    Lines out;
    // wrap_text returns byte ranges into the text. The blank or newline at a break belongs to no
    // range, so "the quick" ends before its blank and the next row starts at "brown".
    for (auto r : wrap_text(s, w)) out.emplace_back(s.substr(r.start, r.end - r.start));
    return out;
  };
  EXPECT_EQ(lines("the quick brown fox", 10), (Lines{"the quick", "brown fox"}));
  EXPECT_EQ(lines("abcdefghij", 4), (Lines{"abcd", "efgh", "ij"}));
  EXPECT_EQ(lines("a\n\nb", 10), (Lines{"a", "", "b"}));
  EXPECT_EQ(lines("\u4e2d\u6587\u5b57", 5), (Lines{"\u4e2d\u6587", "\u5b57"}));
  EXPECT_EQ(lines("\u4e2d", 1), (Lines{"\u4e2d"}));  // wider than the line: still progresses
  EXPECT_EQ(lines("", 5), (Lines{""}));
  // A blank carrying a combining mark is drawn: it counts like a character.
  for (auto l : lines("ab \u06e7cd ef", 3)) EXPECT_LE(display_width(l), 3) << l;
}

TEST(TextWidget, WrapsAlignsAndSanitizes) {
  Text t("hello wide world", Style{});
  EXPECT_EQ(render_lines(t, 10, 3), (Lines{"hello wide", "world", ""}));
  t.box.align_h = Align::CENTER;
  // Rows are centred one by one: 12 - 10 leaves 1 column in front, and 12 - 5 = 7 halves to 3,
  // rounded down.
  EXPECT_EQ(render_lines(t, 12, 2), (Lines{" hello wide", "   world"}));
  t.box.align_h = Align::END;
  EXPECT_EQ(render_lines(t, 12, 2)[1], "       world");
  Text raw("evil\x1b[2Jbell\x07", Style{});
  EXPECT_EQ(render_lines(raw, 30, 1)[0], "evil\u241b[2Jbell\u2407");
  Text tabs("a\tb\n\tc", Style{});
  // Tab stops lie eight columns apart, counted from the start of the line.
  EXPECT_EQ(render_lines(tabs, 20, 2), (Lines{"a       b", "        c"}));
  Text cut("a long line here", Style{});
  EXPECT_EQ(render_lines(cut, 8, 3), (Lines{"a long", "line", "here"}));
  cut.wrap = false;  // after a first layout: the next one follows the flag
  cut.use_ellipsis = true;
  EXPECT_EQ(render_lines(cut, 8, 1)[0], "a long \u2026");
}

TEST(TextWidget, StyledRunsKeepTheirStyles) {
  Text t(Spans{{"ab", fg("#ff0000").bold()}, {"cd", {}}});
  t.box.text.fg = Color::parse("#00ff00");
  auto styled = render_styled_lines(t, 4, 1);
  // A run without a colour takes the one of the box; the red run keeps its own. A dash stands for
  // no background.
  EXPECT_EQ(styled[0], "[#ff0000 - b]ab[#00ff00 -]cd");
}

TEST(TextWidget, PreStyledLinesStayRows) {
  Text t;
  t.wrap = false;
  t.set_lines({{{"# Title", fg("#fab283").bold()}}, {}, {{"code(", {}}, {"x\ny", fg("#7fd88f")}, {")", {}}}});
  EXPECT_EQ(render_lines(t, 20, 3), (Lines{"# Title", "", "code(x\u240ay)"}));
  EXPECT_EQ(render_styled_lines(t, 8, 1)[0], "[#fab283 - b]# Title[- -] ");
}

TEST(Layout, FixedAutoFractionPaddingAndDocking) {
  Widget root;
  auto* top = root.mount(std::make_unique<Text>("top", Style{}));
  top->box.padding = Edges{1, 0, 0, 2};
  auto* fill = root.mount(std::make_unique<Text>("fill", Style{}));
  fill->box.height = Dim::fr(1);
  auto* fixed = root.mount(std::make_unique<Text>("fixed", Style{}));
  fixed->box.height = Dim::cells(2);
  auto* bottom = root.mount(std::make_unique<Text>("docked", Style{}));
  bottom->box.dock_bottom = true;
  auto lines = render_lines(root, 10, 8);
  EXPECT_EQ(lines, (Lines{"", "  top", "fill", "", "", "fixed", "", "docked"}));
  EXPECT_EQ(fill->region().h, 3);
  // Two fractions share what is left by weight.
  fixed->box.height = Dim::fr(2);
  fixed->refresh(true);
  render_lines(root, 10, 8);
  // Now 5 rows are shared at 1 to 2: 5 * 2 / 3 is 3.33, giving fixed 3 rows and fill the other 2.
  EXPECT_EQ(fill->region().h + fixed->region().h, 5);
  EXPECT_EQ(fixed->region().h, 3);
}

TEST(Layout, BordersSolidAsciiOneSideAndCentring) {
  Widget root;
  root.box.align_h = Align::CENTER;
  root.box.align_v = Align::CENTER;
  auto* dialog = root.mount(std::make_unique<Text>("hi", Style{}));
  dialog->box.width = Dim::cells(6);
  dialog->box.border = Border::solid();
  // Width 6 in 10 columns leaves 2 on either side; one text row plus two border rows leaves one
  // blank row above and below.
  EXPECT_EQ(render_lines(root, 10, 5), (Lines{"", "  \u250c\u2500\u2500\u2500\u2500\u2510",
                                             "  \u2502hi  \u2502", "  \u2514\u2500\u2500\u2500\u2500\u2518", ""}));
  dialog->border_override = Border::ascii();
  dialog->refresh(true);
  EXPECT_EQ(render_lines(root, 10, 5)[1], "  +----+");
  // With just a left side there are no border rows, so the dialog is one row high and sits in the
  // middle of three.
  dialog->border_override = Border::ascii(Color::parse("#484848"), side::LEFT);
  dialog->refresh(true);
  EXPECT_EQ(render_lines(root, 10, 3)[1], "  |hi");
}

TEST(Layout, MaxHeightPercentAndMinHeight) {
  Widget root;
  auto* t = root.mount(std::make_unique<Text>("1\n2\n3\n4\n5\n6\n7\n8\n9\n10", Style{}));
  t->box.max_height = Dim::percent(50);
  render_lines(root, 5, 10);
  EXPECT_EQ(t->region().h, 5);
  t->box.max_height = {};
  t->box.min_height = 12;
  t->refresh(true);
  EXPECT_EQ(t->outer_height(5, 20), 12);
}

// A scroll view of numbered one-line blocks.
struct ScrollFixture : ::testing::Test {
  ScrollView view;
  // Borrowed pointers; the view owns the blocks, so an entry may be used only while its block is
  // mounted.
  std::vector<Text*> blocks;
  void SetUp() override {
    // The blocks are one row high, so block i starts at row i and expected offsets can be read off
    // the block number.
    for (int i = 0; i < 100; ++i)
      blocks.push_back(view.mount(std::make_unique<Text>("block " + std::to_string(i), Style{})));
  }
};

TEST_F(ScrollFixture, DrawsOnlyVisibleBlocksAndScrolls) {
  auto lines = render_lines(view, 20, 10);
  EXPECT_EQ(lines.front(), "block 0");
  EXPECT_EQ(lines.back(), "block 9");
  EXPECT_EQ(view.max_scroll_y(), 90);
  EXPECT_FALSE(view.is_at_bottom());
  view.scroll_end();
  lines = render_lines(view, 20, 10);
  EXPECT_EQ(lines.front(), "block 90");
  EXPECT_EQ(lines.back(), "block 99");
  EXPECT_TRUE(view.is_at_bottom());
  // Only the blocks in view were drawn in that frame.
  EXPECT_TRUE(blocks[95]->painted_in(1));
  EXPECT_FALSE(blocks[50]->painted_in(1));
  view.page_up();
  EXPECT_EQ(view.scroll_y(), 80);
  EXPECT_FALSE(view.is_at_bottom());
  view.scroll_to(89);
  EXPECT_TRUE(view.is_at_bottom());  // one row short still counts as the bottom
  view.scroll_to(500);
  EXPECT_EQ(view.scroll_y(), 90);
  view.scroll_to(-5);
  EXPECT_EQ(view.scroll_y(), 0);
  view.page_down();
  EXPECT_EQ(render_lines(view, 20, 10).front(), "block 10");
}

TEST_F(ScrollFixture, WheelIsAUserGestureAndGrowingContentFollowsScrollEnd) {
  int gestures = 0;
  view.on_user_scroll = [&] { ++gestures; };
  render_lines(view, 20, 10);
  MouseEvent wheel;
  wheel.kind = MouseEvent::WHEEL_DOWN;
  EXPECT_TRUE(view.on_mouse(wheel));
  EXPECT_EQ(view.scroll_y(), 3);
  EXPECT_EQ(gestures, 1);
  view.scroll_end();
  // Content added after scroll_end in the same turn is still shown.
  blocks[99]->update("block 99\nmore\nlines");
  auto lines = render_lines(view, 20, 10);
  EXPECT_EQ(lines.back(), "lines");
  // Block 99 now has three rows: 99 + 3. Removing 50 one-row blocks later leaves 52.
  EXPECT_EQ(view.virtual_height(), 102);
  // Removing blocks updates the arithmetic.
  view.remove_children(0, 50);
  render_lines(view, 20, 10);
  EXPECT_EQ(view.virtual_height(), 52);
  // The old offset lay past the end of the shorter content; it has to be pulled back to at most
  // 42.
  EXPECT_LE(view.scroll_y(), view.max_scroll_y());
}

TEST_F(ScrollFixture, ScrollToWidgetBringsItIntoView) {
  render_lines(view, 20, 10);
  view.scroll_to_widget(blocks[30]);
  // The view moves as little as needed. Row 30 is below it and becomes the last row, 30 - 10 + 1 =
  // 21; row 5 is then above it and becomes the first.
  EXPECT_EQ(view.scroll_y(), 21);
  view.scroll_to_widget(blocks[5]);
  EXPECT_EQ(view.scroll_y(), 5);
}

TEST(TextAreaEditing, TypingLinesBackspaceAndCursor) {
  TextArea ta;
  for (char c : std::string("hello")) ta.on_key(KeyEvent{std::string(1, c), 0});
  ta.on_key(KeyEvent{"enter", 0});
  ta.on_key(KeyEvent{"w", 0});
  EXPECT_EQ(ta.text(), "hello\nw");
  EXPECT_EQ(ta.cursor(), (Location{1, 1}));
  ta.on_key(KeyEvent{"backspace", 0});
  ta.on_key(KeyEvent{"backspace", 0});  // joins the lines
  EXPECT_EQ(ta.text(), "hello");
  EXPECT_EQ(ta.cursor(), (Location{0, 5}));
  ta.set_cursor({0, 2});
  ta.on_key(KeyEvent{"X", 0});
  EXPECT_EQ(ta.text(), "heXllo");
  ta.on_key(KeyEvent{"delete", 0});
  EXPECT_EQ(ta.text(), "heXlo");
  ta.on_key(KeyEvent{"home", 0});
  EXPECT_EQ(ta.cursor().column, 0);
  ta.on_key(KeyEvent{"end", 0});
  EXPECT_EQ(ta.cursor().column, 5);
  ta.on_key(KeyEvent{"w", mod::CTRL});
  EXPECT_EQ(ta.text(), "");
  // Keys it does not own go on to the screen and the application.
  EXPECT_FALSE(ta.on_key(KeyEvent{"q", mod::CTRL}));
  EXPECT_FALSE(ta.on_key(KeyEvent{"f1", 0}));
}

TEST(TextAreaEditing, ClustersAndColumnsInCodePoints) {
  TextArea ta;
  ta.set_text("a\u00e9\U0001F600b");
  // set_text leaves the cursor at the end; column 4 counts code points, though the text has 8
  // bytes.
  EXPECT_EQ(ta.cursor(), (Location{0, 4}));
  ta.on_key(KeyEvent{"left", 0});
  ta.on_key(KeyEvent{"left", 0});
  EXPECT_EQ(ta.cursor(), (Location{0, 2}));
  ta.on_key(KeyEvent{"backspace", 0});
  EXPECT_EQ(ta.text(), "a\U0001F600b");
  ta.set_cursor({5, 99});  // clamped
  EXPECT_EQ(ta.cursor(), (Location{0, 3}));
}

TEST(TextAreaEditing, PasteWithLineBreaksAndControls) {
  TextArea ta;
  ta.set_text("ab");
  ta.set_cursor({0, 1});
  // A carriage return with its newline counts as one line break, and ESC turns into a visible
  // symbol. The last row then holds 3, the symbol, [, 0 and m before the cursor, hence column 5.
  ta.on_paste("1\r\n2\n3\x1b[0m");
  EXPECT_EQ(ta.text(), "a1\n2\n3\u241b[0mb");
  EXPECT_EQ(ta.cursor(), (Location{2, 5}));
  EXPECT_EQ(ta.line_count(), 3);
}

TEST(TextAreaEditing, UpDownMoveByVisualRowsAndKeepTheColumn) {
  TextArea ta;
  ta.set_text("first line\nx\nthird line");
  ta.set_cursor({2, 7});
  // Up and down work on wrapped rows, so the area is drawn once to give it a width.
  render_lines(ta, 30, 3);
  ta.on_key(KeyEvent{"up", 0});
  // Row 1 has one character, so the cursor stops at column 1, but 7 is remembered and returns on
  // the longer rows.
  EXPECT_EQ(ta.cursor(), (Location{1, 1}));
  ta.on_key(KeyEvent{"up", 0});
  EXPECT_EQ(ta.cursor(), (Location{0, 7}));
  EXPECT_TRUE(ta.cursor_at_first_row());
  ta.on_key(KeyEvent{"up", 0});
  EXPECT_EQ(ta.cursor(), (Location{0, 7}));
  ta.on_key(KeyEvent{"down", 0});
  ta.on_key(KeyEvent{"down", 0});
  EXPECT_EQ(ta.cursor(), (Location{2, 7}));
}

TEST(TextAreaEditing, HeightFitsContentBetweenOneAndTwelveRows) {
  TextArea ta;
  EXPECT_EQ(ta.outer_height(20), 1);
  ta.set_text("1\n2\n3");
  EXPECT_EQ(ta.outer_height(20), 3);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "line " + std::to_string(i) + "\n";
  ta.set_text(many);
  // 200 lines and the empty one after the last newline make 201 rows, cut to 12.
  EXPECT_EQ(ta.outer_height(20), 12);
  // A long line wraps and counts its rows.
  ta.set_text(std::string(50, 'x'));
  EXPECT_EQ(ta.outer_height(11), 5);
  // The view follows the cursor: the last lines are shown.
  ta.set_text(many);
  auto lines = render_lines(ta, 20, 12);
  EXPECT_EQ(lines[10], "line 199");
}

TEST(TextAreaEditing, PlaceholderWhenEmpty) {
  TextArea ta;
  ta.placeholder = "Type here";
  EXPECT_EQ(render_lines(ta, 20, 1)[0], "Type here");
  ta.set_text("x");
  EXPECT_EQ(render_lines(ta, 20, 1)[0], "x");
}

TEST(InputField, MaskingSubmitAndScrolling) {
  Input in;
  in.box.border = Border{};
  in.box.padding = {};
  std::string submitted;
  in.on_submit = [&](const std::string& v) { submitted = v; };
  in.password = true;
  for (char c : std::string("secret")) in.on_key(KeyEvent{std::string(1, c), 0});
  // Masking affects drawing alone: the value is kept as typed and enter submits it.
  EXPECT_EQ(render_lines(in, 20, 1)[0], "\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_TRUE(in.on_key(KeyEvent{"enter", 0}));
  EXPECT_EQ(submitted, "secret");
  in.password = false;
  in.on_paste("multi\nline");
  EXPECT_EQ(in.value(), "secretmulti line");
  // Only the part around the cursor shows in a narrow field.
  EXPECT_EQ(render_lines(in, 5, 1)[0], "line");
  in.set_value("");
  in.placeholder = "Type to filter...";
  EXPECT_EQ(render_lines(in, 30, 1)[0], "Type to filter...");
}

TEST(ListRowWidget, MarkerAndSelectionTint) {
  Theme th = Theme::make("t", "#ff0000", "#000000", "#000000", "#000000", "#000000", "#000000", "#ffffff",
                         "#000000", "#000000", "#000000", "#000000");
  ListRow row("item", false);
  EXPECT_EQ(render_lines(row, 10, 1, &th)[0], "   item");
  row.set_selected(true);
  EXPECT_EQ(render_lines(row, 10, 1, &th)[0], " > item");
  // Primary text on 15 % primary over the black below.
  EXPECT_EQ(render_styled_lines(row, 10, 1, &th)[0].substr(0, 19), "[#ff0000 #260000] >");
}

}  // namespace
}  // namespace zelkor::tui

namespace zelkor::tui {
namespace {

// A block that counts how often it is measured.
struct CountedBlock : Text {
  CountedBlock(std::string s, int* calls) : Text(std::move(s), Style{}), calls(calls) {}
  // Counts, then measures as Text does, so the layout is the same as with plain blocks.
  int content_height(int w) override {
    ++*calls;
    return Text::content_height(w);
  }
  int* calls;
};

// Heights depend on the width, which is unknown before the first draw. Mounting and scroll_end
// therefore measure nothing: the request for the end is kept, is_at_bottom already reports it, and
// the first draw measures and scrolls.
TEST(ScrollMeasuring, WaitsForTheWidthOfTheFirstDraw) {
  ScrollView view;
  int calls = 0;
  for (int i = 0; i < 2000; ++i) view.mount(std::make_unique<CountedBlock>("block " + std::to_string(i), &calls));
  view.scroll_end();
  EXPECT_TRUE(view.is_at_bottom());
  EXPECT_EQ(view.virtual_height(), 0);
  EXPECT_EQ(calls, 0);
  auto lines = render_lines(view, 30, 10);
  EXPECT_EQ(lines.back(), "block 1999");
  EXPECT_EQ(calls, 2000);  // each block once, at the real width
  // A block asked for before the first draw is shown by it.
  ScrollView fresh;
  for (int i = 0; i < 100; ++i) fresh.mount(std::make_unique<Text>("block " + std::to_string(i), Style{}));
  fresh.scroll_to_widget(fresh.children()[50].get());
  // Coming from above, the view stops once block 50 is its last row.
  EXPECT_EQ(render_lines(fresh, 30, 10).back(), "block 50");
}

TEST(ScrollResize, KeepsTheEndOrTheTopBlockWhenTheSizeChanges) {
  // The label is about 84 columns long: two rows at widths 60 and 80, one at 120. The first case
  // changes the height alone, the others also rewrap the blocks.
  struct Case {
    int w1, h1, w2, h2;
  } cases[] = {{80, 24, 80, 18}, {120, 40, 60, 15}, {60, 15, 120, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w1) + "x" + std::to_string(c.h1) + " to " + std::to_string(c.w2) + "x" +
                 std::to_string(c.h2));
    ScrollView view;
    for (int i = 0; i < 500; ++i)
      view.mount(std::make_unique<Text>("block " + std::to_string(i) + " with enough words to wrap at sixty columns "
                                        "but not at a hundred and twenty",
                                        Style{}));
    view.scroll_end();
    render_lines(view, c.w1, c.h1);
    auto lines = render_lines(view, c.w2, c.h2);
    EXPECT_TRUE(view.is_at_bottom());
    // Guards size() - 2 below, which would wrap around with a single row.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.back().ends_with("twenty")) << lines.back();
    // Block 499 may take one row or two, so its start is looked for in the last two rows joined.
    EXPECT_NE((lines[lines.size() - 2] + lines.back()).find("block 499"), std::string::npos);
    // Elsewhere, the block at the top stays at the top.
    view.scroll_to_widget(view.children()[100].get());
    // rfind from position 0 is a prefix test. For the block to stay on top, the row offset has to
    // change with the width: the 100 blocks above it take 200 rows at 60 columns and 100 at 120.
    EXPECT_EQ(render_lines(view, c.w2, c.h2).front().rfind("block 100 ", 0), 0u);
    EXPECT_EQ(render_lines(view, c.w1, c.h1).front().rfind("block 100 ", 0), 0u);
  }
}

}  // namespace
}  // namespace zelkor::tui
