#include <gtest/gtest.h>

#include "tui/app.h"
#include "tui/textarea.h"
#include "ui/transcript/chat_area.h"

namespace zelkor::ui {
namespace {

using Lines = std::vector<std::string>;

const TranscriptLook FULL = TranscriptLook::for_depth(ColorDepth::TRUECOLOR);
const TranscriptLook ASCII = TranscriptLook::for_depth(ColorDepth::COLOR_16);

// The transcript over a prompt input, as the application lays them out.
class TranscriptApp : public tui::App {
 public:
  void compose(tui::Screen& main) override {
    area = main.mount(std::make_unique<ChatArea>("chat-area", FULL));
    input = main.mount(std::make_unique<tui::TextArea>("chat-input"));
    input->box.dock_bottom = true;
    area->set_key_target(input);
  }
  void on_mount() override { input->focus(); }
  ChatArea* area = nullptr;
  tui::TextArea* input = nullptr;
};

struct ChatAreaFixture : ::testing::Test {
  TranscriptApp app;
  void SetUp() override { app.start_headless(60, 20); }
  ChatArea& area() { return *app.area; }
  ChatScroll& scroll() { return app.area->scroll(); }
  // A frame, and what runs after it (pruning).
  void settle() {
    app.run_for(0.03);
    app.snapshot();
    app.run_for(0.03);
  }
  std::string first_id() { return scroll().children().front()->id; }
  std::string screen() {
    std::string all;
    for (auto& l : app.snapshot()) all += l + "\n";
    return all;
  }
  // Enough blocks to scroll.
  void fill(int n) {
    for (int i = 0; i < n; ++i) area().add_user_message("message " + std::to_string(i), true);
    area().scroll_to_bottom();
    settle();
  }
};

TEST_F(ChatAreaFixture, BlocksAreNumberedAndTheNumberingSurvivesClearing) {
  area().add_user_message("hi");
  area().add_assistant_message();
  area().add_compaction_divider();
  area().add_shell_output("ls", "a");
  area().add_compaction_summary("summary");
  Lines ids;
  for (auto& c : scroll().children()) ids.push_back(c->id);
  EXPECT_EQ(ids, (Lines{"msg-1", "msg-2", "msg-3", "msg-4", "msg-5"}));
  EXPECT_EQ(scroll().id, "chat-scroll");
  area().clear_messages();
  EXPECT_EQ(area().block_count(), 0u);
  area().add_user_message("again");
  EXPECT_EQ(first_id(), "msg-6");
  EXPECT_EQ(area().message_counter(), 6);
}

TEST_F(ChatAreaFixture, AnswersStartEmpty) {
  ChatMessage* m = area().add_assistant_message();
  EXPECT_EQ(m->raw_content, " ");
  EXPECT_EQ(m->role, "assistant");
  EXPECT_EQ(area().add_assistant_message("x")->raw_content, "x");
  ChatMessage* s = area().add_compaction_summary("## Summary\n\nDone *so far*.");
  ASSERT_NE(s->content_widget(), nullptr);
  settle();
  EXPECT_NE(screen().find("Done so far."), std::string::npos) << screen();
}

TEST_F(ChatAreaFixture, PruningKeepsTheNewestHundredAfterTheRefresh) {
  for (int i = 0; i < 101; ++i) area().add_user_message("m" + std::to_string(i));
  // Not during the operation: after the next frame.
  EXPECT_EQ(area().block_count(), 101u);
  settle();
  EXPECT_EQ(area().block_count(), 100u);
  EXPECT_EQ(first_id(), "msg-2");
}

TEST_F(ChatAreaFixture, NothingIsPrunedWhileTheUserReadsBack) {
  fill(100);
  area().user_scroll_up();
  ASSERT_TRUE(area().user_scrolled());
  int y = scroll().scroll_y();
  for (int i = 0; i < 5; ++i) area().add_user_message("queued " + std::to_string(i), true);
  area().scroll_to_bottom();  // the auto-scroll timer
  settle();
  EXPECT_EQ(area().block_count(), 105u);
  EXPECT_EQ(scroll().scroll_y(), y);  // a queued message does not move the view
  // Back at the bottom by a gesture: still nothing removed until a block comes.
  app.feed(tui::KeyEvent{"end", 0});  // the transcript is not focused: use the scroll view's own key
  scroll().on_key(tui::KeyEvent{"end", 0});
  EXPECT_FALSE(area().user_scrolled());
  settle();
  EXPECT_EQ(area().block_count(), 105u);
  area().add_compaction_divider();
  settle();
  EXPECT_EQ(area().block_count(), 100u);
}

TEST_F(ChatAreaFixture, ANewPromptFollowsTheBottomAgain) {
  fill(60);
  area().user_scroll_up();
  ASSERT_TRUE(area().user_scrolled());
  area().add_user_message("new prompt");
  EXPECT_FALSE(area().user_scrolled());
  settle();
  EXPECT_TRUE(scroll().is_at_bottom());
  EXPECT_NE(screen().find("new prompt"), std::string::npos);
}

TEST_F(ChatAreaFixture, WheelGesturesDecideTheReadingState) {
  fill(60);
  EXPECT_FALSE(area().user_scrolled());
  tui::MouseEvent wheel;
  wheel.kind = tui::MouseEvent::WHEEL_UP;
  wheel.x = 5;
  wheel.y = 5;
  app.feed(wheel);
  EXPECT_TRUE(area().user_scrolled());
  wheel.kind = tui::MouseEvent::WHEEL_DOWN;
  for (int i = 0; i < 3; ++i) app.feed(wheel);
  EXPECT_FALSE(area().user_scrolled());
}

TEST_F(ChatAreaFixture, PageUpWhileTheAnswerStreamsStaysPut) {
  fill(30);
  ChatMessage* m = area().add_assistant_message();
  std::string text;
  for (int i = 0; i < 40; ++i) text += "streamed line " + std::to_string(i) + "\n\n";
  m->set_content(text);
  area().scroll_to_bottom();
  settle();
  ASSERT_TRUE(scroll().is_at_bottom());
  // Page Up, then at once more text and the auto-scroll tick.
  area().user_scroll_up();
  int y = scroll().scroll_y();
  EXPECT_TRUE(area().user_scrolled());
  text += "more\n\nand more\n";
  m->set_content(text);
  area().scroll_to_bottom();
  settle();
  EXPECT_EQ(scroll().scroll_y(), y);
  EXPECT_TRUE(area().user_scrolled());
  // Page Down back to the end follows again.
  for (int i = 0; i < 20 && area().user_scrolled(); ++i) area().user_scroll_down();
  EXPECT_FALSE(area().user_scrolled());
}

TEST_F(ChatAreaFixture, TheRunningAnswerIsNeverPrunedUnderTheTurn) {
  ChatMessage* answer = area().add_assistant_message();
  ToolWidget* tool = answer->add_tool_call(make_tool_call("c1", "bash", R"({"command": "make"})"));
  // Texts typed during the turn (queued) push the answer far past the limit.
  for (int i = 0; i < 150; ++i) area().add_user_message("queued " + std::to_string(i), true);
  settle();
  EXPECT_EQ(area().block_count(), 100u);
  EXPECT_EQ(first_id(), "msg-1");  // the 51 oldest after it went
  // The turn carries on with the same pointers.
  answer->add_tool_result("c1", "built");
  EXPECT_EQ(*tool->result(), "built");
  answer->set_footer("Build", "m", 10);
  area().add_user_message("next");
  settle();
  EXPECT_EQ(area().block_count(), 100u);
  EXPECT_NE(first_id(), "msg-1");
}

TEST_F(ChatAreaFixture, HandlesReadEmptyOnceTheirBlockIsPrunedOrCleared) {
  // An answer with its footer, then enough shell output to prune it: the
  // transcript's own "answer being filled" and every outside handle let go.
  ChatMessage* first = area().add_assistant_message();
  first->add_tool_call(make_tool_call("c1", "bash", R"({"command": "make"})"));
  BlockHandle kept = first->handle();
  ToolHandle tool(kept, 0);
  first->set_footer("Build", "m", 10);
  ASSERT_EQ(tool.get(), first->tool_widgets()[0]);
  for (int i = 0; i < 105; ++i) area().add_shell_output("echo Si", "Si");
  settle();
  EXPECT_EQ(area().block_count(), 100u);
  EXPECT_EQ(kept.get(), nullptr);
  EXPECT_EQ(tool.get(), nullptr);
  // The next answer starts while the pruned one is gone (it used to be
  // written to after its memory was released).
  ChatMessage* next = area().add_assistant_message();
  BlockHandle live = next->handle();
  EXPECT_TRUE(next->in_use());
  ASSERT_EQ(live.get(), next);
  area().clear_messages();
  EXPECT_EQ(live.get(), nullptr);
  settle();
  EXPECT_EQ(area().block_count(), 0u);
  // An unpruned block keeps its handles valid.
  ChatMessage* again = area().add_assistant_message();
  BlockHandle h = again->handle();
  settle();
  EXPECT_EQ(h.get(), again);
  EXPECT_TRUE(h.same_as(again->handle()));
}

#ifndef NDEBUG
TEST(ChatAreaDeathTest, ABlockRemovedBehindTheTranscriptWhileAHandleNamesItStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TranscriptApp app;
        app.start_headless(60, 20);
        ChatMessage* m = app.area->add_assistant_message();
        BlockHandle h = m->handle();
        // Not through prune() or clear_messages(): the handle is not ended.
        app.area->scroll().remove_children();
        app.run_for(0.01);
      },
      "a live handle names a destroyed block");
}
#endif

