// End-to-end: the transcript scene of the UI gallery in tmux, as a user sees
// it in a true-colour terminal and in a 16-colour one, while it streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/tmux.h"

namespace zelkor::ui {
namespace {

using testing::Tmux;

const std::string GALLERY = ZELKOR_UI_GALLERY;

std::string hex_of(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Scrolls up a page at a time until `text` shows; false when it never does.
bool page_up_to(Tmux& t, const std::string& text, int pages = 30) {
  for (int i = 0; i < pages; ++i) {
    if (t.screen().find(text) != std::string::npos) return true;
    t.keys("PageUp");
    sleep_ms(60);
  }
  return t.screen().find(text) != std::string::npos;
}

TEST(TranscriptSceneInTmux, TrueColourShowsEveryBlockKind) {
  Tmux t(120, 40);
  t.type(GALLERY + " transcript --static");
  t.enter();
  std::string s = t.wait_for("QUEUED");
  EXPECT_NE(s.find("\u25c8 Build \u00b7 scripted-model \u00b7 1m 23s"), std::string::npos) << s;
  EXPECT_NE(s.find("\u2500 Compaction \u2500"), std::string::npos) << s;
  EXPECT_NE(s.find("$ git status --short"), std::string::npos) << s;
  EXPECT_NE(s.find("use Vec<String> or Vec<String> freely"), std::string::npos) << s;
  for (const char* line : {"\u2192 ?", "\u00b7 Set Title", "\u21c4 Webfetch  https://example.org/spec/headers",
                           "\u25c8 CodeView  cpp \u2192 parser.h", "\u2699 Task  Explore Agent \u2192",
                           "\u2713 Yes, as an alias", "\u2190 Edit  parser.cpp", "    ... (32 lines total)",
                           "\u2731 Grep  \"parse_header\" in src (3 matches)",
                           "\u2192 Read  parser.cpp [offset=120, limit=50] \u00b7 412 lines total",
                           "+ Thought: Planning the parser change \u00b7", "Tidy up the parser"})
    EXPECT_TRUE(page_up_to(t, line)) << line << "\n" << t.screen();
  t.keys("C-q");
  t.wait_for("$ ");
}

TEST(TranscriptSceneInTmux, SixteenColoursKeepTheUnicodeLayout) {
  // 16 colours, or none asked for: the same characters and layout as with
  // more colours, only the colours differ (none at all with NO_COLOR).
  for (const char* env : {"TERM=xterm", "TERM=xterm-256color NO_COLOR=1"}) {
    SCOPED_TRACE(env);
    Tmux t(80, 30, env);
    t.type(GALLERY + " transcript --static");
    t.enter();
    std::string s = t.wait_for("QUEUED");
    EXPECT_NE(s.find("\u25c8 Build \u00b7 scripted-model \u00b7 1m 23s"), std::string::npos) << s;
    EXPECT_NE(s.find("\u2500 Compaction \u2500"), std::string::npos) << s;
    EXPECT_EQ(s.find("+---"), std::string::npos) << s;
    EXPECT_TRUE(page_up_to(t, "\u2190 Edit  parser.cpp")) << t.screen();
    std::string e = t.screen(true);
    EXPECT_EQ(e.find("38;2;"), std::string::npos);
    EXPECT_EQ(e.find("38;5;"), std::string::npos);
    if (std::string_view(env).find("NO_COLOR") != std::string_view::npos) {
      // No colour at all (every SGR parameter an attribute or a default
      // colour); reverse video marks what a background colour did.
      bool reverse = false;
      for (size_t at = e.find("\x1b["); at != std::string::npos; at = e.find("\x1b[", at + 1)) {
        size_t end = e.find_first_not_of("0123456789;", at + 2);
        if (end == std::string::npos || e[end] != 'm') continue;
        std::string params = e.substr(at + 2, end - at - 2);
        for (size_t p = 0; p <= params.size();) {
          size_t semi = params.find(';', p);
          int v = std::atoi(params.substr(p, semi - p).c_str());
          bool colour = (v >= 30 && v <= 38) || (v >= 40 && v <= 48) || (v >= 90 && v <= 97) || (v >= 100 && v <= 107);
          EXPECT_FALSE(colour) << "colour parameter " << v << " in " << params;
          reverse = reverse || v == 7;
          if (semi == std::string::npos) break;
          p = semi + 1;
        }
      }
      EXPECT_TRUE(reverse) << e;
    }
    t.keys("C-q");
    t.wait_for("$ ");
  }
}

TEST(TranscriptSceneInTmux, TerminalsWithoutColourOrUnicodeUseTheAsciiSet) {
  // A terminal without colours in terminfo, a dumb one, or a locale that is
  // not UTF-8: ASCII only.
  for (const char* env : {"TERM=vt100", "TERM=xterm-256color COLORTERM=truecolor LANG=C"}) {
    SCOPED_TRACE(env);
    Tmux t(80, 30, env);
    t.type(GALLERY + " transcript --static");
    t.enter();
    std::string s = t.wait_for("QUEUED");
    EXPECT_NE(s.find("<> Build . scripted-model . 1m 23s"), std::string::npos) << s;
    EXPECT_NE(s.find("| And the benchmarks?  QUEUED"), std::string::npos) << s;
    EXPECT_NE(s.find("- Compaction -"), std::string::npos) << s;
    EXPECT_TRUE(page_up_to(t, "[x] Read the parser")) << t.screen();
    EXPECT_TRUE(page_up_to(t, "<- Edit  parser.cpp")) << t.screen();
    // Nothing but ASCII on the screen.
    for (unsigned char c : t.screen()) EXPECT_LT(c, 0x80) << t.screen();
    t.keys("C-q");
    t.wait_for("$ ");
  }
}

TEST(TranscriptSceneInTmux, ReadingBackWhileItStreamsAndTypingAfterAClick) {
  Tmux t(100, 30);
  t.type(GALLERY + " transcript --rate 60");
  t.enter();
  // The answer streams slowly; once the tool round has started, page up.
  t.wait_for("Set Title", true, 20);
  t.keys("PageUp");
  sleep_ms(100);
  auto top_rows = [&] {
    std::string s = t.screen();
    size_t end = 0;
    for (int i = 0; i < 6 && end != std::string::npos; ++i) end = s.find('\n', end + 1);
    return s.substr(0, end);
  };
  std::string reading = top_rows();
  // The view stays where the user put it while more arrives (the blocks in
  // view may still change as their results come).
  sleep_ms(1200);
  EXPECT_EQ(top_rows(), reading);
  // A click on the reasoning line expands it; what is typed then reaches
  // the prompt input.
  ASSERT_TRUE(page_up_to(t, "+ Thought: Planning the parser change"));
  std::string s = t.screen();
  size_t pos = s.find("+ Thought: Planning");
  int row = static_cast<int>(std::count(s.begin(), s.begin() + static_cast<long>(pos), '\n'));
  t.bytes_hex(hex_of("\x1b[<0;10;" + std::to_string(row + 1) + "M"));  // a press at column 10, SGR encoding
  t.wait_for("- Thought: Planning the parser change");
  EXPECT_TRUE(t.appears("I will look at parse_header", 3)) << t.screen();
  t.type("typed after the click");
  t.wait_for("typed after the click");
  t.keys("Enter");
  // Sent: the input is empty, the message stands at the end of the transcript.
  t.wait_for("Type a message");
  bool shown = false;
  for (int i = 0; i < 40 && !shown; ++i) {
    t.keys("PageDown");
    sleep_ms(60);
    shown = t.screen().find("\u2502 typed after the click") != std::string::npos;
  }
  EXPECT_TRUE(shown) << t.screen();
  t.keys("C-q");
  t.wait_for("$ ");
}

}  // namespace
}  // namespace zelkor::ui
