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

// Whether `escaped` (a screen with its escapes) selects any colour, and
// whether it uses reverse video.
struct SgrUse {
  bool colour = false, reverse = false;
};
SgrUse sgr_use(const std::string& escaped) {
  SgrUse use;
  for (size_t at = escaped.find("\x1b["); at != std::string::npos; at = escaped.find("\x1b[", at + 1)) {
    size_t end = escaped.find_first_not_of("0123456789;", at + 2);
    if (end == std::string::npos || escaped[end] != 'm') continue;
    std::string params = escaped.substr(at + 2, end - at - 2);
    for (size_t p = 0; p <= params.size();) {
      size_t semi = params.find(';', p);
      int v = std::atoi(params.substr(p, semi - p).c_str());
      use.colour = use.colour || (v >= 30 && v <= 38) || (v >= 40 && v <= 48) || (v >= 90 && v <= 97) ||
                   (v >= 100 && v <= 107);
      use.reverse = use.reverse || v == 7;
      if (semi == std::string::npos) break;
      p = semi + 1;
    }
  }
  return use;
}

TEST(TranscriptSceneInTmux, CharactersFollowTheTerminalAndColoursItsDepth) {
  // 16 colours, or none asked for: the same characters and layout as with
  // more colours, only the colours differ (none at all with NO_COLOR, where
  // reverse video marks what a background colour did). A terminal without
  // colours in terminfo, or a locale that is not UTF-8: ASCII only.
  struct Case {
    const char* env;
    const char *footer, *compaction, *edit;
    bool ascii, colourless;
  } cases[] = {
      {"TERM=xterm", "\u25c8 Build \u00b7 scripted-model \u00b7 1m 23s", "\u2500 Compaction \u2500",
       "\u2190 Edit  parser.cpp", false, false},
      {"TERM=xterm-256color NO_COLOR=1", "\u25c8 Build \u00b7 scripted-model \u00b7 1m 23s",
       "\u2500 Compaction \u2500", "\u2190 Edit  parser.cpp", false, true},
      {"TERM=vt100", "<> Build . scripted-model . 1m 23s", "- Compaction -", "<- Edit  parser.cpp", true, true},
      {"TERM=xterm-256color COLORTERM=truecolor LANG=C", "<> Build . scripted-model . 1m 23s", "- Compaction -",
       "<- Edit  parser.cpp", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    Tmux t(80, 30, c.env);
    t.type(GALLERY + " transcript --static");
    t.enter();
    std::string s = t.wait_for("QUEUED");
    EXPECT_NE(s.find(c.footer), std::string::npos) << s;
    EXPECT_NE(s.find(c.compaction), std::string::npos) << s;
    if (c.ascii) {
      EXPECT_TRUE(page_up_to(t, "[x] Read the parser")) << t.screen();
    }
    EXPECT_TRUE(page_up_to(t, c.edit)) << t.screen();
    SgrUse use = sgr_use(t.screen(true));
    if (c.colourless) {
      EXPECT_FALSE(use.colour);
      EXPECT_TRUE(use.reverse);
    }
    if (c.ascii) {
      for (unsigned char ch : t.screen()) EXPECT_LT(ch, 0x80) << t.screen();
      // Further up too: the search tools' icon, the question and the task.
      EXPECT_TRUE(page_up_to(t, "* Grep  \"parse_header\" in src")) << t.screen();
      for (unsigned char ch : t.screen()) EXPECT_LT(ch, 0x80) << t.screen();
    } else {
      EXPECT_EQ(t.screen().find("+---"), std::string::npos) << t.screen();
      EXPECT_EQ(t.screen(true).find("38;2;"), std::string::npos);
    }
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