TEST_F(ChatAreaFixture, RebuildingALongSessionMountsOnlyWhatIsKept) {
  size_t most = 0;
  for (int i = 0; i < 5000; ++i) {
    area().add_user_message("question " + std::to_string(i));
    ChatMessage* m = area().add_assistant_message("answer");
    m->set_content("answer **" + std::to_string(i) + "**");
    m->add_tool_call(make_tool_call("c", "read", R"({"filePath": "a.txt"})"));
    m->add_tool_result("c", "(End of file - total 3 lines)");
    m->set_footer("Build", "m", 0);
    most = std::max(most, area().block_count());
  }
  area().scroll_to_bottom(true);
  EXPECT_LE(most, 2 * ChatArea::MAX_VISIBLE_WIDGETS + 1);
  settle();
  EXPECT_EQ(area().block_count(), 100u);
  EXPECT_EQ(area().message_counter(), 10000);
  EXPECT_EQ(scroll().children().back()->id, "msg-10000");
  EXPECT_NE(screen().find("answer 4999"), std::string::npos) << screen();
}

TEST_F(ChatAreaFixture, ARebuildCanSkipWhatPruningWouldRemove) {
  // The caller counts the blocks first and adds only the newest hundred.
  area().add_user_message("before");
  area().clear_messages();
  area().skip_blocks(9900);
  for (int i = 0; i < 50; ++i) {
    area().add_user_message("q");
    area().add_assistant_message("a");
  }
  settle();
  EXPECT_EQ(area().block_count(), 100u);
  EXPECT_EQ(first_id(), "msg-9902");
  EXPECT_EQ(scroll().children().back()->id, "msg-10001");
}

