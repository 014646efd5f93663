/*
 * Drives the chat message, reasoning and footer widgets through the calls a live answer makes,
 * then compares what they draw with exact rows of text. Each test builds its own widget, feeds it
 * rounds, tool calls, results or spinner ticks, and renders it again after the steps it cares
 * about, so the order of calls is part of what is checked. Where a duration matters, a hand-moved
 * clock is passed in at construction, which keeps the printed times fixed. Colours are compared
 * separately, through styled rows that spell out each run's style.
 */
#include <gtest/gtest.h>

#include "support/run_async.h"
#include "tui/widget.h"
#include "ui/transcript/chat_message.h"

namespace zelkor::ui {
namespace {

using Lines = std::vector<std::string>;

// The two looks differ in glyphs as well as palette: this one draws the braille spinner, arrows
// and middle dots, while the 16-colour one draws "|", "->" and "." in their place.
const TranscriptLook FULL = TranscriptLook::for_depth(ColorDepth::TRUECOLOR);
const TranscriptLook ASCII = TranscriptLook::for_depth(ColorDepth::COLOR_16);

// Renders at the widget's own height, so wrapping at this width decides the row count. Leading
// blank rows stay, which lets a test see top margins; trailing ones are dropped, so blank space
// below the last text cannot be checked here. A hidden widget is still rendered with one row, and
// that row is then stripped, giving an empty list.
Lines rows(tui::Widget& w, int width) {
  Lines out = tui::render_lines(w, width, std::max(1, w.outer_height(width)));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A clock the test moves by hand.
struct FakeClock {
  // Held by shared pointer because fn() copies the pointer into its closure: a widget built
  // earlier sees every later advance(), and the value outlives the FakeClock if the closure does.
  std::shared_ptr<double> now = std::make_shared<double>(1000.0);
  SecondsClock fn() const {
    return [n = now] { return *n; };
  }
  void advance(double seconds) { *now += seconds; }
};

TEST(ChatMessageTurn, AToolRoundShowsItsCallsAndFooter) {
  ChatMessage m("assistant", " ", false, FULL);
  m.new_segment();
  m.show_waiting();
  EXPECT_EQ(rows(m, 60), (Lines{"", "", "     \u280b Thinking..."}));
  m.tick_spinners();
  EXPECT_EQ(rows(m, 60)[2], "     \u2819 Thinking...");
  m.hide_waiting();
  EXPECT_EQ(m.waiting_widget(), nullptr);
  m.hide_waiting();  // nothing left to hide: no harm
  auto call = make_tool_call("c1", "read", R"({"filePath": "/src/app/notes.md", "offset": 100})");
  m.add_tool_call(call);
  tools::ToolResult read("<path>/src/app/notes.md</path>\n<type>file</type>\n<content>\n100: x\n</content>");
  // The summary's "34 lines" comes from this field; the text above carries a single numbered line.
  read.status.total_lines = 34;
  m.add_tool_result("c1", read);
  m.set_footer("Build", "model-a", 1234);
  EXPECT_EQ(rows(m, 60), (Lines{"", "", "     \u2192 Read  notes.md [offset=100] \u00b7 34 lines", "",
                                "     \u25c8 Build \u00b7 model-a \u00b7 1.2s"}));
  // A second call changes the footer in place, and a duration of zero is still printed.
  m.set_footer("Plan", "model-b", 0);
  EXPECT_EQ(rows(m, 60).back(), "     \u25c8 Plan \u00b7 model-b \u00b7 0ms");
  // At 40 columns the Read line, 45 columns long, wraps onto a second row, so the footer moves
  // from row 4 to row 5.
  EXPECT_EQ(tui::render_styled_lines(m, 40, 6)[5],
            "[- -]   [#9d7cd8 - b]  \u25c8 [#808080 - b]Plan[#808080 -] \u00b7 model-b \u00b7 0ms[- -]             ");
}

TEST(ChatMessageTurn, ARoundsTextStandsAboveItsCallsAndTheWaitingLineStaysLast) {
  FakeClock clock;
  ChatMessage m("assistant", " ", false, FULL, clock.fn());
  m.new_segment();
  m.add_tool_call(make_tool_call("c1", "read", R"({"filePath": "a.txt"})"));
  // The second argument is the start time on the message's clock, in seconds. It equals the fake
  // clock's initial 1000, so advancing by 2.5 prints "2.5s".
  m.show_waiting("Writing...", 1000.0);
  clock.advance(2.5);
  // One tick moves every running spinner: both the pending call and the waiting line are at the
  // second frame below.
  m.tick_spinners();
  // The text arrives after the call was shown: it still goes above it, as a
  // stored answer shows it, and the waiting line stays below everything.
  m.set_content("Looking first.");
  EXPECT_EQ(rows(m, 60), (Lines{"", "", "   Looking first.", "", "     \u2819 Read  a.txt",
                                "     \u2819 Writing... \u00b7 2.5s"}));
  m.hide_waiting();
  // Without a new segment the next set_content() would replace "Looking first." instead of
  // starting a text of its own.
  m.new_segment();
  m.add_tool_call(make_tool_call("c2", "glob", R"({"pattern": "*.c"})"));
  m.set_content("Second round.");
  Lines r = rows(m, 60);
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[r.size() - 3], "   Second round.");
  EXPECT_TRUE(r.back().find("Glob") != std::string::npos) << r.back();
}

TEST(ChatMessageTurn, SpacingBetweenChildren) {
  // Each row: what is added, and whether a blank row stands above it.
  struct Step {
    const char* tool;  // a tool call, or nullptr for content
    bool segment;      // new_segment() first
    bool gap;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  for (const auto& c : std::vector<Case>{
           {"inline tools stand together", {{"read", true, true}, {"grep", false, false}, {"glob", false, false}}},
           {"an inline tool after a block one", {{"todowrite", true, true}, {"read", false, true}}},
           {"a block after a block keeps its own margin", {{"bash", true, true}, {"todowrite", false, true}}},
           {"a new round breaks", {{"read", true, true}, {"read", true, true}}},
           {"text then a tool", {{nullptr, true, true}, {"read", false, true}}},
       }) {
    // A fresh message for each case, since a margin depends on what already stands above the new
    // child.
    ChatMessage m("assistant", " ", false, FULL);
    for (const auto& s : c.steps) {
      if (s.segment) m.new_segment();
      tui::Widget* w;
      if (s.tool)
        w = m.add_tool_call(make_tool_call("id", s.tool, "{}"));
      else {
        m.set_content("text");
        w = m.content_widget();
      }
      EXPECT_EQ(w->box.margin.top, s.gap ? 1 : 0) << c.what << ": " << (s.tool ? s.tool : "content");
    }
  }
}

TEST(ChatMessageTurn, ResultsFindTheirWidget) {
  ChatMessage m("assistant", " ", false, FULL);
  auto* a = m.add_tool_call(make_tool_call("a", "read", "{}"));
  auto* b = m.add_tool_call(make_tool_call("b", "grep", "{}"));
  auto* c = m.add_tool_call(make_tool_call("c", "glob", "{}"));
  EXPECT_EQ(m.add_tool_result("b", "rb"), b);
  // An id that no pending widget has: the first pending one.
  EXPECT_EQ(m.add_tool_result("zzz", "ra"), a);
  // An empty id takes the same fallback; a and b are done by now, so c is the first one pending.
  EXPECT_EQ(m.add_tool_result("", "rc"), c);
  // A result with none pending: an extra line named "?".
  ToolWidget* extra = m.add_tool_result("b", "late");
  EXPECT_NE(extra, b);
  EXPECT_FALSE(b->is_pending());
  EXPECT_EQ(*b->result(), "");  // an inline call that did its job keeps only its status
  EXPECT_EQ(extra->tool_name(), "?");
  // The three calls plus the extra line: a late result adds a widget and leaves the completed b
  // alone.
  EXPECT_EQ(m.tool_widgets().size(), 4u);
  EXPECT_EQ(rows(m, 40).back(), "     \u2192 ?");
  // Completed widgets leave the spinner list: ticks no longer move them.
  std::string before = rows(m, 40)[2];
  m.tick_spinners();
  EXPECT_EQ(rows(m, 40)[2], before);
}

TEST(ChatMessageTurn, PendingToolsSpinUntilTheirResult) {
  ChatMessage m("assistant", " ", false, ASCII);
  m.add_tool_call(make_tool_call("a", "read", R"({"filePath": "x"})"));
  EXPECT_EQ(rows(m, 40)[2], "     | Read  x");
  m.tick_spinners();
  m.tick_spinners();
  // Two ticks go from "|" past "/" to "-". The tick after the result below must leave the arrow in
  // place.
  EXPECT_EQ(rows(m, 40)[2], "     - Read  x");
  m.add_tool_result("a", "ok");
  m.tick_spinners();
  EXPECT_EQ(rows(m, 40)[2], "     -> Read  x");
}

TEST(ChatMessageContent, ToolCallJsonIsHidden) {
  struct Case {
    const char* content;
    bool shown;
  };
  for (auto c : {Case{"{}", false}, {R"( {"name": "x", "arguments": "{}"} )", false},
                 {R"({"name": "bash", "command": "ls"})", false},  // names this message's tool
                 {R"({"answer": "42"})", true}, {"Plain **answer**", true}, {"{ not json }", true}}) {
    ChatMessage m("assistant", " ", false, FULL);
    // The call is added before the content because the check on "name" compares it with the tools
    // this message already has.
    m.add_tool_call(make_tool_call("a", "bash", "{}"));
    m.set_content(c.content);
    // Hiding affects only the widget; the raw text is kept in every case.
    EXPECT_EQ(m.raw_content, c.content);
    EXPECT_EQ(m.content_widget() != nullptr, c.shown) << c.content;
  }
}

TEST(ChatMessageContent, RoundsStandOneBelowTheOther) {
  FakeClock clock;
  ChatMessage m("assistant", " ", false, FULL, clock.fn());
  m.new_segment();
  m.update_reasoning("**Reading** the code");
  // update_content() is asynchronous, so it has to be run to completion on a loop before the next
  // round starts.
  testing::run_on_loop(m.update_content("First round."));
  m.new_segment();
  m.update_reasoning("second");
  m.set_content("Second round.");
  // The first round's reasoning has ended, at 0ms because the clock never moved. The second is
  // still spinning: set_content() does not end it.
  EXPECT_EQ(rows(m, 60), (Lines{"", "", "     + Thought: Reading \u00b7 0ms", "", "   First round.", "",
                                "     \u280b Thinking: second", "", "   Second round."}));
  // An empty text empties the document.
  m.set_content("");
  // Nine rows lose the second text and the blank above it, leaving seven; the first round's text
  // is untouched.
  EXPECT_EQ(rows(m, 60).size(), 7u);
}

TEST(Thinking, StreamingDoneAndExpanded) {
  FakeClock clock;
  ThinkingWidget t(FULL, clock.fn());
  EXPECT_EQ(rows(t, 60), Lines{});  // nothing while the text is empty
  t.update_reasoning("**Planning the fix**\nLook at the parser first.");
  EXPECT_EQ(rows(t, 60), (Lines{"", "     \u280b Thinking: Planning the fix"}));
  t.tick_spinner();
  EXPECT_EQ(rows(t, 60)[1], "     \u2819 Thinking: Planning the fix");
  clock.advance(2.5);
  // The final flag fixes the duration at the time since the first text, 2.5 seconds, so the later
  // advance of 100 seconds does not change it.
  t.update_reasoning("**Planning the fix**\nLook at the parser first.", true);
  EXPECT_EQ(rows(t, 60), (Lines{"", "     + Thought: Planning the fix \u00b7 2.5s"}));
  t.tick_spinner();  // ignored once done
  clock.advance(100);
  EXPECT_EQ(rows(t, 60)[1], "     + Thought: Planning the fix \u00b7 2.5s");
  // A click expands it, another collapses it.
  tui::MouseEvent click;
  click.kind = tui::MouseEvent::PRESS;
  EXPECT_TRUE(t.on_mouse(click));
  Lines open = rows(t, 60);
  EXPECT_EQ(open[1], "     - Thought: Planning the fix \u00b7 2.5s");
  EXPECT_EQ(open.back(), "   Planning the fix Look at the parser first.");  // the text as Markdown
  EXPECT_TRUE(t.on_mouse(click));
  // Collapsed again to the margin row and the title line.
  EXPECT_EQ(rows(t, 60).size(), 2u);
  EXPECT_EQ(tui::render_styled_lines(t, 50, 2)[1],
            "[- -]   [#808080 -]  [#808080 - b]+[#808080 -] [#f5a742 - b]Thought[#eeeeee -]: Planning the fix"
            "[#808080 -] \u00b7 2.5s[- -]           ");
}

TEST(Thinking, ClicksWhileStreamingDoNothing) {
  ThinkingWidget t(ASCII);
  t.update_reasoning("x");
  tui::MouseEvent click;
  EXPECT_FALSE(t.on_mouse(click));
  EXPECT_FALSE(t.expanded());
  EXPECT_EQ(rows(t, 40)[1], "     | Thinking: x");
}

TEST(Thinking, NoTitleForALongFirstLine) {
  FakeClock clock;
  ThinkingWidget t(ASCII, clock.fn());
  // The first line is 89 characters, too long for a title, so the label stands alone.
  t.update_reasoning(std::string(80, 'w') + " and more");
  EXPECT_EQ(rows(t, 120)[1], "     | Thinking");
  clock.advance(0.25);
  t.update_reasoning(t.text(), true);
  EXPECT_EQ(rows(t, 120)[1], "     + Thought . 250ms");
}

TEST(Thinking, AClockSteppingBackShowsNoNegativeDuration) {
  FakeClock clock;
  ThinkingWidget t(FULL, clock.fn());
  t.update_reasoning("thinking");
  clock.advance(-3600);  // a clock that jumps back must not give "-3600000ms"
  t.update_reasoning("thinking", true);
  EXPECT_EQ(rows(t, 60)[1], "     + Thought: thinking \u00b7 0ms");
  // The default clock is the monotonic one.
  double a = monotonic_seconds(), b = monotonic_seconds();
  // Two quick readings may be equal, hence not a strict comparison.
  EXPECT_LE(a, b);
}

TEST(ChatMessageLines, RetryWaitingAndFooter) {
  ChatMessage m("assistant", " ", false, FULL);
  m.add_retry_message("\u27f3 Retrying in 2s (1/5)");
  // The second retry message takes the place of the first rather than stacking below it.
  m.add_retry_message("\u27f3 Retrying in 4s (2/5)");
  EXPECT_EQ(rows(m, 60), (Lines{"", "", "     \u27f3 Retrying in 4s (2/5)"}));
  EXPECT_EQ(tui::render_styled_lines(m, 40, 3)[2].rfind("[- -]   [#9d7cd8 - i]  \u27f3 Retrying", 0), 0u);
  m.clear_retry_messages();
  EXPECT_EQ(m.retry_widget(), nullptr);
  m.show_waiting("Compacting...");
  m.show_waiting("Still compacting...");
  EXPECT_EQ(rows(m, 60).back(), "     \u280b Still compacting...");
  m.hide_waiting();
  // After hiding, the default text returns; the earlier custom one is not remembered.
  m.show_waiting();
  EXPECT_EQ(rows(m, 60).back(), "     \u280b Thinking...");
  m.hide_waiting();
  // A footer with no mode is hidden.
  FooterWidget hidden("", "model", std::string("1s"), FULL);
  EXPECT_EQ(rows(hidden, 40), Lines{});
  // A string in place of milliseconds is printed as given.
  FooterWidget ready("Chat", "m", std::string("ready text"), ASCII);
  EXPECT_EQ(rows(ready, 40), (Lines{"", "     <> Chat . m . ready text"}));
}

TEST(UserMessage, PlainQueuedAndMarkdown) {
  ChatMessage plain("user", "fix the parser", false, FULL);
  EXPECT_EQ(rows(plain, 40), (Lines{"", "\u2502 fix the parser"}));
  EXPECT_EQ(tui::render_styled_lines(plain, 20, 2)[1],
            "[#5c9cf5 -]\u2502[- -] [#eeeeee -]fix the parser[- -]    ");
  ChatMessage queued("user", "and the tests", true, ASCII);
  EXPECT_EQ(rows(queued, 40), (Lines{"", "| and the tests  QUEUED"}));
  EXPECT_EQ(tui::render_styled_lines(queued, 24, 2)[1],
            "[#5f87d7 -]|[- -] [#ffffff -]and the tests[#a8a8a8 -]  [#ffaf00 - b]QUEUED[- -] ");
  // Every line of the prompt carries the bar: the typed ones and the wrapped.
  ChatMessage lines("user", "first line\nsecond line that wraps at twenty", false, FULL);
  // The bar and its space take 2 of the 20 columns, leaving 18: "second line that" is 16, and "
  // wraps" would make 22.
  EXPECT_EQ(rows(lines, 20), (Lines{"", "\u2502 first line", "\u2502 second line that", "\u2502 wraps at twenty"}));
  ChatMessage code("user", "look:\n```\nint x;\n```", false, FULL);
  Lines r = rows(code, 40);
  ASSERT_GE(r.size(), 3u) << ::testing::PrintToString(r);
  // A prompt with a code fence is drawn without the bar, unlike the plain prompts above.
  EXPECT_EQ(r[1], "look:") << ::testing::PrintToString(r);
  EXPECT_NE(::testing::PrintToString(r).find("int x;"), std::string::npos) << ::testing::PrintToString(r);
  // An assistant message shows nothing of itself.
  ChatMessage answer("assistant", "text not shown", false, FULL);
  // An answer's text is drawn once it is given through set_content() or update_content(), not from
  // the constructor.
  EXPECT_EQ(rows(answer, 40), Lines{});
}

}  // namespace
}  // namespace zelkor::ui
