#include "tui/renderer.h"

#include <gtest/gtest.h>

namespace zelkor::tui {
namespace {

constexpr std::string_view SYNC_ON = "\x1b[?2026h", SYNC_OFF = "\x1b[?2026l";

// Rows not given stay blank, and two calls with the same arguments give equal canvases, which the
// difference tests rely on.
Canvas frame(int w, int h, std::initializer_list<std::string> rows) {
  Canvas c(w, h);
  c.clear(Color::parse("#000000"), Color::parse("#ffffff"));
  int y = 0;
  for (const auto& r : rows) c.text(0, y++, r, Style{});
  return c;
}

TEST(Renderer, FirstFrameClearsAndWritesEverythingInsideSynchronizedOutput) {
  Renderer r;
  std::string out = r.render(frame(4, 2, {"ab", "cd"}), ColorDepth::TRUECOLOR);
  EXPECT_EQ(out.substr(0, SYNC_ON.size()), SYNC_ON);
  EXPECT_EQ(out.substr(out.size() - SYNC_OFF.size()), SYNC_OFF);
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out.find("ab"), std::string::npos);
  EXPECT_NE(out.find("cd"), std::string::npos);
  EXPECT_LT(out.find("ab"), out.find("cd"));
}

TEST(Renderer, UnchangedFrameWritesNothing) {
  Renderer r;
  r.render(frame(10, 3, {"hello"}), ColorDepth::TRUECOLOR);
  EXPECT_EQ(r.render(frame(10, 3, {"hello"}), ColorDepth::TRUECOLOR), "");
}

TEST(Renderer, WritesOnlyTheChangedCells) {
  Renderer r;
  r.render(frame(20, 5, {"hello world", "second"}), ColorDepth::TRUECOLOR);
  std::string out = r.render(frame(20, 5, {"hello World", "second"}), ColorDepth::TRUECOLOR);
  // Move to row 1, column 7, then the one character.
  std::string body(out.substr(SYNC_ON.size(), out.size() - SYNC_ON.size() - SYNC_OFF.size()));
  // Terminal positions count from 1: W is at index 6 of row 0, hence row 1, column 7.
  EXPECT_EQ(body.find("\x1b[1;7H"), 0u) << body;
  EXPECT_EQ(body.back(), 'W');
  EXPECT_EQ(body.find("hello"), std::string::npos);
  EXPECT_EQ(body.find("second"), std::string::npos);
  EXPECT_LT(out.size(), 64u);
}

TEST(Renderer, AShortUnchangedGapInsideChangedTextIsWrittenNotSkipped) {
  // "Thinking..." becoming "ANSWER FROM THE ENDPOINT": the blank after THE
  // was blank before too. Writing it keeps the row's text whole in the
  // stream (a browser relay, a test reading the bytes) and costs less than
  // a cursor move; a long unchanged run is still moved over.
  Renderer r;
  r.render(frame(40, 2, {"Thinking...", "x"}), ColorDepth::TRUECOLOR);
  std::string out = r.render(frame(40, 2, {"ANSWER FROM THE ENDPOINT", "x"}), ColorDepth::TRUECOLOR);
  EXPECT_NE(out.find("ANSWER FROM THE ENDPOINT"), std::string::npos) << out;
  r.render(frame(40, 2, {"a                   b", "x"}), ColorDepth::TRUECOLOR);
  out = r.render(frame(40, 2, {"A                   B", "x"}), ColorDepth::TRUECOLOR);
  EXPECT_NE(out.find("\x1b[19C"), std::string::npos) << out;
}

TEST(Renderer, StyleCodesFollowTheDepth) {
  Style s;
  s.fg = Color::parse("#fab283");
  s.bg = Color::parse("#0a0a0a");
  s.bold();
  // The leading 0 resets the terminal's style, so the codes are complete in themselves and don't
  // depend on what was set before. Lower depths change the colours alone; MONO drops them and
  // keeps bold.
  EXPECT_EQ(Renderer::sgr_params(s, ColorDepth::TRUECOLOR), "0;1;38;2;250;178;131;48;2;10;10;10");
  EXPECT_EQ(Renderer::sgr_params(s, ColorDepth::COLOR_256), "0;1;38;5;216;48;5;232");
  EXPECT_EQ(Renderer::sgr_params(s, ColorDepth::COLOR_16), "0;1;91;40");
  EXPECT_EQ(Renderer::sgr_params(s, ColorDepth::COLOR_8), "0;1;91;40");
  EXPECT_EQ(Renderer::sgr_params(s, ColorDepth::MONO), "0;1");
}

TEST(Renderer, ReplacingAWideCharacterRewritesBothCells) {
  Renderer r;
  r.render(frame(6, 1, {"\u4e2dab"}), ColorDepth::TRUECOLOR);
  std::string out = r.render(frame(6, 1, {"xyab"}), ColorDepth::TRUECOLOR);
  EXPECT_NE(out.find("xy"), std::string::npos) << out;
  std::string back = r.render(frame(6, 1, {"\u4e2dab"}), ColorDepth::TRUECOLOR);
  EXPECT_NE(back.find("\u4e2d"), std::string::npos);
  // The wide character covers cells 0 and 1, while a and b sit unchanged in cells 2 and 3 and must
  // not be sent again.
  EXPECT_EQ(back.find("ab"), std::string::npos);
}

TEST(Renderer, SizeChangeOrInvalidateRedrawsAll) {
  Renderer r;
  r.render(frame(5, 2, {"a"}), ColorDepth::TRUECOLOR);
  EXPECT_NE(r.render(frame(6, 2, {"a"}), ColorDepth::TRUECOLOR).find("\x1b[2J"), std::string::npos);
  r.invalidate();
  // This frame equals the one before, so without invalidate the output would be empty.
  EXPECT_NE(r.render(frame(6, 2, {"a"}), ColorDepth::TRUECOLOR).find("\x1b[2J"), std::string::npos);
}

TEST(ColorDownSampling, PicksTheNearestColourOfTheDepth) {
  struct Case {
    const char* hex;
    int c256, c16;
  } cases[] = {
      {"#000000", 16, 0},   {"#ffffff", 231, 15}, {"#ff0000", 196, 9},   {"#00ff00", 46, 10},
      {"#808080", 244, 8},  {"#0a0a0a", 232, 0},  {"#eeeeee", 255, 15},   {"#5c9cf5", 75, 12},
      {"#e06c75", 168, 9},  {"#7fd88f", 114, 10},
  };
  for (const auto& c : cases) {
    Color col = Color::parse(c.hex);
    // The 256-colour greys rise in steps of 10 from 8 at index 232: #808080 is 128, which is 8 +
    // 12 * 10 and so index 244.
    EXPECT_EQ(to_ansi256(col), c.c256) << c.hex;
    EXPECT_EQ(to_ansi16(col), c.c16) << c.hex;
  }
}

TEST(Colors, ParseAndBlend) {
  EXPECT_EQ(Color::parse("#fab283").hex(), "#fab283");
  EXPECT_EQ(Color::parse("#abc").hex(), "#aabbcc");
  EXPECT_TRUE(Color::parse("#zzzzzz").is_default());
  EXPECT_TRUE(Color::parse("nonsense").is_default());
  // A modal's 90 % background over white text, a 15 % selection tint.
  EXPECT_EQ(blend(Color::parse("#ffffff"), Color::parse("#000000"), 0.9).hex(), "#1a1a1a");
  EXPECT_EQ(blend(Color::parse("#141414"), Color::parse("#fab283"), 0.15).hex(), "#372c25");
}

}  // namespace
}  // namespace zelkor::tui

namespace zelkor::tui {
namespace {

TEST(Renderer, CursorStandsAtTheCaretAfterEachFrame) {
  Renderer r;
  Canvas c = frame(10, 3, {"hello"});
  c.caret = {5, 0};
  std::string out = r.render(c, ColorDepth::TRUECOLOR);
  // The caret is zero-based and given as column, row: {5, 0} becomes row 1, column 6. This move
  // comes last because writing cells moves the cursor too.
  EXPECT_TRUE(out.ends_with("\x1b[1;6H" + std::string(SYNC_OFF))) << out;
  // The caret alone moves: one cursor move, nothing else.
  c.caret = {2, 1};
  EXPECT_EQ(r.render(c, ColorDepth::TRUECOLOR), std::string(SYNC_ON) + "\x1b[2;3H" + std::string(SYNC_OFF));
  EXPECT_EQ(r.render(c, ColorDepth::TRUECOLOR), "");
}

}  // namespace
}  // namespace zelkor::tui