TEST_F(ChatAreaFixture, KeysTypedAfterAClickOnTheTranscriptReachTheInput) {
  ChatMessage* m = area().add_assistant_message();
  m->update_reasoning("**Plan**\ndetails", true);
  settle();
  // Find the reasoning line on screen and click it.
  Lines shown = app.snapshot();
  int row = -1;
  for (size_t i = 0; i < shown.size(); ++i)
    if (shown[i].find("Thought: Plan") != std::string::npos) row = static_cast<int>(i);
  ASSERT_GE(row, 0);
  tui::MouseEvent click;
  click.kind = tui::MouseEvent::PRESS;
  click.x = 8;
  click.y = row;
  app.feed(click);
  EXPECT_TRUE(m->thinking_widget()->expanded());
  EXPECT_EQ(app.focused(), app.area);
  app.feed_bytes("hello");
  EXPECT_EQ(app.input->text(), "hello");
  EXPECT_EQ(app.focused(), app.input);
  // Pasted text too.
  app.area->focus();
  app.feed_bytes("\x1b[200~ world\x1b[201~");
  EXPECT_EQ(app.input->text(), "hello world");
  // Page keys still scroll the transcript while it has the focus; Escape and
  // Tab are left to the application's bindings.
  app.area->focus();
  app.feed(tui::KeyEvent{"pageup", 0});
  EXPECT_EQ(app.focused(), app.area);
  EXPECT_FALSE(app.area->on_key(tui::KeyEvent{"escape", 0}));
  EXPECT_FALSE(app.area->on_key(tui::KeyEvent{"tab", 0}));
  EXPECT_EQ(app.focused(), app.area);
}

