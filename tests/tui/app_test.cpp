/*
 * Drives the terminal application class headless: a test starts an app at a fixed size, feeds it
 * bytes or events, and reads back drawn rows, focus, counters or a log. Workers and timers advance
 * while run_pending or run_for turns the event loop, so a check on their effects comes after such
 * a call. Workers report through pointers or references to locals of the test, which die before
 * the fixture's app, so those workers have to finish inside the test body. The small apps, screens
 * and coroutines between the tests are the subjects being driven.
 */
#include "tui/app.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <optional>

#include "tui/list_view.h"
#include "tui/scroll.h"
#include "tui/text.h"
#include "tui/textarea.h"

namespace zelkor::tui {
namespace {

// A small picker: a filter field over a list, returning the chosen item.
class Picker : public ModalScreen<std::optional<std::string>> {
 public:
  // The dialog is filled first and then moved into the screen. Moving the unique_ptr does not
  // relocate the widgets, so the raw pointers taken from mount stay usable. refilter comes last
  // because it needs both of them.
  explicit Picker(std::vector<std::string> items) : items_(std::move(items)) {
    auto dialog = std::make_unique<Widget>("dialog");
    dialog->box.width = Dim::cells(20);
    dialog->box.border = Border::solid();
    filter_ = dialog->mount(std::make_unique<Input>("filter"));
    list_ = dialog->mount(std::make_unique<ListView>("list"));
    // Focus stays with the filter field, and the arrow keys reach the list through the intercept
    // below.
    list_->can_focus = false;
    mount(std::move(dialog));
    filter_->on_change = [this](const std::string&) { refilter(); };
    filter_->on_submit = [this](const std::string&) { choose(); };
    // Up and down are offered to the list before the field sees them, and the list's answer
    // decides whether the key is used up. Any other key skips on_key by short circuit and goes on
    // to the field.
    filter_->add_key_intercept([this](const KeyEvent& k) { return (k.is("up") || k.is("down")) && list_->on_key(k); });
    bind("escape", "cancel");
    define_action("cancel", [this] { dismiss(std::nullopt); });
    // The first fill. An empty filter is found in any string, so the list starts with all items.
    refilter();
  }

