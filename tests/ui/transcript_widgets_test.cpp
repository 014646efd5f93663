/*
 * Drives one assistant ChatMessage through a tool round and compares the rows it draws at width
 * 60, first while it waits, then with the call, its result and the footer in place.
 */
#include <gtest/gtest.h>

#include "tui/widget.h"
#include "ui/transcript/chat_area.h"
#include "ui/transcript/display_text.h"

namespace zelkor::ui {
namespace {

using Lines = std::vector<std::string>;

const TranscriptLook FULL = TranscriptLook::for_depth(ColorDepth::TRUECOLOR);
const TranscriptLook ASCII = TranscriptLook::for_depth(ColorDepth::COLOR_16);

// The rows a widget shows at a width, trailing empty rows dropped.
Lines rows(tui::Widget& w, int width, int height = 40) {
  Lines out = tui::render_lines(w, width, height);
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(ChatMessageTurn, AToolRoundShowsItsCallsAndFooter) {
  ChatMessage m("assistant", " ", false, FULL);
  m.new_segment();
  m.show_waiting();
  EXPECT_EQ(rows(m, 60), (Lines{"", "", "     \u280b Thinking..."}));
  m.hide_waiting();
  auto call = make_tool_call("c1", "read", R"({"filePath": "/src/app/notes.md", "offset": 100})");
  m.add_tool_call(call);
  // The result carries the call's id, c1. The "34 lines" in the expected row comes from the total
  // in the closing line, as only one line of content is given.
  m.add_tool_result("c1", "1\tx\n\n(End of file - total 34 lines)");
  m.set_footer("Build", "model-a", 1234);
  EXPECT_EQ(rows(m, 60), (Lines{"", "", "     \u2192 Read  notes.md [offset=100] \u00b7 34 lines", "",
                                "     \u25c8 Build \u00b7 model-a \u00b7 1.2s"}));
}

}  // namespace
}  // namespace zelkor::ui
