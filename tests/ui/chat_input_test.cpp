#include "ui/widgets/chat_input.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "store/history.h"
#include "store/temp_data_dir.h"
#include "tui/app.h"

namespace zelkor::ui {
namespace {

constexpr std::string_view UP = "\x1b[A", DOWN = "\x1b[B", PAGE_UP = "\x1b[5~", PAGE_DOWN = "\x1b[6~",
                           CTRL_U = "\x15", CTRL_J = "\n", SHIFT_ENTER = "\x1b[13;2u", ENTER = "\r";

std::string paste(std::string_view text) { return "\x1b[200~" + std::string(text) + "\x1b[201~"; }

// The input at the bottom of a small application, with every callback
// connected to a recorder.
class InputApp : public tui::App {
 public:
  explicit InputApp(std::shared_ptr<PromptHistory> history = std::make_shared<PromptHistory>())
      : history_(std::move(history)) {}
  void compose(tui::Screen& main) override {
    input = main.mount(std::make_unique<ChatInput>("chat-input", history_));
    input->box.dock_bottom = true;
    input->on_submit = [this](const std::string& t) {
      submitted.push_back(t);
      input->clear();  // the application's part
    };
    input->on_file_pick = [this] { calls.push_back("file"); };
    input->on_command_menu = [this] { calls.push_back("command"); };
    input->on_provider = [this] { calls.push_back("provider"); };
    input->on_scroll_up = [this] { calls.push_back("up"); };
    input->on_scroll_down = [this] { calls.push_back("down"); };
  }
  void on_mount() override { input->focus(); }

  ChatInput* input = nullptr;
  std::vector<std::string> submitted, calls;

