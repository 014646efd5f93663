// End-to-end: the widget gallery driven in tmux as a user would, checking the
// screen after each step and the terminal's state after quitting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/tmux.h"

using namespace zelkor::testing;

namespace {

// The pane's terminal modes: what must be the same before and after the app.
const std::string MODES =
    "alt=#{alternate_on} cursor=#{cursor_flag} mouse=#{mouse_any_flag}/#{mouse_button_flag}/#{mouse_sgr_flag}/"
    "#{mouse_standard_flag} keypad=#{keypad_flag}/#{keypad_cursor_flag} insert=#{insert_flag} wrap=#{wrap_flag} "
    "origin=#{origin_flag}";

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

size_t display_columns(const std::string& line) {
  // Close enough for the check below: code points, wide ones counting two.
  size_t cols = 0;
  for (size_t i = 0; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    uint32_t cp = len == 1 ? c : 0;
    if (len == 3) cp = ((c & 0x0F) << 12) | ((line[i + 1] & 0x3F) << 6) | (line[i + 2] & 0x3F);
    cols += (len == 4 || (cp >= 0x4E00 && cp < 0xA000)) ? 2 : 1;
    i += len;
  }
  return cols;
}

const std::string GALLERY = ZELKOR_TUI_GALLERY;

TEST(GalleryInTmux, UserSessionAt120x40LeavesTheTerminalAsItWas) {
  Tmux t(120, 40);
  t.type("for i in 1 2 3; do echo before-$i; done");
  t.keys("Enter");
  t.wait_for("before-3");
  std::string modes_before = t.display(MODES);
  t.type(GALLERY);
  t.keys("Enter");
  std::string s = t.wait_for("F4 toasts");
  EXPECT_EQ(t.display("#{alternate_on} #{mouse_sgr_flag} #{cursor_flag}"), "1 1 0");
  // The log starts at its end; hostile text shows as harmless symbols.
  EXPECT_NE(s.find("#1999"), std::string::npos);
  EXPECT_NE(s.find("\u241b[2J\u241b]0;owned\u2407"), std::string::npos);
  EXPECT_EQ(t.display("#{pane_title}").find("owned"), std::string::npos);

  // Typing and sending. The terminal's cursor follows the caret (input
  // methods draw there): after the typed text, on the input's row.
  t.type("hello from the test");
  s = t.wait_for("\u2502hello from the test");
  {
    auto rows = lines_of(s);
    int y = std::stoi(t.display("#{cursor_y}")), x = std::stoi(t.display("#{cursor_x}"));
    ASSERT_LT(static_cast<size_t>(y), rows.size());
    EXPECT_EQ(rows[static_cast<size_t>(y)].find("\u2502hello from the test"), static_cast<size_t>(x) - 20)
        << rows[static_cast<size_t>(y)];
  }
  t.keys("Enter");
  s = t.wait_for("history 1");
  EXPECT_NE(s.find("\u2502 hello from the test"), std::string::npos);
  // History: Up recalls the sent text into the input, Down brings back the draft.
  t.type("draft");
  t.keys("Up");
  t.wait_for("\u2502hello from the test");
  t.keys("Down");
  t.wait_for("\u2502draft");
  t.keys("C-a C-k");
  t.wait_for("\u2502Type a message");

  // The picker: filter, move, choose; the choice lands in the input.
  t.keys("F3");
  t.wait_for("Pick a fruit");
  t.type("berry");
  t.wait_for(" > blackberry");
  t.keys("Down");
  t.wait_for(" > blueberry");
  t.keys("Enter");
  s = t.wait_for("\u2502blueberry");
  EXPECT_EQ(s.find("Pick a fruit"), std::string::npos);
  EXPECT_NE(s.find("Picked: blueberry"), std::string::npos);
  // Opened and cancelled.
  t.keys("F3");
  t.wait_for("Pick a fruit");
  t.keys("Escape");
  s = t.wait_for("Picker cancelled");
  EXPECT_EQ(s.find("Pick a fruit"), std::string::npos);

  // A 200-line paste goes into the input as text, whole.
  t.keys("C-u");  // not bound: nothing happens
  t.keys("End");
  std::string text;
  for (int i = 1; i <= 200; ++i) text += "pasted line " + std::to_string(i) + "\n";
  t.paste(text);
  s = t.wait_for("pasted line 200");
  EXPECT_NE(s.find("history 1"), std::string::npos);  // pasting did not send
  t.keys("Enter");
  s = t.wait_for("history 2");
  EXPECT_NE(s.find("pasted line 200"), std::string::npos);

  // Wheel up over the log (SGR mouse report, as the terminal sends it).
  t.bytes_hex("1b 5b 3c 36 34 3b 31 30 3b 35 4d");  // ESC [ < 64 ; 10 ; 5 M
  t.bytes_hex("1b 5b 3c 36 34 3b 31 30 3b 35 4d");
  s = t.wait_for("pasted line 189", true);
  // Page Up goes further back; the end of the log comes back with Page Down.
  for (int i = 0; i < 60; ++i) t.keys("PageUp");
  t.wait_for("#1999", false);
  for (int i = 0; i < 80; ++i) t.keys("PageDown");
  t.wait_for("pasted line 200");

  // Mouse reporting switches off and on.
  t.keys("C-s");
  t.wait_for("Select mode");
  EXPECT_EQ(t.display("#{mouse_any_flag}"), "0");
  t.keys("C-s");
  t.wait_for("Mouse capture restored");
  EXPECT_EQ(t.display("#{mouse_any_flag}"), "1");

  // Resizing redraws for the new size.
  t.resize(60, 20);
  s = t.wait_for("blocks 2002");
  for (const auto& l : lines_of(s)) EXPECT_LE(display_columns(l), 60u) << l;
  t.resize(120, 40);
  t.wait_for("F4 toasts  Ctrl+Q quit");

  t.keys("C-q");
  s = t.wait_for("before-3");
  t.wait_for("Toolkit gallery", false);
  EXPECT_EQ(t.display(MODES), modes_before);
  // The shell's screen is back as it was, the prompt right below the command
  // (once the shell has printed it: the program may take a moment to exit).
  auto ls = lines_of(t.wait_for(GALLERY + "\n$"));
  ASSERT_GE(ls.size(), 6u);
  EXPECT_EQ(ls[1], "before-1");
  EXPECT_EQ(ls[3], "before-3");
  EXPECT_EQ(ls[4], "$ " + GALLERY);
  EXPECT_EQ(ls[5], "$");
  // Typing still echoes: the terminal left raw mode.
  t.type("echo typed-after");
  t.keys("Enter");
  t.wait_for("\ntyped-after");
}

TEST(GalleryInTmux, SmallTerminal40x12StaysCorrect) {
  Tmux t(40, 12);
  t.type(GALLERY);
  t.keys("Enter");
  std::string s = t.wait_for("blocks 2000");
  auto check = [&](const std::string& screen) {
    auto ls = lines_of(screen);
    EXPECT_LE(ls.size(), 12u);
    for (const auto& l : ls) EXPECT_LE(display_columns(l), 40u) << l;
  };
  check(s);
  EXPECT_NE(s.find("blocks 2000"), std::string::npos);
  t.type("short note");
  t.keys("Enter");
  check(t.wait_for("history 1"));
  std::string text;
  for (int i = 1; i <= 200; ++i) text += "line " + std::to_string(i) + "\n";
  t.paste(text);
  s = t.wait_for("line 200");
  check(s);
  // The input shrank to fit; its frame and the status line are whole.
  auto ls = lines_of(s);
  EXPECT_NE(ls[11].find("blocks 2001"), std::string::npos) << s;
  EXPECT_NE(ls[10].find("\u2514"), std::string::npos) << s;
  t.keys("F3");
  s = t.wait_for("Pick a fruit");
  check(s);
  EXPECT_NE(s.find("Enter: select | Esc: cancel"), std::string::npos) << s;
  t.keys("Escape");
  check(t.wait_for("Pick a fruit", false));
  t.resize(120, 40);
  t.wait_for("F4 toasts  Ctrl+Q quit");
  t.resize(40, 12);
  check(t.wait_for("F4 toasts  Ctrl+Q quit", false));
  t.keys("C-q");
  t.wait_for("Toolkit gallery", false);
}

TEST(GalleryInTmux, ColoursFollowTheDetectedDepth) {
  {
    Tmux t(100, 30, "TERM=xterm-256color COLORTERM=truecolor");
    t.type(GALLERY);
    t.keys("Enter");
    t.wait_for("F4 toasts");
    std::string s = t.screen(true);
    // The title in the palette's primary colour, as 24-bit colour.
    EXPECT_NE(s.find("38;2;250;178;131"), std::string::npos);
    t.keys("C-q");
    t.wait_for("Toolkit gallery", false);
  }
  {
    Tmux t(100, 30, "TERM=xterm");
    t.type(GALLERY);
    t.keys("Enter");
    std::string s = t.wait_for("F4 toasts");
    // 16 colours: the same box drawing, no 24-bit or 256-colour codes.
    EXPECT_EQ(s.find("+----"), std::string::npos) << s;
    EXPECT_NE(s.find("\u250c"), std::string::npos) << s;
    std::string e = t.screen(true);
    EXPECT_EQ(e.find("38;2;"), std::string::npos);
    EXPECT_EQ(e.find("38;5;"), std::string::npos);
    t.keys("C-q");
    t.wait_for("Toolkit gallery", false);
  }
  {
    Tmux t(100, 30, "TERM=vt100");
    t.type(GALLERY);
    t.keys("Enter");
    std::string s = t.wait_for("F4 toasts");
    // A terminal without colours: ASCII borders and no colour codes.
    EXPECT_NE(s.find("+----"), std::string::npos) << s;
    EXPECT_EQ(s.find("\u250c"), std::string::npos);
    std::string e = t.screen(true);
    EXPECT_EQ(e.find("38;"), std::string::npos);
    EXPECT_EQ(e.find("48;"), std::string::npos);
    t.keys("C-q");
    t.wait_for("Toolkit gallery", false);
  }
}

TEST(GalleryInTmux, SignalsRestoreTheTerminal) {
  // Termination and hang-up end the application in order, with status 0;
  // crash signals restore the terminal in their handler and then kill the
  // process.
  for (int sig : {SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    Tmux t(80, 24);
    std::string modes_before = t.display(MODES);
    std::string pidfile = "/tmp/zelkor-tui-e2e-" + std::to_string(getpid()) + "-" + std::to_string(sig) + ".pid";
    t.type("sh -c 'echo $$ > " + pidfile + "; exec " + GALLERY + "'; echo exit-$?");
    t.keys("Enter");
    t.wait_for("F4 toasts");
    EXPECT_EQ(t.display("#{alternate_on} #{mouse_any_flag}"), "1 1");
    std::ifstream in(pidfile);
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
    std::string s = t.wait_for("exit-");
    // Termination and hang-up are a normal exit; a crash keeps its signal.
    bool graceful = sig == SIGTERM || sig == SIGHUP;
    t.wait_for(graceful ? "exit-0" : "exit-" + std::to_string(128 + sig));
    EXPECT_EQ(s.find("Toolkit gallery"), std::string::npos);
    EXPECT_EQ(t.display(MODES), modes_before);
    std::remove(pidfile.c_str());
  }
}

}  // namespace
