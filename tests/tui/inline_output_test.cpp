/*
 * Checks the exact bytes InlineOutput produces, both for a single encoded line and for a live
 * region that is redrawn in place. The region test replaces the terminal with a recorder, so each
 * write becomes one string to compare.
 */
#include "tui/inline_output.h"

#include <gtest/gtest.h>

namespace zelkor::tui {
namespace {

struct Captured {
  std::vector<std::string> writes;
  // The returned function keeps a pointer to this object, so the Captured must outlive the
  // InlineOutput using it.
  InlineOutput::Writer writer() {
    return [this](std::string_view b) { writes.emplace_back(b); };
  }
};

// The same line is encoded at three depths: #e06c75 is 224;108;117 in truecolor and palette entry
// 168 in 256 colours, while mono keeps only bold.
TEST(InlineOutput, LinesFollowTheColourDepthAndKeepTheTerminalsDefaults) {
  Spans line{{"Error:", fg("#e06c75").bold()}, {" plain \x1b[2J", {}}};
  struct Case {
    ColorDepth depth;
    std::string bytes;
  } cases[] = {
      {ColorDepth::TRUECOLOR, "\x1b[1;38;2;224;108;117mError:\x1b[0m plain \u241b[2J"},
      {ColorDepth::COLOR_256, "\x1b[1;38;5;168mError:\x1b[0m plain \u241b[2J"},
      {ColorDepth::MONO, "\x1b[1;39mError:\x1b[0m plain \u241b[2J"},
  };
  for (const auto& c : cases) {
    InlineOutput out(c.depth);
    EXPECT_EQ(out.encode(line), c.bytes) << static_cast<int>(c.depth);
  }
  InlineOutput out(ColorDepth::TRUECOLOR);
  EXPECT_EQ(out.encode({}), "");
  // A theme colour resolves against the theme given.
  Theme th = default_theme();
  InlineOutput themed(ColorDepth::TRUECOLOR, &th);
  EXPECT_NE(themed.encode({{"x", fg(ThemeSlot::ERROR)}}).find("38;2;"), std::string::npos);
}

TEST(InlineOutput, LiveRegionRewritesFromTheFirstChangedRow) {
  Captured cap;
  InlineOutput out(ColorDepth::MONO, nullptr, cap.writer());
  auto plain = [](std::initializer_list<const char*> rows) {
    StyledLines l;
    for (const char* r : rows) l.push_back({{r, {}}});
    return l;
  };
  out.show(plain({"one", "two"}));
  out.show(plain({"one", "two"}));  // unchanged: nothing written
  out.show(plain({"one", "two!", "three"}));
  out.commit(plain({"one", "two!", "three"}));
  out.show(plain({"next"}));
  out.commit({});  // an empty region leaves nothing
  // Six calls give five writes. Row "two" is both the first changed and the last drawn, so a
  // carriage return and erase suffice without moving up.
  std::vector<std::string> want = {
      "\x1b[?2026h" "one\r\ntwo" "\x1b[?2026l",
      "\x1b[?2026h\r\x1b[J" "two!\r\nthree" "\x1b[?2026l",
      "\x1b[?2026h\r\x1b[J" "three\r\n" "\x1b[?2026l",
      "\x1b[?2026h" "next" "\x1b[?2026l",
      "\x1b[?2026h\r\x1b[J" "\x1b[?2026l",
  };
  EXPECT_EQ(cap.writes, want);
  EXPECT_EQ(out.live_rows(), 0u);
}

}  // namespace
}  // namespace zelkor::tui