 private:
  // With no row selected, as when the filter matches nothing, Enter does nothing and the dialog
  // stays open. The index counts rows of shown_, not of items_.
  void choose() {
    if (auto i = list_->selected()) dismiss(shown_[*i]);
  }
  // Keeps the items that contain the filter text, matching case. From alpha, beta and gamma, "et"
  // would leave just beta. shown_ and the list rows have to change together, since choose() uses a
  // row number as an index into shown_.
  void refilter() {
    shown_.clear();
    for (auto& i : items_)
      if (i.find(filter_->value()) != std::string::npos) shown_.push_back(i);
    list_->set_items(shown_);
  }
  std::vector<std::string> items_, shown_;
  // Not owned: both widgets belong to the dialog in this screen's tree.
  Input* filter_;
  ListView* list_;
};

// Fifty log rows above a text area docked at the bottom, more than the ten-row test screen can
// hold, so there is something to scroll. log and input are null until compose has run and point
// into the main screen's tree afterwards.
class TestApp : public App {
 public:
  explicit TestApp(AppOptions o = {}) : App(o) {}
  void compose(Screen& main) override {
    log = main.mount(std::make_unique<ScrollView>("log"));
    for (int i = 0; i < 50; ++i) log->mount(std::make_unique<Text>("entry " + std::to_string(i), Style{}));
    input = main.mount(std::make_unique<TextArea>("input"));
    input->box.dock_bottom = true;
    input->placeholder = "Say something";
    define_action("clear", [this] { cleared++; });
    bind("ctrl+l", "clear");
  }
  void on_mount() override { input->focus(); }
  ScrollView* log = nullptr;
  TextArea* input = nullptr;
  int cleared = 0;
};

// Coroutines take what they use as parameters: a lambda's captures would
// dangle once the temporary lambda is gone.
asio::awaitable<void> open_picker(App& app, std::unique_ptr<Picker> picker, std::optional<std::string>* result,
                                  bool* done) {
  *result = co_await app.push_screen_wait(std::move(picker));
  *done = true;
}

std::unique_ptr<Picker> make_picker(std::vector<std::string> items) { return std::make_unique<Picker>(std::move(items)); }

// Each test gets a fresh app, 30 columns by 10 rows, so the last row is number 9.
struct AppFixture : ::testing::Test {
  TestApp app;
  void SetUp() override { app.start_headless(30, 10); }
  // Joins the rows with newlines, so a search cannot match text that runs from one row into the
  // next.
  std::string screen_text() {
    std::string all;
    for (auto& l : app.snapshot()) all += l + "\n";
    return all;
  }
};

TEST_F(AppFixture, KeysGoToTheFocusedWidgetThenScreenThenApplication) {
  app.feed_bytes("hi");
  EXPECT_EQ(app.input->text(), "hi");
  app.feed_bytes("\x0c");  // ctrl+l: the text area does not take it
  EXPECT_EQ(app.cleared, 1);
  app.feed_bytes("\x11");  // ctrl+q quits
  EXPECT_FALSE(app.running());
}

// Byte 0x03 is ctrl+c. Bound to an action that does nothing, it leaves the app running.
TEST_F(AppFixture, CtrlCCanBeRebound) {
  app.define_action("noop", [] {});
  app.bind("ctrl+c", "noop");
  app.feed_bytes("\x03");
  EXPECT_TRUE(app.running());
}

TEST_F(AppFixture, ModalScreenReturnsItsValueToTheAwaitingTask) {
  std::optional<std::string> result;
  bool done = false;
  app.run_worker(open_picker(app, make_picker({"alpha", "beta", "gamma"}), &result, &done));
  // Runs the worker up to its wait, which pushes the picker over the main screen: two screens.
  app.run_pending();
  ASSERT_EQ(app.screen_count(), 2u);
  std::string shown = screen_text();
  EXPECT_NE(shown.find(" > alpha"), std::string::npos) << shown;
  EXPECT_NE(shown.find("entry 0"), std::string::npos);  // the screen below shows through
  app.feed_bytes("a");                                  // the filter field has the focus
  // Down arrow. All three names contain "a", so the filter has dropped no row and the selection
  // moves from alpha to beta.
  app.feed_bytes("\x1b[B");
  EXPECT_NE(screen_text().find(" > beta"), std::string::npos);
  app.feed_bytes("\x1b[B\x1b[B");  // stops at the last row
  EXPECT_NE(screen_text().find(" > gamma"), std::string::npos);
  EXPECT_EQ(app.input->text(), "");  // keys did not reach the screen below
  app.feed_bytes("\r");
  // Enter has dismissed the picker; this turn of the loop lets open_picker resume, store the
  // result and set done.
  app.run_pending();
  EXPECT_TRUE(done);
  EXPECT_EQ(result, "gamma");
  EXPECT_EQ(app.screen_count(), 1u);
  EXPECT_EQ(app.focused(), app.input);  // focus back where it was
}

TEST_F(AppFixture, CancellingAModalGivesNothing) {
  // Starts with a value, so an empty result at the end proves that the coroutine wrote it.
  std::optional<std::string> result = "unset";
  bool done = false;
  app.run_worker(open_picker(app, make_picker({"x"}), &result, &done));
  app.run_pending();
  // Fed as a finished event, because a lone escape byte also begins longer sequences such as the
  // down arrow's.
  app.feed(KeyEvent{"escape", 0});
  app.run_pending();
  EXPECT_TRUE(done);
  EXPECT_EQ(result, std::nullopt);
}

TEST_F(AppFixture, ModalBackdropDimsTheScreenBelow) {
  auto before = app.styled_snapshot()[0];
  app.push_screen(make_picker({"x"}));
  auto after = app.styled_snapshot()[0];
  EXPECT_NE(before, after);
  // Default theme: #e0e0e0 text on #121212, 90 % towards #121212.
  EXPECT_NE(after.find("[#262626 #121212]entry 0"), std::string::npos) << after;
}

TEST_F(AppFixture, ExclusiveGroupCancelsThePreviousTask) {
  std::vector<std::string> events;
  // The captures live in this named lambda, which outlasts the coroutines it starts. The name is a
  // parameter, so each coroutine frame holds its own copy.
  auto task = [&](std::string name) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(30));
    try {
      co_await t.async_wait(asio::use_awaitable);
      events.push_back(name + " done");
    } catch (const std::system_error&) {
      events.push_back(name + " cancelled");
      throw;
    }
  };
  app.run_worker(task("one"), "stream");
  // Lets "one" reach its timer wait, so that the restart cancels a task already under way.
  app.run_pending();
  app.run_worker(task("two"), "stream");
  // Without a group, this task neither cancels another nor is cancelled by one.
  app.run_worker(task("other"));
  for (int i = 0; i < 100 && events.size() < 3; ++i) app.run_for(0.02);
  // The order in which the tasks end is not under test, so the events are sorted before the
  // comparison.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"one cancelled", "other done", "two done"}));
}