TEST(CompactionDivider, WidthDecidesTheRule) {
  CompactionDivider d(FULL);
  auto text = [&](int w) { return tui::line_text(d.line_for(w)); };
  EXPECT_EQ(text(16), "   Compaction ");
  EXPECT_EQ(text(17), "   Compaction ");  // w = 14: still the label alone
  EXPECT_EQ(text(20), "  \u2500\u2500 Compaction \u2500\u2500\u2500");
  CompactionDivider a(ASCII);
  EXPECT_EQ(tui::line_text(a.line_for(24)), "  ---- Compaction -----");
  // Redrawn from the width of each frame.
  EXPECT_EQ(tui::render_lines(d, 23, 2)[1], "     \u2500\u2500 Compaction \u2500\u2500\u2500");
  EXPECT_EQ(tui::render_lines(d, 19, 2)[1], "      Compaction");
  EXPECT_EQ(tui::render_styled_lines(d, 23, 2)[1].rfind("[- -]   [#808080 -]  [#606060 -]\u2500", 0), 0u);
}

TEST(ShellOutput, ThirtyLinesThenTheTotal) {
  for (int n : {30, 31}) {
    ChatArea area("chat-area", ASCII);
    std::string out;
    for (int i = 1; i <= n; ++i) out += "out " + std::to_string(i) + "\n";
    area.add_shell_output("seq " + std::to_string(n), out);
    Lines r = tui::render_lines(area, 40, 40);
    EXPECT_EQ(r[1], "   $ seq " + std::to_string(n));
    EXPECT_EQ(r[2], "   | out 1");
    EXPECT_EQ(r[31], "   | out 30");
    EXPECT_EQ(r[32], n == 30 ? "" : "   |   ... (31 lines total)");
  }
}

TEST(ShellOutput, EscapesRemovedControlsShownLinesBounded) {
  ChatArea area("chat-area", FULL);
  area.add_shell_output("printf", "\x1b[1;31mred\x1b[0m \x1b]0;title\x07ok\nbell\x07\n" + std::string(5000, 'z'));
  Lines r = tui::render_lines(area, 60, 80);
  EXPECT_EQ(r[2], "   \u2502 red ok");
  EXPECT_EQ(r[3], "   \u2502 bell\u2407");
  // 2,000 characters and the ellipsis: 35 rows at this width, not 88.
  int rows = 0;
  for (const auto& l : r)
    if (l.find('z') != std::string::npos) ++rows;
  EXPECT_EQ(rows, 35);
  std::string all;
  for (const auto& l : r) all += l + "\n";
  EXPECT_NE(all.find("z\u2026"), std::string::npos);
  auto styled = tui::render_styled_lines(area, 60, 80);
  // On the theme's background.
  EXPECT_NE(styled[1].find("[#9d7cd8 #121212 b]  $ [#eeeeee #121212 b]printf"), std::string::npos) << styled[1];
  EXPECT_NE(styled[2].find("[#484848 #121212]  \u2502 [#eeeeee #121212]red ok"), std::string::npos) << styled[2];
}

}  // namespace
}  // namespace zelkor::ui