 private:
  std::shared_ptr<PromptHistory> history_;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<PromptHistory> history = std::make_shared<PromptHistory>();
  InputApp app{history};
  void SetUp() override { app.start_headless(40, 16); }
  void type(std::string_view bytes) { app.feed_bytes(bytes); }
  tui::Location at() const { return app.input->cursor(); }
};

TEST_F(Fixture, EnterSubmitsTrimmedNonBlankTextOnly) {
  type("  hello  ");
  type(ENTER);
  EXPECT_EQ(app.submitted, std::vector<std::string>{"hello"});
  EXPECT_EQ(history->entries(), std::vector<std::string>{"hello"});

  // Blanks only: not submitted, not recorded; the key is the text area's.
  type("   ");
  type(ENTER);
  EXPECT_EQ(app.submitted.size(), 1u);
  EXPECT_EQ(history->size(), 1u);
  EXPECT_EQ(app.input->line_count(), 2);

  // Without a submit callback nothing is recorded either.
  app.input->clear();
  app.input->on_submit = nullptr;
  type("x");
  type(ENTER);
  EXPECT_EQ(app.input->text(), "x\n");
  EXPECT_EQ(history->size(), 1u);
}

TEST_F(Fixture, LineBreaksComeFromPasteShiftEnterAndCtrlJ) {
  type(paste("one\r\ntwo\rthree\n"));
  EXPECT_EQ(app.input->text(), "one\ntwo\nthree\n");
  app.input->clear();
  type("a");
  type(SHIFT_ENTER);
  type("b");
  type(CTRL_J);
  type("c");
  EXPECT_EQ(app.input->text(), "a\nb\nc");
  type(ENTER);
  EXPECT_EQ(app.submitted, std::vector<std::string>{"a\nb\nc"});
}

TEST_F(Fixture, AtAndSlashOpenTheirDialogsOnlyAtALineStart) {
  struct Case {
    std::string before;  // typed (or pasted) first
    std::string key;
    std::string call;    // expected callback, or "" when the key is typed
  };
  const Case cases[] = {
      {"", "@", "file"},
      {"", "/", "command"},
      {"   ", "@", "file"},                // only blanks before the cursor
      {"\t", "/", "command"},
      {"mail me", "@", ""},               // an address
      {"src", "/", ""},                   // a path
      {"first line\n", "/", "command"},   // the start of a later line
      {"first line\n  x", "@", ""},
  };
  for (const auto& c : cases) {
    app.input->clear();
    app.calls.clear();
    type(paste(c.before));
    type(c.key);
    if (c.call.empty()) {
      EXPECT_TRUE(app.calls.empty()) << "after '" << c.before << "'";
      EXPECT_EQ(app.input->text(), c.before + c.key);
    } else {
      EXPECT_EQ(app.calls, std::vector<std::string>{c.call}) << "after '" << c.before << "'";
      EXPECT_EQ(app.input->text(), c.before);
    }
  }
  // Without the callbacks the characters are typed.
  app.input->clear();
  app.input->on_file_pick = nullptr;
  app.input->on_command_menu = nullptr;
  type("@/");
  EXPECT_EQ(app.input->text(), "@/");
}

TEST_F(Fixture, AFailingCallbackLeavesTheKeyToTheTextArea) {
  app.input->on_file_pick = [] { throw std::runtime_error("picker broke"); };
  app.input->on_scroll_up = [] { throw std::runtime_error("no transcript"); };
  type("@");
  EXPECT_EQ(app.input->text(), "@");
  type(PAGE_UP);  // logged; the text area has no use for it
  EXPECT_EQ(app.input->text(), "@");
}

TEST_F(Fixture, CtrlUPageKeysAndWheelReachTheApplicationAndKeepTheFocus) {
  type("draft");
  type(CTRL_U);
  type(PAGE_UP);
  type(PAGE_DOWN);
  tui::Rect r = app.input->region();
  app.feed(tui::MouseEvent{tui::MouseEvent::WHEEL_UP, 0, r.x + 2, r.y + 1});
  app.feed(tui::MouseEvent{tui::MouseEvent::WHEEL_DOWN, 0, r.x + 2, r.y + 1});
  EXPECT_EQ(app.calls, (std::vector<std::string>{"provider", "up", "down", "up", "down"}));
  EXPECT_EQ(app.input->text(), "draft");  // Ctrl+U did not clear the line
  EXPECT_TRUE(app.input->has_focus());
}

TEST_F(Fixture, UpAndDownBrowseTheHistoryAndRestoreTheDraft) {
  history->record("first");
  history->record("second\nline");
  type("my draft");
  type(DOWN);  // not browsing: nothing to go forward to
  EXPECT_EQ(app.input->text(), "my draft");

  type(UP);
  EXPECT_EQ(app.input->text(), "second\nline");
  EXPECT_EQ(at(), (tui::Location{0, 0}));
  type(UP);
  EXPECT_EQ(app.input->text(), "first");
  type(UP);  // the oldest: nothing changes
  EXPECT_EQ(app.input->text(), "first");
  EXPECT_TRUE(app.input->browsing_history());

  type(DOWN);
  EXPECT_EQ(app.input->text(), "second\nline");
  EXPECT_EQ(at(), (tui::Location{0, 0}));
  type(DOWN);  // first line of a two-line entry: the cursor moves down
  EXPECT_EQ(app.input->text(), "second\nline");
  EXPECT_EQ(at().row, 1);
  type(DOWN);  // past the newest: the draft again
  EXPECT_EQ(app.input->text(), "my draft");
  EXPECT_FALSE(app.input->browsing_history());

  // Editing a recalled entry leaves the history alone; submitting ends browsing.
  type(UP);
  type(UP);
  type("!");
  EXPECT_EQ(history->entries()[0], "first");
  type(ENTER);
  EXPECT_EQ(app.submitted.back(), "!first");
  EXPECT_FALSE(app.input->browsing_history());
  EXPECT_EQ(history->entries().back(), "!first");
}

TEST_F(Fixture, UpOnALaterLineMovesTheCursor) {
  history->record("old");
  type(paste("one\ntwo"));
  type(UP);
  EXPECT_EQ(app.input->text(), "one\ntwo");
  EXPECT_EQ(at().row, 0);
  type(UP);
  EXPECT_EQ(app.input->text(), "old");
}

TEST_F(Fixture, UpAndDownMoveInsideAWrappedLineFirst) {
  // One line of 100 characters wraps into several rows at 40 columns.
  history->record("old");
  std::string long_line;
  for (int i = 0; i < 20; ++i) long_line += "word ";
  type(long_line);
  app.snapshot();
  int rows = 0;
  while (app.input->text() == long_line && rows < 10) {
    type(UP);
    ++rows;
  }
  EXPECT_GT(rows, 2);  // the cursor went up the wrapped rows first
  EXPECT_EQ(app.input->text(), "old");

  // Down from the top of the wrapped draft walks down its rows, then ends at it.
  type(DOWN);
  EXPECT_EQ(app.input->text(), long_line);
  EXPECT_EQ(at(), (tui::Location{0, 0}));
  type(DOWN);
  EXPECT_EQ(app.input->text(), long_line);
  EXPECT_GT(at().column, 0);  // moved to the second row, same line
}

TEST_F(Fixture, PaddingOfOneColumnInsideTheBorder) {
  type("hello");
  auto rows = app.snapshot();
  tui::Rect r = app.input->region();
  ASSERT_GE(r.h, 3);
  EXPECT_EQ(rows[static_cast<size_t>(r.y + 1)].substr(0, 4 + 5), "\u2502 hello");
  EXPECT_EQ(app.input->content_region().x, r.x + 2);
  EXPECT_EQ(app.input->content_region().w, r.w - 4);
}

TEST_F(Fixture, GrowsWithItsTextUpToTwelveRows) {
  EXPECT_EQ(app.input->region().h, 3);
  std::string many;
  for (int i = 0; i < 20; ++i) many += "line\n";
  type(paste(many));
  app.snapshot();
  EXPECT_EQ(app.input->region().h, 14);
}

// The history file: repeats stored once, the list shared and loaded once.
class HistoryFile : public zelkor::testing::TempDataDir {};

TEST_F(HistoryFile, SubmittedPromptsGoToTheFileWithoutConsecutiveRepeats) {
  auto history = std::make_shared<PromptHistory>(store::load_history(), true);
  InputApp app(history);
  app.start_headless(40, 10);
  for (const char* p : {"same", "same", " same ", "other", "same", "caf\u00e9\nline"}) {
    app.feed_bytes(paste(p));
    app.feed_bytes(ENTER);
  }
  const std::vector<std::string> want = {"same", "other", "same", "caf\u00e9\nline"};
  EXPECT_EQ(app.submitted.size(), 6u);
  EXPECT_EQ(history->entries(), want);
  EXPECT_EQ(read(store::history_file()), "\"same\"\n\"other\"\n\"same\"\n\"caf\\u00e9\\nline\"\n");
  EXPECT_EQ(store::load_history(), want);
}

TEST_F(HistoryFile, TheProcessListIsLoadedOnceAndShared) {
  write(store::history_file(), "\"one\"\n\"two\"\n");
  ChatInput a, b;
  EXPECT_EQ(&a.history(), &b.history());
  EXPECT_EQ(a.history().entries(), (std::vector<std::string>{"one", "two"}));
  write(store::history_file(), "\"three\"\n");
  ChatInput c;
  EXPECT_EQ(c.history().entries(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace zelkor::ui

namespace zelkor::ui {
namespace {

// A long draft edited key by key lays out exactly as the same text laid out
// afresh: the input wraps again only what an edit changed.
TEST(ChatInputLayout, EditsLayOutLikeAFreshDraft) {
  const int width = 23;
  auto fresh_rows = [&](const std::string& text) {
    ChatInput fresh("fresh", std::make_shared<PromptHistory>());
    fresh.max_rows = 100000;
    fresh.set_text(text);
    return tui::render_lines(fresh, width, 1200);
  };
  ChatInput input("edited", std::make_shared<PromptHistory>());
  input.max_rows = 100000;
  std::string text;
  for (int i = 0; i < 1500; ++i) text += (i % 7 == 0 ? "\u6f22\u5b57 " : i % 5 == 0 ? "averyveryverylongwordthatbreaks " : "word ");
  input.set_text(text);
  tui::render_lines(input, width, 1200);

  const char* keys[] = {"x", " ", "\x7f", "\x1b[3~", "\x1b[D", "\x1b[C", "\x17", "\x1b[H", "\x0b", "\u00e9"};
  tui::InputDecoder decoder;
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int step = 0; step < 400; ++step) {
    if (step % 50 == 0) input.set_cursor({0, static_cast<int>(next() % 9000)});
    for (const auto& ev : decoder.feed(keys[next() % std::size(keys)]))
      if (auto* k = std::get_if<tui::KeyEvent>(&ev)) input.on_key(*k);
    if (step % 97 == 0) input.insert("pasted line\nand more words here ");
    ASSERT_EQ(tui::render_lines(input, width, 1200), fresh_rows(input.text())) << "after step " << step;
  }
}

}  // namespace
}  // namespace zelkor::ui