TEST_F(AppFixture, TimersFireAndStopWithTheirHandle) {
  int ticks = 0, once = 0;
  Timer repeat = app.set_interval(0.01, [&] { ++ticks; });
  {
    Timer dropped = app.set_timer(0.01, [&] { ++once; });
  }  // destroyed: never fires
  // The handle has to be kept, since destroying it stops the timer.
  Timer single = app.set_timer(0.01, [&] { ++once; });
  for (int i = 0; i < 200 && ticks < 3; ++i) app.run_for(0.01);
  EXPECT_GE(ticks, 3);
  // Both one-shot timers raise the same counter, so 1 means that just one of them fired.
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(single.active());
  repeat.stop();
  int before = ticks;
  app.run_for(0.03);
  EXPECT_EQ(ticks, before);
}

TEST_F(AppFixture, ToastsStackTopRightAndExpire) {
  app.notify("first", Severity::INFORMATION, 0.02);
  app.notify("second", Severity::ERROR, 5);
  auto lines = app.snapshot();
  EXPECT_NE(lines[1].find("first"), std::string::npos);
  EXPECT_NE(lines[3].find("second"), std::string::npos);
  // A failed search gives npos, which would pass this comparison too, so the check for "first"
  // above has to come before it.
  EXPECT_GT(lines[1].find("first"), 10u);  // right side
  // Waits for the 0.02 s toast to expire; the five seconds of the other outlast this loop's
  // roughly two. "second" then moves up from row 3 to row 1, where the click below looks for it.
  for (int i = 0; i < 100 && app.notifications().size() > 1; ++i) app.run_for(0.02);
  EXPECT_EQ(app.notifications(), (std::vector<std::string>{"second"}));
  // Clicking a toast dismisses it.
  lines = app.snapshot();
  int x = static_cast<int>(lines[1].find("second"));
  app.feed(MouseEvent{MouseEvent::PRESS, 0, x, 1, 0});
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(AppFixture, MouseWheelScrollsTheViewUnderThePointer) {
  EXPECT_EQ(app.snapshot()[0], "entry 0");
  // One wheel step scrolls three rows, which brings "entry 3" to the top.
  app.feed(MouseEvent{MouseEvent::WHEEL_DOWN, 0, 3, 2, 0});
  EXPECT_EQ(app.log->scroll_y(), 3);
  EXPECT_EQ(app.snapshot()[0], "entry 3");
  // A click on the text area focuses it and places the cursor.
  app.set_focus(nullptr);
  // Row 9 is the last of ten, where the text area is docked.
  app.feed(MouseEvent{MouseEvent::PRESS, 0, 0, 9, 0});
  EXPECT_EQ(app.focused(), app.input);
}

TEST_F(AppFixture, ResizeRelaysOut) {
  app.feed(ResizeEvent{12, 4});
  auto lines = app.snapshot();
  ASSERT_EQ(lines.size(), 4u);
  // The placeholder has 13 characters and the new width is 12, so its last letter is cut off.
  EXPECT_EQ(lines[3], "Say somethin");
}

TEST_F(AppFixture, BorderRulesMakeMatchingBordersAscii) {
  app.input->box.border = Border::solid();
  app.input->refresh(true);
  EXPECT_NE(screen_text().find("\u250c"), std::string::npos);
  app.set_border_rules({{"#input", Color::theme(ThemeSlot::BORDER)}});
  std::string s = screen_text();
  // U+250C is the top left corner of the solid border. Once a rule matches the widget, the corner
  // is drawn as "+" and the edge as "-".
  EXPECT_EQ(s.find("\u250c"), std::string::npos);
  EXPECT_NE(s.find("+-----"), std::string::npos);
  // Widgets mounted later get the rules too.
  auto* later = app.main_screen().mount(std::make_unique<Text>("late", Style{}));
  later->add_class("block");
  // A new set of rules replaces the old one, so the text area loses the override it had from
  // "#input". The Text widget matches under the type name Static together with its class.
  app.set_border_rules({{"Static.block", Color::parse("#484848"), side::LEFT}});
  EXPECT_TRUE(later->border_override.has_value());
  EXPECT_FALSE(app.input->border_override.has_value());
}

TEST_F(AppFixture, ClipboardAndMouseSwitchWithoutATerminal) {
  EXPECT_FALSE(app.mouse_reporting_available());
  // With no terminal the mouse switch reports failure, while the copy below succeeds and can be
  // read back from the app.
  EXPECT_FALSE(app.set_mouse_reporting(false));
  EXPECT_TRUE(app.copy_to_clipboard("copied"));
  EXPECT_EQ(app.last_clipboard(), "copied");
}

TEST_F(AppFixture, ThemesSwitchByName) {
  Theme t = Theme::make("mine", "#ff0000", "#00ff00", "#0000ff", "#ff0000", "#ffff00", "#00ff00", "#ffffff",
                        "#000000", "#111111", "#222222", "#333333");
  app.register_theme(t);
  EXPECT_EQ(app.theme_names().back(), "mine");
  EXPECT_TRUE(app.set_theme("mine"));
  // An unknown name is refused and leaves the current theme in place.
  EXPECT_FALSE(app.set_theme("missing"));
  EXPECT_EQ(app.theme().name, "mine");
  // The seventh and eighth colours given to make turn up as text and background.
  EXPECT_NE(app.styled_snapshot()[0].find("[#ffffff #000000]entry 0"), std::string::npos);
}

TEST(AppFrames, AreCoalescedAndIdleDrawsNothing) {
  AppOptions o;
  o.frame_interval_ms = 200;  // long, so that a loaded machine cannot blur the steps
  TestApp app(o);
  app.start_headless(30, 10);
  app.feed_bytes("a");  // input: a frame at once
  EXPECT_EQ(app.snapshot().back().substr(0, 1), "a");
  // The baseline is read after the snapshot, so frames drawn up to here are already counted.
  uint64_t after_input = app.frame_count();
  // Frames are 200 ms apart: the 20 ms run that follows ends inside that interval, the 400 ms run
  // goes past it.
  for (int i = 0; i < 10; ++i) app.input->refresh();
  app.run_for(0.02);
  EXPECT_EQ(app.frame_count(), after_input);  // too soon after the last frame
  app.run_for(0.4);
  EXPECT_EQ(app.frame_count(), after_input + 1);  // ten requests, one frame
  app.run_for(0.3);
  EXPECT_EQ(app.frame_count(), after_input + 1);  // nothing changed: no frame
}

TEST_F(AppFixture, AfterRefreshRunsOnceTheFrameIsDrawn) {
  int calls = 0;
  // The callback is queued, not called on the spot, so the count is still zero on the next line.
  app.call_after_refresh([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  for (int i = 0; i < 100 && calls == 0; ++i) app.run_for(0.02);
  EXPECT_EQ(calls, 1);
  app.run_for(0.05);
  EXPECT_EQ(calls, 1);  // once only
}

TEST_F(AppFixture, AWidgetMayRemoveItselfFromItsOwnHandler) {
  struct SelfRemoving : Text {
    SelfRemoving() : Text("bye", Style{}) { can_focus = true; }
    bool on_key(const KeyEvent& k) override {
      // After remove() the handler touches no member and returns a constant, so it does not depend
      // on the widget still being alive.
      remove();
      return true;
    }
  };
  auto* w = app.main_screen().mount(std::make_unique<SelfRemoving>());
  w->focus();
  app.feed_bytes("x");
  // Focus is cleared rather than passed on to another widget.
  EXPECT_EQ(app.focused(), nullptr);
  EXPECT_EQ(screen_text().find("bye"), std::string::npos);
}

}  // namespace
}  // namespace zelkor::tui

namespace zelkor::tui {
namespace {

// A task that waits for a picker and records how the wait ended.
asio::awaitable<void> wait_and_record(App& app, std::vector<std::string> items, std::string tag,
                                      std::vector<std::string>* log) {
  // Three endings can be told apart: a picked item, an empty result, and an exception when the
  // wait is aborted. The exception is thrown again after logging, so the task itself still ends as
  // cancelled. items and tag are copies in the coroutine frame, but log is a pointer and has to
  // outlive the wait.
  try {
    auto r = co_await app.push_screen_wait(make_picker(std::move(items)));
    log->push_back(tag + (r ? " picked " + *r : " nothing"));
  } catch (const std::system_error& e) {
    log->push_back(tag + (e.code() == asio::error::operation_aborted ? " aborted" : " failed"));
    throw;
  }
}

TEST_F(AppFixture, CancelledTaskStopsAtItsScreenWhichCloses) {
  std::vector<std::string> log;
  // Restarting the exclusive group: the first dialog goes, the second stays.
  app.run_worker(wait_and_record(app, {"one"}, "first", &log), "dialog");
  app.run_pending();
  ASSERT_EQ(app.screen_count(), 2u);
  // Starting in the same group cancels the first task, whose screen leaves with it. The count
  // stays at two: the main screen and the new picker.
  app.run_worker(wait_and_record(app, {"two"}, "second", &log), "dialog");
  app.run_pending();
  EXPECT_EQ(log, (std::vector<std::string>{"first aborted"}));
  ASSERT_EQ(app.screen_count(), 2u);
  EXPECT_NE(screen_text().find(" > two"), std::string::npos) << screen_text();
  EXPECT_EQ(screen_text().find(" > one"), std::string::npos);
  EXPECT_TRUE(app.group_running("dialog"));
  // Cancelled through its handle; keys then reach the main screen again.
  Worker third = app.run_worker(wait_and_record(app, {"three"}, "third", &log));
  app.run_pending();
  ASSERT_EQ(app.screen_count(), 3u);
  third.cancel();
  app.run_pending();
  EXPECT_TRUE(third.finished());
  EXPECT_EQ(log.back(), "third aborted");
  app.cancel_group("dialog");
  app.run_pending();
  EXPECT_EQ(log.back(), "second aborted");
  EXPECT_FALSE(app.group_running("dialog"));
  EXPECT_EQ(app.screen_count(), 1u);
  EXPECT_EQ(app.worker_count(), 0u);
  app.feed_bytes("typed");
  EXPECT_EQ(app.input->text(), "typed");
}

// Its result is a plain int, which has no empty value to stand for "no answer".
class Count : public ModalScreen<int> {
 public:
  Count() { mount(std::make_unique<Text>("count?", Style{})); }
};

// Unlike wait_and_record, this swallows the exception, so the task ends normally after logging.
asio::awaitable<void> wait_count(App& app, std::vector<std::string>* log) {
  try {
    int n = co_await app.push_screen_wait(std::make_unique<Count>());
    log->push_back("got " + std::to_string(n));
  } catch (const std::system_error& e) {
    log->push_back(e.code() == asio::error::operation_aborted ? "count aborted" : "count failed");
  }
}

TEST_F(AppFixture, ScreenLeavingWithoutAResultResumesItsWaiter) {
  std::vector<std::string> log;
  app.run_worker(wait_and_record(app, {"x"}, "optional", &log));
  app.run_pending();
  // Removes the picker without a dismiss. The waiter gets an empty optional and logs "optional
  // nothing"; the same step on Count ends its wait with operation_aborted.
  app.pop_screen();
  app.run_pending();
  app.run_worker(wait_count(app, &log));
  app.run_pending();
  app.pop_screen();
  app.run_pending();
  // An optional result is empty; any other result cannot be made up.
  EXPECT_EQ(log, (std::vector<std::string>{"optional nothing", "count aborted"}));
  EXPECT_EQ(app.worker_count(), 0u);
}

// An application with awaited start and shutdown hooks that record what
// happens in which order.
class LifecycleApp : public App {
 public:
  explicit LifecycleApp(AppOptions o = {}) : App(o) {}
  asio::awaitable<void> on_start() override {
    log.push_back("start after frame " + std::to_string(frame_count()));
    // The wait suspends the hook, so "started" in the log shows that the loop resumed it.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    log.push_back("started");
  }
  asio::awaitable<void> on_shutdown() override {
    log.push_back("shutdown begins, running tasks " + std::to_string(worker_count()));
    // shutdown_ms is read when the hook runs, so a test can still change it after constructing the
    // app.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(shutdown_ms));
    co_await t.async_wait(asio::use_awaitable);
    log.push_back("shutdown done");
  }
  void on_unmount() override { log.push_back("unmount"); }
  void on_signal(int sig) override {
    log.push_back("signal " + std::to_string(sig));
    // Passes the signal on, so that the app's own handling still takes place after the logging.
    App::on_signal(sig);
  }
  std::vector<std::string> log;
  int shutdown_ms = 5;
};

// Sleeps for an hour, far longer than a test, so in practice it ends by cancellation and leaves
// "task catch" in the log before rethrowing.
asio::awaitable<void> long_task(std::vector<std::string>* log) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
    log->push_back("task catch");
    throw;
  }
}

// Turns the loop in steps of 10 ms until the app stops or the limit is used up; 2 s makes 200
// steps. Reaching the limit raises no failure, so callers check running() themselves.
void run_until_stopped(App& app, double limit_s) {
  for (int i = 0; i < static_cast<int>(limit_s / 0.01) && app.running(); ++i) app.run_for(0.01);
}

TEST(AppLifecycle, StartHookRunsAfterTheFirstFrameAndExitAwaitsTheShutdown) {
  LifecycleApp app;
  app.start_headless(20, 5);
  app.run_for(0.05);
  EXPECT_EQ(app.log, (std::vector<std::string>{"start after frame 1", "started"}));
  // Drops the start entries, so the final comparison covers the shutdown alone.
  app.log.clear();
  app.run_worker(long_task(&app.log), {}, "long");
  app.run_pending();
  // Asks for the end and keeps 3 as the exit code. The shutdown hook begins while long_task is
  // still counted, hence "running tasks 1".
  app.exit(3);
  EXPECT_TRUE(app.running());  // the loop still runs the shutdown
  EXPECT_TRUE(app.exiting());
  app.feed_bytes("ignored");
  run_until_stopped(app, 2);
  EXPECT_FALSE(app.running());
  EXPECT_EQ(app.exit_code(), 3);
  // The cancelled task's catch ran before the hook's end; unmount comes last.
  EXPECT_EQ(app.log, (std::vector<std::string>{"shutdown begins, running tasks 1", "task catch", "shutdown done",
                                               "unmount"}));
}

TEST(AppLifecycle, ShutdownIsBounded) {
  AppOptions o;
  o.shutdown_timeout = 0.05;
  LifecycleApp app(o);
  // The hook would take a minute against a limit of 0.05 s. Ending within two seconds therefore
  // means that it was cut short, and unmount still runs.
  app.shutdown_ms = 60'000;
  app.start_headless(20, 5);
  app.exit();
  auto t0 = std::chrono::steady_clock::now();
  run_until_stopped(app, 5);
  EXPECT_FALSE(app.running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(app.log.back(), "unmount");
}

TEST(AppLifecycle, TerminationSignalsExitGracefullyWithStatusZero) {
  for (int sig : {SIGTERM, SIGHUP}) {
    LifecycleApp app;
    app.start_headless(20, 5);
    // Lets the start hook log its entries before the clear, so the signal is the first entry
    // afterwards.
    app.run_for(0.02);
    app.log.clear();
    app.deliver_signal(sig);
    run_until_stopped(app, 2);
    EXPECT_FALSE(app.running());
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(app.log.front(), "signal " + std::to_string(sig));
    EXPECT_EQ(app.log.back(), "unmount");
  }
  // Asked again while shutting down: stops at once.
  LifecycleApp app;
  app.shutdown_ms = 60'000;
  app.start_headless(20, 5);
  app.deliver_signal(SIGTERM);
  // Gets the shutdown under way; its hook then waits for a minute, so the second signal arrives in
  // the middle of it.
  app.run_pending();
  EXPECT_TRUE(app.exiting());
  app.deliver_signal(SIGTERM);
  EXPECT_FALSE(app.running());
  // 128 plus the signal number is the shell's convention for death by signal, 143 for SIGTERM. A
  // single signal gave 0 above.
  EXPECT_EQ(app.exit_code(), 128 + SIGTERM);
}

// Raises the flag when destroyed. A copy would raise it as well, so the test holds one object
// through a shared_ptr, and the flag has to outlive it.
struct SetOnDestruction {
  bool* flag;
  ~SetOnDestruction() { *flag = true; }
};

// The body never uses guard. As a parameter it lives in the coroutine frame, so its release marks
// the moment when the frame is destroyed.
asio::awaitable<void> wait_holding(App& app, std::unique_ptr<Picker> picker, std::shared_ptr<SetOnDestruction> guard) {
  co_await app.push_screen_wait(std::move(picker));
}

TEST(AppLifecycle, AnAppDestroyedWhileATaskWaitsReleasesTheTask) {
  // Declared outside the block, because the guard writes to it while the app is being destroyed.
  bool released = false;
  {
    TestApp app;
    app.start_headless(20, 5);
    app.run_worker(wait_holding(app, make_picker({"x"}), std::shared_ptr<SetOnDestruction>(new SetOnDestruction{&released})));
    app.run_pending();
    ASSERT_EQ(app.screen_count(), 2u);
    EXPECT_FALSE(released);
  }
  EXPECT_TRUE(released);  // the coroutine frame went with the app: nothing leaks
}

TEST_F(AppFixture, ApplicationKeysWaitWhileAModalScreenIsOnTop) {
  app.push_screen(make_picker({"x"}));
  app.feed_bytes("\x0c");  // ctrl+l: the main screen's clear must not act under the dialog
  EXPECT_EQ(app.cleared, 0);
  app.pop_screen();
  app.feed_bytes("\x0c");
  EXPECT_EQ(app.cleared, 1);
  app.push_screen(make_picker({"x"}));
  app.feed_bytes("\x11");  // quit still works
  app.run_pending();
  EXPECT_FALSE(app.running());
}

// Intercepts run in the order they were added, and a true return keeps the key from later
// intercepts and from the widget. "a" passes both and is inserted, "@" stops at the second, and
// Enter stops at the first, which makes five calls in all.
TEST_F(AppFixture, KeyInterceptsRunBeforeTheWidgetInOrder) {
  std::vector<std::string> seen;
  app.input->add_key_intercept([&](const KeyEvent& k) {
    seen.push_back("first " + k.name());
    return k.is("enter");  // Enter is taken: the text area never inserts a line
  });
  app.input->add_key_intercept([&](const KeyEvent& k) {
    seen.push_back("second " + k.name());
    return k.is("@");
  });
  app.feed_bytes("a@\r");
  EXPECT_EQ(app.input->text(), "a");
  EXPECT_EQ(seen, (std::vector<std::string>{"first a", "second a", "first @", "second @", "first enter"}));
}

TEST_F(AppFixture, BindingAMisspeltKeyFailsAtOnce) {
  EXPECT_THROW(app.bind("ctrl+pgup", "clear"), std::invalid_argument);
  EXPECT_THROW(app.main_screen().bind("esacpe", "clear"), std::invalid_argument);
  app.bind("ctrl+L", "clear");  // a capital is a different key: accepted
  app.bind("esc", "clear");     // the short name of escape
  // The short name is turned into the full one when it is bound, so the stored key reads "escape".
  EXPECT_EQ(app.bindings().back().key, "escape");
}

TEST_F(AppFixture, BackspaceOnAnEmptyInputReachesTheBindings) {
  auto* field = app.main_screen().mount(std::make_unique<Input>("field"));
  int up = 0;
  app.main_screen().define_action("up_folder", [&] { ++up; });
  app.main_screen().bind("backspace", "up_folder");
  field->focus();
  app.feed_bytes("ab\x7f");
  EXPECT_EQ(field->value(), "a");
  EXPECT_EQ(up, 0);
  // The first backspace deletes the remaining "a". The second finds the field empty, is not taken
  // there, and goes on to the screen's binding, so up rises to 1.
  app.feed_bytes("\x7f\x7f");
  EXPECT_EQ(field->value(), "");
  EXPECT_EQ(up, 1);
}

}  // namespace
}  // namespace zelkor::tui
