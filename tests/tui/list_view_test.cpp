/*
 * Draws a ListView off screen and checks which rows appear, where the selection sits and which
 * callbacks run. Keys go straight to on_key, except in the last test, where an App routes a mouse
 * press to the list. The key test renders after each step before it looks at the first visible
 * row.
 */
#include "tui/list_view.h"

#include <gtest/gtest.h>

#include "tui/app.h"

namespace zelkor::tui {
namespace {

using Lines = std::vector<std::string>;

TEST(ListView, DrawsOnlyTheVisibleRowsOfAHugeList) {
  ListView list;
  size_t asked = 0;
  list.set_rows(100'000, [&](size_t i) {
    ++asked;
    return Spans{{"row " + std::to_string(i), {}}};
  });
  list.box.height = Dim::cells(4);
  EXPECT_EQ(render_lines(list, 12, 4), (Lines{" > row 0", "   row 1", "   row 2", "   row 3"}));
  // Four visible rows cost four calls of the row function, and the next frame, at the other end,
  // costs four more; the 100,000 rows are not walked.
  EXPECT_EQ(asked, 4u);
  list.on_key(KeyEvent{"end", 0});
  EXPECT_EQ(render_lines(list, 12, 4), (Lines{"   row 99996", "   row 99997", "   row 99998", " > row 99999"}));
  EXPECT_EQ(asked, 8u);
}

TEST(ListView, CursorKeysMoveTheSelectionAndKeepItInView) {
  ListView list;
  std::vector<std::string> items;
  for (int i = 0; i < 20; ++i) items.push_back("item " + std::to_string(i));
  list.set_items(items);
  std::vector<size_t> highlighted;
  list.on_highlight = [&](size_t i) { highlighted.push_back(i); };
  // Paging depends on the height of the drawn list. With five rows a page is four, so from row 1
  // pagedown selects 5, and the first row becomes 1 to keep 5 as the last one in view.
  render_lines(list, 20, 5);
  struct Step {
    const char* key;
    size_t selected, first;
  } steps[] = {
      {"down", 1, 0},      {"pagedown", 5, 1},  {"pagedown", 9, 5}, {"up", 8, 5},     {"end", 19, 15},
      {"down", 19, 15},    {"pageup", 15, 15},  {"pageup", 11, 11}, {"home", 0, 0},   {"up", 0, 0},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(list.on_key(KeyEvent{s.key, 0})) << s.key;
    render_lines(list, 20, 5);
    EXPECT_EQ(list.selected(), s.selected) << s.key;
    EXPECT_EQ(list.first_visible(), s.first) << s.key;
  }
  // Ten keys give eight entries: down on row 19 and up on row 0 are handled but change nothing.
  EXPECT_EQ(highlighted, (std::vector<size_t>{1, 5, 9, 8, 19, 15, 11, 0}));  // only real moves
  EXPECT_FALSE(list.on_key(KeyEvent{"x", 0}));  // left to the bindings
}

TEST(ListView, EmptyListShowsItsTextAndChoosesNothing) {
  ListView list;
  list.empty_text = "No matches";
  int chosen = 0;
  list.on_select = [&](size_t) { ++chosen; };
  EXPECT_EQ(render_lines(list, 20, 1), (Lines{"   No matches"}));
  EXPECT_EQ(list.selected(), std::nullopt);
  EXPECT_FALSE(list.on_key(KeyEvent{"enter", 0}));
  EXPECT_FALSE(list.on_key(KeyEvent{"down", 0}));
  EXPECT_EQ(chosen, 0);
  // The caller filters: fewer rows clamp the selection.
  list.set_items({"a", "b", "c"}, 2);
  list.set_items({"a"}, *list.selected());
  EXPECT_EQ(list.selected(), 0u);
  EXPECT_EQ(render_lines(list, 20, 1), (Lines{" > a"}));
}

TEST(ListView, LongLabelsEndInAnEllipsis) {
  ListView list;
  list.set_items({"a label far too long"});
  // The marker takes three of the twelve columns, leaving eight for the text and one for the
  // ellipsis.
  EXPECT_EQ(render_lines(list, 12, 1), (Lines{" > a label \u2026"}));
}

TEST(ListView, ClickSelectsAndChoosesTheRow) {
  struct ListApp : App {
    void compose(Screen& main) override {
      list = main.mount(std::make_unique<ListView>("list"));
      list->set_items({"alpha", "beta", "gamma"});
      list->on_select = [this](size_t i) { chosen = static_cast<int>(i); };
    }
    // Borrowed from the screen that owns the list; null until compose has run.
    ListView* list = nullptr;
    int chosen = -1;
  } app;
  app.start_headless(20, 5);
  app.feed(MouseEvent{MouseEvent::PRESS, 0, 3, 2, 0});
  EXPECT_EQ(app.list->selected(), 2u);
  EXPECT_EQ(app.chosen, 2);
  EXPECT_NE(app.snapshot()[2].find(" > gamma"), std::string::npos);
}

}  // namespace
}  // namespace zelkor::tui
