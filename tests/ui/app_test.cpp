// The application headless against the scripted chat endpoint: the turn
// loop's records, stops, queue, continuation, limits and dialogs, and the
// session rules, read from the conversation, the screen and the stored file.
#include "ui/app/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/client.h"
#include "core/prompts.h"
#include "core/version.h"
#include "store/session.h"
#include "store/session_store.h"
#include "support/fake_server.h"
#include "support/headless.h"
#include "support/memory_session_store.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "ui/app/refs.h"
#include "ui/screens/error_dialog.h"
#include "ui/transcript/chat_area.h"
#include "ui/transcript/tool_widget.h"

namespace zelkor::ui {
namespace {

namespace fs = std::filesystem;
using namespace zelkor::testing;

// The listed id is the one start() puts into the settings, so the configured model is one the
// endpoint offers.
Reply models_reply() { return status_reply(200, R"({"data":[{"id":"test-model"}]})"); }

// Takes the delay in milliseconds and hands it to sse() with the payloads. A test that must act in
// the middle of an answer picks a delay well above the time it needs for its own steps, such as
// 600 ms around an Escape.
Reply slow_sse(const std::vector<std::string>& payloads, int delay_ms) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.body = sse(payloads, delay_ms);
  return r;
}

class AppTest : public ::testing::Test {
 protected:
  // Runs before a test can call start(), so the temporary folder and the fake server are in place
  // before the first application is constructed.
  void SetUp() override {
    use_test_services(data.path(), server);
  }
  // Copes with the three states a test can leave: an application still running, one that has
  // already quit, and none at all. exit() only asks for the end, so the loop has to be run until
  // running() turns false; then the object is destroyed.
  void TearDown() override {
    if (app && app->running()) {
      app->exit(0);
      wait([&] { return !app->running(); }, 5);
    }
    app.reset();
  }

  // The order matters. The model listing is queued before the application exists, since it is
  // requested during start-up, and the store, the prompts and the client's delay scale are set
  // before start_headless() begins the run. Pass with_models = false when the test queues a
  // listing of its own, or the plain one would be in the queue as well. The prompts member is read
  // at this moment, so a test may replace it beforehand.
  void start(const std::string& session_id = {}, bool with_models = true,
             std::shared_ptr<store::SessionStore> sessions = nullptr) {
    if (with_models) server.enqueue_for("/v1/models", models_reply());
    Settings s;
    s.model = "test-model";
    s.provider_url = server.url("/v1");
    s.provider_api_key = "k";
    app = std::make_unique<ZelkorApp>(s, session_id);
    if (sessions) app->set_session_store(std::move(sessions));
    app->set_prompts(prompts);
    // Shrinks the client's delays to a thousandth, so that tests which provoke failing requests do
    // not sit through them in real time.
    app->client()._delay_scale = 0.001;
    app->start_headless(100, 30);
  }
  // Has to return void, because ASSERT_TRUE expands to a plain return. For the same reason a
  // failure here leaves only this helper: it is recorded, but the calling test goes on with its
  // next line.
  void start_and_wait(const std::string& session_id = {}) {
    start(session_id);
    ASSERT_TRUE(wait([&] { return app->started(); }));
  }

  // Runs the application's loop until the condition holds or the time is up, and tells which of
  // the two it was. Nothing in the application advances on the loop unless a test waits or calls
  // run_for(), so a plain sleep in a test would not help.
  bool wait(const std::function<bool()>& done, double seconds = 10) { return run_until(*app, done, seconds); }
  // Both conditions are needed. is_streaming() already turns false when the answer is done, while
  // the title request still runs in the "stream" group. Waiting for the first alone would leave
  // that request, and the reply queued for it, to overlap with the next step of the test.
  bool wait_idle(double seconds = 10) {
    return wait([&] { return !app->is_streaming() && !app->group_running("stream"); }, seconds);
  }
  // Types the text and then Enter, the same way for chat texts, slash commands and "!" shell
  // lines. It does not run the loop; the caller waits for the effect.
  void submit(const std::string& text) {
    app->feed_bytes(text);
    app->feed_bytes("\r");
  }
  // Joins the rows with line breaks, so a phrase that wraps onto a second row is not found by
  // find(). Search for texts short enough to stay on one row.
  std::string screen() {
    std::string s;
    for (const auto& l : app->snapshot()) s += l + "\n";
    return s;
  }
  // Replies are handed out in the order they were queued, whatever the request was for. A test
  // therefore queues them in the order the application will ask: the rounds of the first turn,
  // then its title, then later turns. Taking the reply by value lets one object be queued several
  // times.
  void chat(Reply r) { server.enqueue_for("/v1/chat/completions", std::move(r)); }
  std::vector<std::string> roles() const {
    std::vector<std::string> out;
    for (const auto& m : app->messages()) out.emplace_back(m.role.text());
    return out;
  }
  /// The session's file once every save asked for so far is written.
  std::string stored_text(const std::string& id) {
    // The application object outlives its run, so this also works after exit() and before
    // TearDown() destroys it. Without the wait the file could still hold an earlier state, since
    // writes happen on the store's thread.
    if (app) app->session_store().wait_idle();
    return read_text_file(fs::path(data.path()) / "sessions" / (id + ".json"));
  }

  // Members are destroyed in reverse order, so the application, declared last, goes before the
  // folder it writes to and the server it talks to.
  FakeServer server;
  TempDir data{"app-headless"};
  // The project's own prompt folder, not a made-up one, so a test can load a prompt here and
  // compare it with the text found in the conversation.
  std::shared_ptr<const prompts::PromptFolder> prompts =
      std::make_shared<prompts::PromptFolder>(fs::path(ZELKOR_TEST_SOURCE_DIR) / ".." / "prompts");
  std::unique_ptr<ZelkorApp> app;
};

// Each pass starts a fresh application, because the check is made once at start-up. The first body
// becomes 9.9.1 after trimming and is newer than the running version; the second equals it, and
// the last two hold no version at all.
TEST_F(AppTest, TheUpdateNoticeNamesOnlyANewerVersion) {
  struct Case {
    std::string body;
    bool shown;
  };
  const Case cases[] = {
      {" vv9.9.1\n", true},                                  // white space and leading "v"s removed
      {std::string("v") + ZELKOR_VERSION, false},             // the running version
      {"<!DOCTYPE html><html>portal</html>", false},         // not a version
      {"", false},
  };
  for (const auto& c : cases) {
    // Both the reply and the environment variable must be in place before the application starts.
    server.enqueue_for("/version.txt", status_reply(200, c.body));
    setenv("ZELKOR_VERSION_URL", server.url("/version.txt").c_str(), 1);
    start_and_wait();
    // The two escapes are the UTF-8 bytes of an accented o. The second one ends at the "n" only
    // because that is no hex digit; a letter from a to f there would be read as part of the
    // escape.
    const std::string notice = "Actualizaci\xC3\xB3n disponible: v9.9.1 (actual: v" + std::string(ZELKOR_VERSION) + ")";
    auto asked = [&] {
      for (const auto& r : server.requests())
        if (r.path == "/version.txt") return true;
      return false;
    };
    // Waits for the request first. Otherwise a missing notice could simply mean that the check had
    // not been made yet.
    ASSERT_TRUE(wait(asked, 5));
    // A notice that must not appear gives nothing to wait for, so those three cases use up the
    // full second. A longer limit here costs that much more per case.
    bool shown = wait([&] {
      for (const auto& n : app->notifications())
        if (n.rfind(notice, 0) == 0) return true;
      return false;
    }, 1);
    EXPECT_EQ(shown, c.shown) << c.body;
    // Without this the next pass would find the old request for the version and skip its wait.
    server.forget_requests();
    // Called by hand to end this pass's application. The call the test framework makes after the
    // test then finds no application and does nothing.
    TearDown();
  }
}

// The three lists differ in two ways. Build and plan put an extra user message, the language
// instruction, before the typed text; chat does not. Plan and chat add a system reminder after the
// typed text; build, which is the starting mode, adds none.
TEST_F(AppTest, FirstTurnsCarryTheSystemMessageAndTheModeRemindersInOrder) {
  struct Case {
    const char* mode;
    std::vector<std::string> first_turn;
  };
  // After the answer, the title request does not touch the conversation.
  const Case cases[] = {
      {"build", {"system", "user", "user", "assistant"}},
      {"plan", {"system", "user", "user", "system", "assistant"}},
      {"chat", {"system", "user", "system", "assistant"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    start_and_wait();
    // The mode is set before the first text, since the messages of a first turn are put together
    // when that turn starts.
    app->action_open_modes(std::string(c.mode));
    chat(answer({"ok"}));
    chat(answer({"Title"}));
    submit("hello");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(roles(), c.first_turn);
    const auto& m = app->messages();
    // The environment block closes the system message, with a blank line between it and the
    // instructions before it.
    EXPECT_TRUE(m[0].text().ends_with("</env>"));
    EXPECT_NE(m[0].text().find("\n\n<env>\n  Working directory: "), std::string::npos);
    if (std::string(c.mode) != "chat") {
      EXPECT_TRUE(m[1].text().starts_with("Always respond in the same language"));
    }
    // start() builds the next application before the assignment destroys the old one, so the old
    // one is stopped here first.
    app->exit(0);
    wait([&] { return !app->running(); });
  }
}

// Two turns in each mode tell the two rules apart: a reminder tied to every plan turn gives 2, one
// tied to the change of mode gives 1. A switch reminder added on each build turn would show up as
// 2.
TEST_F(AppTest, PlanTurnsEachGetAReminderAndBuildAfterPlanGetsTheSwitchReminderOnce) {
  start_and_wait();
  app->action_open_modes(std::string("plan"));
  // A default reply also serves the title request, so this test need not count which request comes
  // when.
  server.set_default(answer({"ok"}));
  for (int i = 0; i < 2; ++i) {
    submit("plan turn " + std::to_string(i));
    ASSERT_TRUE(wait_idle());
  }
  app->action_open_modes(std::string("build"));
  for (int i = 0; i < 2; ++i) {
    submit("build turn " + std::to_string(i));
    ASSERT_TRUE(wait_idle());
  }
  // Loaded from the folder the application uses, so the comparison is exact and survives a
  // rewording of the prompts.
  std::string plan = prompts->load("plan"), build_switch = prompts->load("build-switch");
  int plans = 0, switches = 0;
  for (const auto& m : app->messages()) {
    if (m.role == api::RoleKind::system && m.text() == plan) ++plans;
    if (m.role == api::RoleKind::system && m.text() == build_switch) ++switches;
  }
  EXPECT_EQ(plans, 2);
  EXPECT_EQ(switches, 1);
}

TEST_F(AppTest, ModeKeyCyclesAndOnlyPlanToBuildSetsTheSwitch) {
  start_and_wait();
  EXPECT_EQ(app->chat_mode(), "build");
  // A key takes effect inside feed_bytes(), so the mode can be read at once without running the
  // loop.
  app->feed_bytes("\x02");  // Ctrl+B
  EXPECT_EQ(app->chat_mode(), "plan");
  app->feed_bytes("\x02");
  EXPECT_EQ(app->chat_mode(), "chat");
  app->feed_bytes("\x02");
  EXPECT_EQ(app->chat_mode(), "build");
  // An unknown name is not refused: from build it leads to plan, the same step the key takes.
  app->action_open_modes(std::string("nonsense"));
  EXPECT_EQ(app->chat_mode(), "plan");
  // Ctrl+C never ends the application.
  app->feed_bytes("\x03");
  // Gives the loop time to carry out an exit, if the key had asked for one, before running() is
  // read.
  app->run_for(0.05);
  EXPECT_TRUE(app->running());
}

// The call is visible on the screen long before its arguments are complete, and Escape comes in
// that gap. The record must still pair the call with a result, because a call without one would
// make the conversation invalid for the next request.
TEST_F(AppTest, EscapeWhileACallStreamsRecordsItAndAnswersItWithoutRunningIt) {
  start_and_wait();
  fs::path marker = fs::path(data.path()) / "ran.txt";
  // The arguments arrive in two parts: the first chunk opens call c1 with a JSON object that lacks
  // its closing brace, and the brace follows two chunks later with an empty id and name. The 600
  // ms delay leaves room for the Escape before the object is whole.
  chat(slow_sse({tool_call_chunk(0, "c1", "bash", R"({"command": "touch )" + marker.string() + "\""),
                 content_chunk(" more"), tool_call_chunk(0, "", "", "}"), finish_chunk("tool_calls"), "[DONE]"},
                600));
  submit("do it");
  ASSERT_TRUE(wait([&] { return screen().find("Bash") != std::string::npos; })) << screen();
  app->feed_bytes("\x1b");
  ASSERT_TRUE(wait_idle(3));
  auto r = roles();
  // Guards the reads of the last two messages below; size() - 2 on a shorter list would wrap round
  // to a huge index.
  ASSERT_GE(r.size(), 2u);
  const auto& msgs = app->messages();
  const api::Message& tool = msgs.back();
  EXPECT_TRUE(tool.role == api::RoleKind::tool);
  EXPECT_EQ(tool.text(), "Tool call cancelled by user.");
  const api::Message& call = msgs[msgs.size() - 2];
  ASSERT_TRUE(call.tool_calls);
  EXPECT_EQ((*call.tool_calls)[0].name, "bash");
  // The command would have created this file, so its absence shows that the shell was not started.
  EXPECT_FALSE(fs::exists(marker));
  int with_tools = 0;  // no further round (the title request offers none)
  for (const auto& b : chat_bodies(server)) with_tools += b.contains("tools");
  EXPECT_EQ(with_tools, 1);
}

TEST_F(AppTest, EscapeDuringAStalledStreamStopsAtOnce) {
  start_and_wait();
  chat(slow_sse({content_chunk("partial answer"), content_chunk(" late"), finish_chunk(), "[DONE]"}, 0));
  // Sends a first piece at once and then holds the end of the stream back for 4,000 ms. During
  // that pause no data arrives, so a stop that is only noticed with the next piece would come too
  // late.
  Reply stalled;
  stalled.headers = {{"Content-Type", "text/event-stream"}};
  stalled.body = {Piece("data: " + content_chunk("first words\n") + "\n\n"), Piece("data: [DONE]\n\n", 4000)};
  chat(std::move(stalled));
  submit("hello");
  submit("x");  // never mind: queued, then dropped by Escape
  ASSERT_TRUE(wait([&] { return screen().find("partial answer") != std::string::npos; })) << screen();
  // The second (stalled) round is the one that waits.
  ASSERT_TRUE(wait([&] { return screen().find("first words") != std::string::npos; }));
  auto t0 = std::chrono::steady_clock::now();
  app->feed_bytes("\x1b");
  ASSERT_TRUE(wait_idle(3));
  // Two seconds is half of the stall: a turn that merely waited for the delayed piece cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(app->messages().back().role == api::RoleKind::assistant);
  // The record keeps the text as received, trailing line break included, with nothing added about
  // the stop.
  EXPECT_EQ(app->messages().back().text(), "first words\n");
  EXPECT_TRUE(app->pending_messages().empty());
}

TEST_F(AppTest, ATextSubmittedDuringATurnJoinsItAtTheNextRound) {
  start_and_wait();
  // The delay keeps the first round open long enough for the second text to be typed into it.
  chat(slow_sse({content_chunk("first answer"), finish_chunk(), "[DONE]"}, 300));
  chat(answer({"second answer"}));
  chat(answer({"Title"}));
  submit("first");
  ASSERT_TRUE(wait([&] { return app->is_streaming(); }));
  submit("second");
  // Queued inside submit() itself; no loop run is needed before the count or the screen shows it.
  EXPECT_EQ(app->pending_messages().size(), 1u);
  EXPECT_NE(screen().find("1 message queued..."), std::string::npos) << screen();
  ASSERT_TRUE(wait_idle());
  auto bodies = chat_bodies(server);
  ASSERT_GE(bodies.size(), 2u);
  // The second request belongs to the same turn, so it must end with the first answer followed by
  // the queued text. Had the text been put in before the answer was recorded, these two would be
  // the other way round.
  auto msgs = bodies[1]["messages"];
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], "second");
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], "first answer");
  EXPECT_EQ(app->messages().back().text(), "second answer");
}

TEST_F(AppTest, ACutOffStreamIsContinuedThreeTimesThenEndsWithTheError) {
  start_and_wait();
  // One piece of text and then a connection reset, with neither a finish chunk nor [DONE]: that is
  // how the client can tell a cut from a complete answer.
  Reply cut;
  cut.headers = {{"Content-Type", "text/event-stream"}};
  cut.body = {Piece("data: " + content_chunk("part") + "\n\n")};
  cut.reset_at_end = true;
  // Four replies are one original attempt plus three continuations. The reply is copied for each.
  for (int i = 0; i < 4; ++i) chat(cut);
  submit("long answer please");
  ASSERT_TRUE(wait_idle(20));
  int continues = 0;
  for (const auto& m : app->messages())
    if (m.role == api::RoleKind::user && m.text().starts_with("The response was cut off before it finished.")) ++continues;
  EXPECT_EQ(continues, 3);
  const std::string last = app->messages().back().text();
  // The error is appended to the text the last attempt did deliver; the partial answer is not
  // thrown away.
  EXPECT_TRUE(last.starts_with("part\n\n**Error:** ")) << last;
  EXPECT_EQ(chat_bodies(server).size(), 4u);  // an error ends the turn: no title request
}

// Status 429 and 402 are told apart from other failures and open a dialog. In all three cases the
// error also becomes the last message of the conversation, whichever way it is shown.
TEST_F(AppTest, RateAndUsageLimitsOpenTheirDialogsOtherErrorsANotification) {
  struct Case {
    int status;
    const char* body;
    const char* title;  // nullptr: a notification
  };
  // In the last body the escape is decoded by the JSON parser, not by the C++ compiler, so the
  // message really holds an ESC byte once parsed. It must be gone from both the notification and
  // the screen, or a server could colour or control the terminal through an error text.
  const Case cases[] = {
      {429, R"({"error": {"message": "slow down"}})", "Rate Limit Exceeded"},
      {402, R"({"error": {"message": "no credits left"}})", "Usage Limit Reached"},
      {404, R"({"error": {"message": "no such \u001b[31mthing"}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    start_and_wait();
    Reply r = status_reply(c.status, c.body);
    server.set_default(r);  // retried or not, every attempt gets it
    submit("hello");
    // Waits for the end of the stream only, since an open dialog is what the test wants to see
    // next.
    ASSERT_TRUE(wait([&] { return !app->is_streaming(); }, 15));
    // A short run so that the dialog or notification is drawn before the screen is read.
    app->run_for(0.1);
    std::string s = screen();
    if (c.title) {
      // The main screen plus one dialog make two; Enter closes the dialog and brings the count
      // back to one.
      EXPECT_EQ(app->screen_count(), 2u);
      EXPECT_NE(s.find(c.title), std::string::npos) << s;
      app->feed_bytes("\r");
      EXPECT_TRUE(wait([&] { return app->screen_count() == 1u; }));
    } else {
      EXPECT_EQ(app->screen_count(), 1u) << app->messages().back().text();
      ASSERT_FALSE(app->notifications().empty());
      EXPECT_EQ(app->notifications().back().find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(s.find('\x1b'), std::string::npos);
    EXPECT_TRUE(app->messages().back().text().starts_with("**Error:** "));
    app->exit(0);
    wait([&] { return !app->running(); });
  }
}

TEST_F(AppTest, TheHundredthRoundCarriesTheLimitMessageAndTheLimitIsShown) {
  start_and_wait();
  // Each reply asks for another tool call, so no answer ever ends the turn and only the round
  // limit can. The pattern matches no file, which keeps the hundred rounds cheap.
  server.set_default(sse_reply({tool_call_chunk(0, "g", "glob", R"({"pattern": "*.none"})"), finish_chunk("tool_calls"),
                                "[DONE]"}));
  server.enqueue_for("/v1/models", models_reply());
  submit("loop forever");
  // A generous limit: a hundred rounds each make a request over the network and run a tool.
  ASSERT_TRUE(wait_idle(120));
  auto bodies = chat_bodies(server);
  ASSERT_GE(bodies.size(), 100u);
  // Index 99 is the hundredth request. The limit message has to be in that one already, so the
  // model still has a round in which to react to it.
  auto last = bodies[99]["messages"];
  bool limit = false;
  for (const auto& m : last)
    if (m["role"] == "user" && m["content"].get<std::string>().starts_with("You have reached the iteration limit."))
      limit = true;
  EXPECT_TRUE(limit);
  bool shown = false;
  for (const auto& n : app->notifications())
    if (n == "Reached the 100-round tool limit. The task may be incomplete.") shown = true;
  EXPECT_TRUE(shown);
}

// A first turn is completed beforehand so that its title request is out of the way. The second
// turn then has one call running and one waiting when the application quits, and the file must
// hold a result for both, in the order of the calls.
TEST_F(AppTest, QuittingWhileAToolRunsAnswersEveryCallAndSavesOnce) {
  start_and_wait();
  chat(answer({"Earlier answer"}));
  chat(answer({"Title"}));
  submit("first");
  ASSERT_TRUE(wait_idle());
  chat(sse_reply({tool_call_chunk(0, "s1", "bash", R"({"command": "sleep 20"})"),
                  tool_call_chunk(1, "s2", "bash", R"({"command": "echo after"})"), finish_chunk("tool_calls"),
                  "[DONE]"}));
  submit("run the slow one");
  ASSERT_TRUE(wait([&] { return screen().find("sleep 20") != std::string::npos; }));
  // The call is drawn before the shell runs; the pause lets the command actually start.
  app->run_for(0.3);
  std::string id = app->current_session()->id;
  app->exit(0);
  // Five seconds against a 20 second command: quitting has to end the shell, not wait for it.
  ASSERT_TRUE(wait([&] { return !app->running(); }, 5));
  auto stored = nlohmann::json::parse(stored_text(id));
  auto msgs = stored["messages"];
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 2]["tool_call_id"], "s1");
  EXPECT_EQ(msgs[msgs.size() - 1]["tool_call_id"], "s2");
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], "Tool call cancelled because the application is shutting down.");
  EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(AppTest, SavesLeaveTheLoopAndQuittingWaitsForTheLast) {
  // Every write takes 150 ms on the store's thread: the turn does not wait
  // for them, the quit does.
  std::atomic<int> writes{0};
  // The callback runs on the store's thread before the file is written, so sleeping in it stands
  // for a slow disk. The counter is atomic because that thread increments it.
  start({}, true, store::make_file_session_store([&](const store::Session&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          ++writes;
        }));
  ASSERT_TRUE(wait([&] { return app->started(); }));
  chat(answer({"First answer"}));
  chat(answer({"Title"}));
  submit("first");
  ASSERT_TRUE(wait_idle());
  chat(answer({"Second answer"}));
  submit("second");
  ASSERT_TRUE(wait_idle());
  std::string id = app->current_session()->id;
  fs::path file = fs::path(data.path()) / "sessions" / (id + ".json");
  // Read directly and not through stored_text(), which would wait for the writer and so hide what
  // is being checked.
  EXPECT_EQ(read_text_file(file).find("Second answer"), std::string::npos) << "the turn waited for its save";
  app->exit(0);
  ASSERT_TRUE(wait([&] { return !app->running(); }, 5));
  // Read before the store is gone: the application waited for the write.
  auto stored = nlohmann::json::parse(read_text_file(file));
  EXPECT_EQ(stored["messages"].back()["content"], "Second answer");
  // Not an exact count, since saves asked for during a write may be merged into one.
  EXPECT_GE(writes.load(), 1);
}

// The writer is held inside the first write while the conversation goes on:
// the saves asked for meanwhile are coalesced, and what ends up on disk is
// the newest conversation, byte for byte what its messages' stored forms
// give (the text each message's JSON writes).
TEST_F(AppTest, SavesAskedForWhileAWriteRunsEndWithTheNewestConversation) {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<size_t> written;  // the messages in each write
  // The first write stops in this callback until the test sets the flag; later ones pass straight
  // through. The limit of 10 seconds keeps a failing test from hanging. Waiting on the condition
  // releases the mutex, so the test can look at the list while the writer is held.
  start({}, true, store::make_file_session_store([&](const store::Session& s) {
          std::unique_lock lock(mutex);
          written.push_back(s.message_texts.size());
          changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
        }));
  ASSERT_TRUE(wait([&] { return app->started(); }));
  chat(answer({"First answer"}));
  chat(answer({"Title"}));
  submit("first");
  ASSERT_TRUE(wait_idle());
  // Makes sure the writer really is inside the first write before more saves are asked for; only
  // then do the later ones have something to queue behind.
  ASSERT_TRUE(wait([&] {
    std::lock_guard lock(mutex);
    return !written.empty();
  }));
  chat(answer({"Second answer"}));
  submit("second");
  ASSERT_TRUE(wait_idle());
  // A change of mode is also saved, so the newest state differs from the held write in its mode as
  // well as in its messages.
  app->action_open_modes(std::string("plan"));
  {
    // This lock has to be given up before wait_idle() below: the writer needs the mutex to leave
    // its callback, and the wait would otherwise block on a thread that cannot go on.
    std::lock_guard lock(mutex);
    EXPECT_EQ(written.size(), 1u) << "a second write began while the first was held";
    open = true;
  }
  changed.notify_all();
  app->session_store().wait_idle();

  // Rebuilds the file's text from the live conversation. The session object is copied and each
  // message's JSON added to it, so the comparison catches a stored form that has drifted from the
  // message it came from.
  store::Session expected = *app->current_session();
  for (const auto& m : app->messages()) expected.messages.push_back(m.to_dict());
  std::string text = read_text_file(fs::path(data.path()) / "sessions" / (expected.id + ".json"));
  auto stored = nlohmann::ordered_json::parse(text);
  // The time stamp is taken from the file itself, as it is the one value the test cannot know in
  // advance.
  expected.updated_at = stored["updated_at"].get<double>();
  EXPECT_EQ(text, store::session_file_text(expected));
  EXPECT_EQ(stored["mode"], "plan");
  EXPECT_EQ(stored["messages"].back()["content"], "Second answer");
  std::lock_guard lock(mutex);
  // The held write plus at most two more, although the second turn and the change of mode asked
  // for saves of their own. The last write must cover the whole conversation.
  EXPECT_LE(written.size(), 3u);
  EXPECT_EQ(written.back(), app->messages().size());
}

// A subagent's session goes through the application's store like the
// parent's, written on its thread; the turn that ran the subagent ends only
// once it is on disk, even with a slow disk.
TEST_F(AppTest, ATurnWithASubagentEndsOnceTheChildsSessionIsWritten) {
  // The delay makes the order visible: if the turn did not wait for the child's write, the file
  // would still be missing when the folder is listed.
  start({}, true, store::make_file_session_store([](const store::Session&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }));
  ASSERT_TRUE(wait([&] { return app->started(); }));
  chat(answer({"First answer"}));
  chat(answer({"Title"}));
  submit("first");
  ASSERT_TRUE(wait_idle());
  // The helper returns the replies of both conversations in the order they are requested, so they
  // go into the queue as they are.
  for (Reply& r : subagent_turn("child-final-answer", "parent-done")) chat(std::move(r));
  submit("delegate it");
  ASSERT_TRUE(wait_idle());
  const std::string parent = app->current_session()->id;
  nlohmann::json child;
  // The child's id is not known to the test. The folder holds one file per session, so the JSON
  // file whose name is not the parent's is the child's; the value stays null if there is none.
  for (const auto& e : fs::directory_iterator(fs::path(data.path()) / "sessions")) {
    if (e.path().extension() != ".json" || e.path().stem() == parent) continue;
    child = nlohmann::json::parse(read_text_file(e.path()));
  }
  ASSERT_FALSE(child.is_null()) << "no child session on disk when the turn ended";
  EXPECT_EQ(child["parent_id"], parent);
  EXPECT_EQ(child["messages"].back()["content"], "child-final-answer");
}

TEST_F(AppTest, AFailedSaveIsShownAndTheNextSaveTriesAgain) {
  // The test keeps its own shared pointer to the store, so it can switch the failure on and off
  // and read the recorded saves while the application uses the same object.
  auto sessions = std::make_shared<MemorySessionStore>();
  sessions->fail_with = "Cannot write session file /x/y.json: No space left on device";
  start({}, true, sessions);
  ASSERT_TRUE(wait([&] { return app->started(); }));
  chat(answer({"An answer"}));
  chat(answer({"Title"}));
  submit("first");
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait([&] {
    for (const auto& n : app->notifications())
      if (n == "Session not saved: Cannot write session file /x/y.json: No space left on device") return true;
    return false;
  }, 3));
  // A failed save is not recorded, so anything in the list after this point comes from the later,
  // working attempt.
  EXPECT_TRUE(sessions->saves.empty());
  sessions->fail_with.clear();
  chat(answer({"Another"}));
  submit("second");
  ASSERT_TRUE(wait_idle());
  ASSERT_FALSE(sessions->saves.empty());
  // The retry stores the complete conversation, so nothing from the time of the failure is lost.
  EXPECT_EQ(sessions->saves.back().messages.back()["content"], "Another");
}

TEST_F(AppTest, ATitleGoesToTheSessionItWasAskedFor) {
  start_and_wait();
  chat(answer({"An answer"}));
  // The delay keeps the title request out long enough for the session to be replaced under it.
  chat(slow_sse({content_chunk("Late Title"), finish_chunk(), "[DONE]"}, 800));
  submit("name me later");
  // Deliberately not wait_idle(): that would also wait for the title and close the gap the test
  // needs.
  ASSERT_TRUE(wait([&] { return !app->is_streaming(); }));
  std::string first_id = app->current_session()->id;
  app->action_new_session();  // while the title request runs
  std::string second_id = app->current_session()->id;
  ASSERT_NE(first_id, second_id);
  ASSERT_TRUE(wait([&] { return !app->group_running("stream"); }));
  auto stored = nlohmann::json::parse(stored_text(first_id));
  // The title is appended to the time stamp the session was created with, and it lands in the
  // first session's file although another session is current by then. The new session keeps its
  // bare time stamp.
  EXPECT_TRUE(stored["name"].get<std::string>().ends_with(" - Late Title")) << stored["name"];
  EXPECT_TRUE(is_default_session_name(app->current_session()->name));
}

TEST_F(AppTest, AResumedSessionAnswersTheCallsLeftWithoutAResult) {
  // Builds a file as a killed run leaves it: two calls, of which only k2 has a result. On loading,
  // k1 gets a cancelled result placed before the existing one, so the results follow the order of
  // the calls: k1 at index 3, k2 at index 4.
  store::Session s = store::create_session("2026-01-02 03:04 - Killed", "test-model");
  api::Message calls = api::Message::assistant_with_calls(
      "Looking.", {{"k1", "bash", R"({"command": "sleep 300"})"}, {"k2", "read", R"({"filePath": "a"})"}}, 10);
  s.messages = {api::Message::system("instructions").to_dict(), api::Message::user("go").to_dict(), calls.to_dict(),
                api::Message::tool("k2", "read result").to_dict()};
  store::save(s);
  start_and_wait(s.id);
  const std::string cancelled = "Tool call cancelled because the application is shutting down.";
  ASSERT_EQ(roles(), (std::vector<std::string>{"system", "user", "assistant", "tool", "tool"}));
  EXPECT_EQ(app->messages()[3].tool_call_id, "k1");
  EXPECT_EQ(app->messages()[3].text(), cancelled);
  ASSERT_TRUE(app->messages()[3].status.has_value());
  EXPECT_EQ(app->messages()[3].status->outcome, api::Outcome::cancelled);
  EXPECT_EQ(app->messages()[4].text(), "read result");
  EXPECT_NE(screen().find(cancelled), std::string::npos) << screen();
  // The next request pairs every call with its result.
  chat(answer({"ok"}));
  submit("next");
  ASSERT_TRUE(wait_idle());
  // Takes the last request, which is the round itself as long as no title request follows it. The
  // session's name already carries a title.
  auto sent = chat_bodies(server).back()["messages"];
  EXPECT_EQ(sent[3]["role"], "tool");
  EXPECT_EQ(sent[3]["tool_call_id"], "k1");
  EXPECT_EQ(sent[4]["tool_call_id"], "k2");

  // A conversation without open calls is left as it was.
  std::vector<api::Message> whole{api::Message::user("u"), calls, api::Message::tool("k2", "b"),
                                  api::Message::tool("k1", "a")};
  // Both calls have results here, only in the reverse order. The function counts what it added, so
  // 0 means no change, and the order k2, k1 is left alone.
  EXPECT_EQ(answer_open_calls(whole, cancelled), 0u);
  EXPECT_EQ(whole[2].tool_call_id, "k2");
}

// The stored conversation has neither a system message nor the user message that goes with it.
// Both are put in front, which moves the first stored message from index 0 to index 2 without
// altering it.
TEST_F(AppTest, AResumedSessionWithoutASystemMessageGetsItFirst) {
  store::Session s = store::create_session("2026-01-02 03:04 - Kept", "test-model");
  s.messages = {api::Message::user("$ ls\n\nfile").to_dict(), api::Message::make(api::RoleKind::assistant, "Seen.").to_dict()};
  store::save(s);
  start_and_wait(s.id);
  chat(answer({"ok"}));
  submit("next");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(roles(), (std::vector<std::string>{"system", "user", "user", "assistant", "user", "assistant"}));
  EXPECT_EQ(app->messages()[2].text(), "$ ls\n\nfile");
}

TEST_F(AppTest, TheResumedSessionIsSparedByTheCleanUpAndAMissingOneIsReported) {
  // Saved before its title came back: a bare time-stamp name.
  store::Session s = store::create_session("", "test-model");
  s.messages = {api::Message::user("hi").to_dict(), api::Message::make(api::RoleKind::assistant, "hello").to_dict()};
  store::save(s);
  // The same messages and the same kind of name as the first session. The only difference is that
  // this one is not being resumed, so its removal and the other's survival show that the clean-up
  // looks at exactly that.
  store::Session other = store::create_session("", "test-model");
  other.messages = s.messages;
  store::save(other);
  start_and_wait(s.id);
  EXPECT_EQ(app->current_session()->id, s.id);
  EXPECT_FALSE(store::load(other.id).has_value());
  EXPECT_NE(screen().find("hello"), std::string::npos);
  app->exit(0);
  wait([&] { return !app->running(); });

  // A missing session is not fatal: the application starts with a new session under a default name
  // and reports the id it could not find.
  start_and_wait("nosuchsession");
  bool shown = false;
  for (const auto& n : app->notifications()) shown |= n == "Session not found: nosuchsession";
  EXPECT_TRUE(shown);
  EXPECT_TRUE(is_default_session_name(app->current_session()->name));
}

// The model list comes in the background: a slow endpoint listing does not
// hold back what the user types first.
TEST_F(AppTest, TextTypedBeforeStartUpFinishedIsSentAfterIt) {
  Reply slow_models = models_reply();
  // Holds the whole listing back for 700 ms after its request, long enough for a complete short
  // turn.
  slow_models.head_delay_ms = 700;
  server.enqueue_for("/v1/models", slow_models);
  // Started without the usual listing, since the slow one is already queued, and without waiting,
  // so that the text below is typed while start-up is still going on.
  start({}, false);
  chat(answer({"early answer"}));
  submit("typed early");
  ASSERT_TRUE(wait([&] { return app->started(); }));
  ASSERT_TRUE(wait_idle());
  // Answered before the list came back.
  auto requests = server.requests();
  auto chat_at = std::find_if(requests.begin(), requests.end(),
                              [](const auto& r) { return r.path.ends_with("/chat/completions"); });
  auto models_at = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path.ends_with("/models"); });
  ASSERT_NE(chat_at, requests.end());
  ASSERT_NE(models_at, requests.end());
  // Compares when the two requests arrived. The list could not have come back before 700 ms after
  // its own request, so a chat request earlier than that did not wait for it.
  EXPECT_LT(chat_at->at, models_at->at + std::chrono::milliseconds(700));
  EXPECT_NE(screen().find("early answer"), std::string::npos);
  auto bodies = chat_bodies(server);
  ASSERT_FALSE(bodies.empty());
  auto msgs = bodies[0]["messages"];
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], "typed early");
}

// The requests of a pass have fixed positions: 0 is the first round, 1 its title, 2 the refused
// round, 3 the summary and 4 the repeated round. The last one exists only when a summary was made.
TEST_F(AppTest, AnOverflowIsCompactedAndTheRoundRepeatedOrTheTurnEndsWithTheFixedText) {
  struct Case {
    const char* name;
    Reply summary;
    const char* last_text;
  };
  const Case cases[] = {
      {"compacted", answer({"SUMMARY OF EARLIER WORK"}), "answered after compaction"},
      {"no summary", status_reply(400, R"({"error": {"message": "bad request"}})"),
       "**Error:** Could not compact the conversation - it may exceed the model context limit or the summary could "
       "not be generated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the record so that the positions used below start from 0 in each pass.
    server.forget_requests();
    start_and_wait();
    chat(answer({"first answer"}));
    chat(answer({"Title"}));
    submit("first");
    ASSERT_TRUE(wait_idle());
    chat(status_reply(413, R"({"error": {"message": "too long"}})"));
    chat(c.summary);
    // Without a summary the round is not repeated and this reply stays in the queue. The failing
    // case therefore has to be the last in the table, or the next pass would receive it as its
    // first answer.
    chat(answer({"answered after compaction"}));
    submit("second");
    ASSERT_TRUE(wait_idle(15));
    EXPECT_EQ(app->messages().back().text(), c.last_text);
    auto bodies = chat_bodies(server);
    ASSERT_GE(bodies.size(), 4u);
    // The summary request is a conversation of its own: one user message.
    EXPECT_EQ(bodies[3]["messages"].size(), 1u);
    auto stored = nlohmann::json::parse(stored_text(app->current_session()->id));
    if (std::string(c.name) == "compacted") {
      ASSERT_EQ(bodies.size(), 5u);
      auto repeated = bodies[4]["messages"];
      EXPECT_EQ(repeated[repeated.size() - 1]["content"], "second");  // the refused request, sent again
      EXPECT_NE(repeated.dump().find("SUMMARY OF EARLIER WORK"), std::string::npos);
      // The earlier answer must now be present through the summary only; finding its text would
      // mean the request had not become smaller.
      EXPECT_EQ(repeated.dump().find("first answer"), std::string::npos);
      EXPECT_EQ(stored["compaction_summary"], "SUMMARY OF EARLIER WORK");
      EXPECT_NE(screen().find("SUMMARY OF EARLIER WORK"), std::string::npos) << screen();
    } else {
      EXPECT_EQ(bodies.size(), 4u);
      // The error text is part of the saved conversation too, not just of the screen.
      EXPECT_EQ(stored["messages"].back()["content"], c.last_text);
      EXPECT_FALSE(app->is_streaming());
    }
    app->exit(0);
    wait([&] { return !app->running(); });
  }
}

// The size is judged by the token count the endpoint reported for the previous round, at the start
// of the next turn. 3,000 is below 7,000, so the second turn runs plainly; 7,500 is above it, so
// the third turn asks for a summary before its own round.
TEST_F(AppTest, AConversationThatFillsSeventyPercentIsCompactedAtTheNextTurnStart) {
  // A 10,000-token window: 7,000 tokens are the usable part.
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model","context_length":10000}]})"));
  start({}, false);
  ASSERT_TRUE(wait([&] { return app->started(); }));
  chat(sse_reply({content_chunk("small answer"), finish_chunk(), usage_chunk(3000), "[DONE]"}));
  chat(answer({"Title"}));
  chat(sse_reply({content_chunk("big answer"), finish_chunk(), usage_chunk(7500), "[DONE]"}));
  submit("first");
  ASSERT_TRUE(wait_idle());
  submit("second");  // 3,000 tokens reported: below the mark, nothing compacted
  ASSERT_TRUE(wait_idle());
  // First round, title, second round: a compaction would have made it four.
  EXPECT_EQ(chat_bodies(server).size(), 3u);
  chat(answer({"THE SUMMARY"}));
  chat(answer({"third answer"}));
  submit("third");  // 7,500 reported: compacted before the round
  ASSERT_TRUE(wait_idle());
  auto bodies = chat_bodies(server);
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[3]["messages"].size(), 1u);
  // The summary request holds the earlier conversation as one text, with each part marked by who
  // said it.
  EXPECT_NE(bodies[3]["messages"][0]["content"].get<std::string>().find("[User]: first"), std::string::npos);
  auto round = bodies[4]["messages"];
  EXPECT_NE(round.dump().find("THE SUMMARY"), std::string::npos) << round.dump();
  EXPECT_EQ(round.dump().find("small answer"), std::string::npos);  // summarised away
  // The quotes are part of the search, so it matches a message whose whole content is this word,
  // not a mention of it inside the summary.
  EXPECT_NE(round.dump().find("\"third\""), std::string::npos);     // kept word for word
  EXPECT_EQ(app->messages().back().text(), "third answer");
  std::string s = screen();
  EXPECT_NE(s.find("Compaction"), std::string::npos) << s;
  auto stored = nlohmann::json::parse(stored_text(app->current_session()->id));
  EXPECT_EQ(stored["compaction_summary"], "THE SUMMARY");
}

// After a user's stop the running call and the waiting one get different texts, because one had
// begun and the other had not. After a model change both get the same one.
TEST_F(AppTest, AStopWhileAShellRunsLabelsItsCallsByTheReason) {
  struct Case {
    StopReason reason;
    const char* running;  // the call that was running
    const char* waiting;  // the call that had not started
    const char* note;
  };
  const Case cases[] = {
      {StopReason::USER, "(interrupted by user)", "Tool call cancelled by user.", "_[interrupted by user]_"},
      {StopReason::MODEL_CHANGED, "Tool call cancelled because the model was changed.",
       "Tool call cancelled because the model was changed.", "_[cancelled because the model was changed]_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    // The stop must come while the shell runs, not while its call is still
    // being set up (a loaded machine can take longer than any fixed pause):
    // the command marks that it has started.
    TempDir marks("stop-while-shell");
    const std::string mark = marks.path() + "/started";
    // Built by the JSON library so that quotes and backslashes in the path are escaped for the
    // arguments; the single quotes inside protect the path from the shell.
    const std::string slow = nlohmann::json{{"command", "touch '" + mark + "'; sleep 20"}}.dump();
    start_and_wait();
    chat(sse_reply({content_chunk("Running it."), tool_call_chunk(0, "s1", "bash", slow),
                    tool_call_chunk(1, "s2", "bash", R"({"command": "echo never"})"), finish_chunk("tool_calls"),
                    "[DONE]"}));
    submit("run the slow one");
    // The file proves that the command has started, the screen that its block is drawn; both are
    // needed before the stop.
    ASSERT_TRUE(wait([&] { return screen().find("sleep 20") != std::string::npos && fs::exists(mark); }));
    auto t0 = std::chrono::steady_clock::now();
    app->request_stop(c.reason);
    ASSERT_TRUE(wait([&] { return !app->is_streaming(); }, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    const auto& m = app->messages();
    ASSERT_GE(m.size(), 2u);
    // The conversation ends with the assistant's message, then the result of s1, then that of s2,
    // hence the offsets 3, 2 and 1 from the end.
    EXPECT_EQ(m[m.size() - 2].text(), c.running);
    EXPECT_EQ(m[m.size() - 1].text(), c.waiting);
    // The note is shown only; the record keeps the round's text.
    EXPECT_EQ(m[m.size() - 3].text(), "Running it.");
    app->run_for(0.1);
    // Cuts the two marks off either end of the note, since the screen shows it rendered:
    // "_[interrupted by user]_" has 23 characters, and 19 from position 2 leave "interrupted by
    // user".
    EXPECT_NE(screen().find(std::string(c.note).substr(2, std::string(c.note).size() - 4)), std::string::npos)
        << screen();
    app->exit(0);
    wait([&] { return !app->running(); });
  }
}

TEST_F(AppTest, ATextSentWhileAStoppedTurnWindsDownStartsTheNextTurn) {
  // A text sent right after Escape, while the shell is still being ended,
  // is queued behind a turn that takes no more texts: it is the next turn.
  TempDir marks("stop-then-send");
  const std::string mark = marks.path() + "/started";
  start_and_wait();
  chat(sse_reply({tool_call_chunk(0, "s1", "bash", nlohmann::json{{"command", "touch '" + mark + "'; sleep 20"}}.dump()),
                  finish_chunk("tool_calls"), "[DONE]"}));
  chat(answer({"Title"}));  // the stopped turn's title comes first
  chat(answer({"the next answer"}));
  submit("run the slow one");
  ASSERT_TRUE(wait([&] { return fs::exists(mark); }));
  app->feed_bytes("\x1b");
  // Confirms that the stopped turn is still winding down; otherwise the text below would just
  // start an ordinary turn.
  ASSERT_TRUE(app->is_streaming());
  submit("sent after the stop");
  ASSERT_TRUE(wait([&] { return chat_bodies(server).size() >= 3; }, 10));
  // Position 2 is the new turn's request, after the stopped round and its title.
  auto body = chat_bodies(server)[2];
  EXPECT_EQ(body["messages"].back()["content"], "sent after the stop") << body["messages"].back().dump();
  EXPECT_TRUE(wait([&] { return screen().find("the next answer") != std::string::npos; })) << screen();
}

TEST_F(AppTest, AFailureOutsideTheStreamEndsTheTurnCleanly) {
  // A prompt folder without the plan reminder: the turn in plan mode fails
  // at its start, after its user message was recorded.
  TempDir folder("prompts-without-plan");
  // Copies the prompt files except the one for plan mode, so build mode still works and only the
  // plan turn fails. The member must be replaced before start(), which hands it to the
  // application.
  for (const auto& e : fs::directory_iterator(prompts->dir()))
    if (e.path().stem() != "plan") fs::copy_file(e.path(), fs::path(folder.path()) / e.path().filename());
  prompts = std::make_shared<prompts::PromptFolder>(folder.path());
  start_and_wait();
  chat(answer({"first answer"}));
  chat(answer({"Title"}));
  submit("first");
  ASSERT_TRUE(wait_idle());
  app->action_open_modes(std::string("plan"));
  // No reply is queued, as the turn fails before it sends a request.
  submit("second");
  ASSERT_TRUE(wait_idle(5));
  bool notified = false;
  for (const auto& n : app->notifications()) notified |= n.find("Prompt no encontrado") != std::string::npos;
  EXPECT_TRUE(notified);
  auto stored = nlohmann::json::parse(stored_text(app->current_session()->id));
  // The user's text was recorded before the failure and must reach the disk even though no answer
  // follows.
  EXPECT_EQ(stored["messages"].back()["content"], "second");
  app->run_for(0.3);
  std::string s = screen();
  // The input placeholder is back and the busy line is gone, so the failure path cleaned up the
  // screen as a normal end would.
  EXPECT_NE(s.find("Type your message..."), std::string::npos) << s;
  EXPECT_EQ(s.find("Thinking..."), std::string::npos) << s;
  // Not busy for ever: the next text starts a turn.
  app->action_open_modes(std::string("build"));
  chat(answer({"still working"}));
  submit("third");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app->messages().back().text(), "still working");
  EXPECT_TRUE(app->pending_messages().empty());
}

// The two totals of 601 arise differently. The conversation has 1 system message plus 300 pairs.
// The counter has 300 questions, 299 plain answers, and 2 for the summary at index 150, its
// divider and its block; the system message is not shown and not counted.
TEST_F(AppTest, ALongResumedSessionMountsOnlyTheBlocksPruningKeeps) {
  store::Session s = store::create_session("2026-01-02 03:04 - Long", "test-model");
  s.messages.push_back(api::Message::system("instructions").to_dict());
  for (int i = 0; i < 300; ++i) {
    s.messages.push_back(api::Message::user("question " + std::to_string(i)).to_dict());
    api::Message a = api::Message::make(api::RoleKind::assistant, i == 150 ? "" : "answer " + std::to_string(i));
    if (i == 150) a.summary = true;  // a divider and its block
    s.messages.push_back(a.to_dict());
  }
  store::save(s);
  start_and_wait(s.id);
  auto* area = app->main_screen().query<ChatArea>("chat-area");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->block_count(), ChatArea::MAX_VISIBLE_WIDGETS);
  EXPECT_EQ(area->message_counter(), 601);  // every block counted, the divider too
  std::string screen_text = screen();
  EXPECT_NE(screen_text.find("answer 299"), std::string::npos) << screen_text;
  EXPECT_EQ(app->messages().size(), 601u);  // the conversation itself is whole
  // A short session mounts everything.
  app->exit(0);
  wait([&] { return !app->running(); });
  store::Session shorter = store::create_session("2026-01-02 03:04 - Short", "test-model");
  for (int i = 0; i < 3; ++i) {
    shorter.messages.push_back(api::Message::user("q" + std::to_string(i)).to_dict());
    shorter.messages.push_back(api::Message::make(api::RoleKind::assistant, "a" + std::to_string(i)).to_dict());
  }
  store::save(shorter);
  start_and_wait(shorter.id);
  area = app->main_screen().query<ChatArea>("chat-area");
  // Three questions and three answers, well under the limit, so nothing is left out.
  EXPECT_EQ(area->block_count(), 6u);
}

// A tool result's text is held once: the conversation's record and a block's
// widget share the bytes, and an inline call that did its job keeps none.
TEST_F(AppTest, AToolResultsTextIsHeldOnce) {
  start_and_wait();
  fs::path file = fs::path(data.path()) / "notes.txt";
  {
    std::ofstream out(file);
    for (int i = 0; i < 50; ++i) out << "line " << i << " of the notes\n";
  }
  chat(sse_reply({tool_call_chunk(0, "r1", "read", R"({"filePath": ")" + file.string() + "\"}"),
                  tool_call_chunk(1, "b1", "bash", R"({"command": "seq 40"})"), finish_chunk("tool_calls"),
                  "[DONE]"}));
  chat(answer({"done"}));
  chat(answer({"Title"}));
  submit("look");
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait([&] { return screen().find("done") != std::string::npos; })) << screen();
  // Holds pointers into the conversation, not copies, because the check at the end compares
  // addresses. They stay valid only while no message is added, so they are taken once the turn is
  // idle.
  std::map<std::string, const api::Message*> records;
  for (const auto& m : app->messages())
    if (m.role == api::RoleKind::tool && m.tool_call_id) records[*m.tool_call_id] = &m;
  std::map<std::string, const ToolWidget*> widgets;
  // A std::function, because the lambda has to call itself to go down through the children.
  std::function<void(const tui::Widget&)> walk = [&](const tui::Widget& w) {
    if (auto* t = dynamic_cast<const ToolWidget*>(&w)) widgets[t->call_id()] = t;
    for (const auto& c : w.children()) walk(*c);
  };
  walk(*app->main_screen().query<ChatArea>("chat-area"));
  ASSERT_TRUE(records.count("r1") && records.count("b1"));
  ASSERT_TRUE(widgets.count("r1") && widgets.count("b1"));
  EXPECT_NE(records["r1"]->text().find("line 49 of the notes"), std::string::npos) << records["r1"]->text();
  // The file's text is in the record alone; the widget of a successful read holds an empty string.
  EXPECT_EQ(*widgets["r1"]->result(), "");
  EXPECT_NE(records["b1"]->text().find("40"), std::string::npos) << records["b1"]->text();
  // Compares addresses, not text: an equal copy would fail. The shell block needs its output for
  // display and must use the record's own string.
  EXPECT_EQ(widgets["b1"]->result(), records["b1"]->content.shared().get());
}

// The transcript prunes blocks the turn or the transcript itself still refer
// to: an answer with its footer pushed out by shell output, and a clear or a
// new session while a turn runs. Run under the sanitized build too.
TEST_F(AppTest, BlocksPrunedOrClearedUnderATurnAreNeverWrittenTo) {
  start_and_wait();
  // This pointer is used after the pruning as well; only the blocks inside the area come and go.
  auto* area = app->main_screen().query<ChatArea>("chat-area");
  ASSERT_NE(area, nullptr);
  chat(answer({"first answer"}));
  chat(answer({"Title"}));
  submit("hello");
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait([&] { return screen().find("first answer") != std::string::npos; }));
  // More shell blocks than the area keeps, so the first answer and its footer are pruned while the
  // transcript may still refer to them. A "!" line runs directly in the shell and needs no queued
  // reply.
  for (int i = 0; i < 105; ++i) {
    submit("!echo Si");
    ASSERT_TRUE(wait_idle()) << i;
  }
  app->run_for(0.05);
  EXPECT_EQ(area->block_count(), ChatArea::MAX_VISIBLE_WIDGETS);
  chat(answer({"second answer"}));
  submit("again");
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait([&] { return screen().find("second answer") != std::string::npos; })) << screen();

  // A turn whose tool runs while the user asks for a clear and a new
  // session, then a title request that is still out when they ask again.
  chat(sse_reply({content_chunk("Running it."), tool_call_chunk(0, "s1", "bash", R"({"command": "sleep 0.5"})"),
                  finish_chunk("tool_calls"), "[DONE]"}));
  chat(answer({"third answer"}));
  submit("run it");
  ASSERT_TRUE(wait([&] { return screen().find("sleep 0.5") != std::string::npos; })) << screen();
  // Both are asked for while the tool is still running. The turn must go on to its end and show
  // its answer in whatever the transcript then holds.
  submit("/clear");
  app->feed_bytes("\x0e");  // Ctrl+N
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app->messages().back().text(), "third answer");
  ASSERT_TRUE(wait([&] { return screen().find("third answer") != std::string::npos; })) << screen();

  std::string before = app->current_session()->id;
  app->action_new_session();
  chat(answer({"fourth answer"}));
  chat(slow_sse({content_chunk("Late Title"), finish_chunk(), "[DONE]"}, 500));
  submit("in the new session");
  ASSERT_TRUE(wait([&] { return !app->is_streaming(); }));
  // Checks that the timing worked: the answer is over but the title request is not, which is the
  // second moment at which a clear or a new session could pull blocks away.
  ASSERT_TRUE(app->group_running("stream"));  // the title request is out
  submit("/clear");
  app->feed_bytes("\x0e");
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(app->current_session()->id, before);
  // A last plain turn shows that the transcript and the conversation still work together after the
  // clears.
  chat(answer({"fifth answer"}));
  submit("last one");
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait([&] { return screen().find("fifth answer") != std::string::npos; })) << screen();
  EXPECT_EQ(app->messages().back().text(), "fifth answer");
}

// Suspends the awaiting coroutine on a timer of its own executor. A thread sleep would stop the
// application's whole loop and could not show whether a hook is really awaited. The timer lives in
// the coroutine's frame, so it survives the wait.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// There is no default branch, so compilers that check switches can warn when an outcome is added.
// The return at the end serves values outside the enumeration.
const char* outcome_name(TurnOutcome o) {
  switch (o) {
    case TurnOutcome::finished: return "finished";
    case TurnOutcome::stopped: return "stopped";
    case TurnOutcome::round_limit: return "round_limit";
    case TurnOutcome::failed: return "failed";
  }
  return "?";
}

// What features plug into: every kind of hook in the order added, each
// awaited (the first before-turn hook waits before it writes, and the
// request still carries what it wrote), a denied call never runs.
TEST_F(AppTest, TheTurnsHooksAreAwaitedInOrder) {
  start_and_wait();
  fs::path marker = fs::path(data.path()) / "ran.txt";
  std::vector<std::string> seen;
  TurnController& turn = app->turn();
  // Waits before it writes. If the turn did not await it, the second hook would come first in the
  // list and the request would go out without the added text.
  turn.add_before_turn([&](TurnStart& s) -> asio::awaitable<void> {
    co_await sleep_ms(50);
    seen.push_back("turn1:" + s.text + (s.new_conversation ? ":new" : ""));
    s.messages.front() = api::Message::system(s.messages.front().text() + "\n[one]");
  });
  turn.add_before_turn([&](TurnStart& s) -> asio::awaitable<void> {
    seen.push_back("turn2");
    // Appended after the typed text, so it has to be the last message of the first request.
    s.messages.push_back(api::Message::user("[two]"));
    co_return;
  });
  turn.add_before_call([&](const CallRequest& c) -> asio::awaitable<tools::CallDecision> {
    co_await sleep_ms(20);
    seen.push_back("callA:" + c.tool);
    // A denial ends the questioning for this call: the second hook is not asked about bash, which
    // is why "callB:bash" is missing from the expected list. The text given here becomes the
    // call's result.
    if (c.tool == "bash") co_return tools::CallDecision{tools::CallDecision::Kind::deny, "Not approved."};
    co_return tools::CallDecision{};
  });
  turn.add_before_call([&](const CallRequest& c) -> asio::awaitable<tools::CallDecision> {
    seen.push_back("callB:" + c.tool);
    co_return tools::CallDecision{};
  });
  // Called once the results of a tool round are complete, with rounds counted from 0. The answer
  // that ends the turn has no calls and adds no entry, so only "round0" appears.
  turn.add_after_round([&](const ToolRoundEnd& r) -> asio::awaitable<void> {
    std::string line = "round" + std::to_string(r.round);
    for (const auto& res : r.results) line += std::string(":") + (res.status.ok() ? "ok" : "not-ok");
    seen.push_back(line);
    co_return;
  });
  turn.add_after_turn([&](const TurnEnd& e) -> asio::awaitable<void> {
    seen.push_back(std::string("end:") + outcome_name(e.outcome));
    co_return;
  });
  chat(sse_reply({tool_call_chunk(0, "g1", "glob", R"({"pattern": "*.none"})"),
                  tool_call_chunk(1, "b1", "bash", R"({"command": "touch )" + marker.string() + "\"}"),
                  finish_chunk("tool_calls"), "[DONE]"}));
  chat(answer({"done"}));
  chat(answer({"Title"}));
  submit("hello");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(seen, (std::vector<std::string>{"turn1:hello:new", "turn2", "callA:glob", "callB:glob", "callA:bash",
                                            "round0:ok:not-ok", "end:finished"}));
  EXPECT_FALSE(fs::exists(marker));
  auto bodies = chat_bodies(server);
  ASSERT_GE(bodies.size(), 2u);
  auto first = bodies[0]["messages"];
  EXPECT_TRUE(first[0]["content"].get<std::string>().ends_with("</env>\n[one]"));
  EXPECT_EQ(first[first.size() - 1]["content"], "[two]");
  auto second = bodies[1]["messages"];
  // The model learns of the refusal as the result of the last call, sent with the next round.
  EXPECT_EQ(second[second.size() - 1]["content"], "Not approved.");
  // The second turn is no new conversation.
  seen.clear();
  chat(answer({"again"}));
  submit("more");
  ASSERT_TRUE(wait_idle());
  ASSERT_FALSE(seen.empty());
  // The same hook gives no ":new" this time, as the conversation already has messages.
  EXPECT_EQ(seen.front(), "turn1:more");
}

TEST_F(AppTest, AfterTurnHooksHearHowTheTurnEnded) {
  struct Case {
    const char* name;
    Reply reply;
    bool stop_call;  // the before-call hook stops the turn
    const char* outcome;
    const char* last_text;
  };
  // In the first case the hook stops the turn at b1, yet the last message belongs to b2: a stop
  // answers the calls after it too. In the second case the request itself fails and the error text
  // is passed on to the hook.
  const Case cases[] = {
      {"stopped by a hook",
       sse_reply({tool_call_chunk(0, "b1", "bash", R"({"command": "echo never"})"),
                  tool_call_chunk(1, "b2", "bash", R"({"command": "echo never"})"), finish_chunk("tool_calls"),
                  "[DONE]"}),
       true, "stopped", "Tool call cancelled by user."},
      {"failed", status_reply(404, R"({"error": {"message": "no such model"}})"), false, "failed",
       "**Error:** API error (404): no such model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_and_wait();
    std::vector<std::string> ends;
    // Hooks belong to the application's turn controller, so each pass adds its own to a fresh
    // application and none carries over.
    if (c.stop_call)
      app->turn().add_before_call([](const CallRequest&) -> asio::awaitable<tools::CallDecision> {
        co_return tools::CallDecision{tools::CallDecision::Kind::stop, {}};
      });
    app->turn().add_after_turn([&](const TurnEnd& e) -> asio::awaitable<void> {
      ends.push_back(std::string(outcome_name(e.outcome)) + (e.error.empty() ? "" : ":" + e.error));
      co_return;
    });
    chat(c.reply);
    submit("go");
    ASSERT_TRUE(wait_idle(15));
    // The hook runs once per turn, also when the turn did not finish normally.
    ASSERT_EQ(ends.size(), 1u);
    // Only the beginning is compared, because a failed turn adds a colon and its error text.
    EXPECT_TRUE(ends[0].starts_with(c.outcome)) << ends[0];
    EXPECT_EQ(app->messages().back().text(), c.last_text);
    int with_tools = 0;  // a stopped turn sends nothing more
    for (const auto& b : chat_bodies(server)) with_tools += b.contains("tools");
    EXPECT_EQ(with_tools, 1);
    server.forget_requests();
    app->exit(0);
    wait([&] { return !app->running(); });
  }
}

TEST(AppTitles, CleaningAndFallback) {
  struct Case {
    const char* raw;
    const char* cleaned;
  };
  const Case cleaning[] = {
      {"\"Fix the parser\"\nThis title describes the work.", "Fix the parser"},
      {"  'Single quoted'  ", "Single quoted"},
      {"\"\"", ""},
      {"Plain", "Plain"},
      // Blank lines before the title: trimmed away first, not taken as an
      // empty first line.
      {"\n\n  \"Leading blanks\"\nwhy", "Leading blanks"},
      {"\r\n'Windows lines'\r\nmore", "Windows lines"},
      // Markdown: marks go, their text stays; marks inside words are text.
      {"# Refactoring plan for `app.py`", "Refactoring plan for app.py"},
      {"## **Fix** the _parser_ ##", "Fix the parser"},
      {"**\"Quoted bold\"**", "Quoted bold"},
      {"~~Old~~ New *plan*", "Old New plan"},
      {"Rename my_var_name and 2*3", "Rename my_var_name and 2*3"},
      {"#hashtag stays", "#hashtag stays"},
      {"C# tips", "C# tips"},
  };
  // Only the first line left after trimming counts. Surrounding quotes are removed even inside
  // bold marks, a lone pair of quotes gives an empty title, and marks that touch letters or
  // digits, as in my_var_name, 2*3 or C#, stay.
  for (const auto& c : cleaning) EXPECT_EQ(clean_generated_title(c.raw), c.cleaned) << c.raw;
  // The fallback takes the first six of the ten words.
  EXPECT_EQ(fallback_title("one two three four five six seven eight nine ten"), "one two three four five six");
  std::string word(70, 'w');
  // A single long word is cut as well: 57 characters plus three dots make 60.
  EXPECT_EQ(fallback_title(word), std::string(57, 'w') + "...");
  // Markdown is removed before the words are counted, so the leading "#" does not use up one of
  // the six; "here" is the seventh word and falls away.
  EXPECT_EQ(fallback_title("# Plan for `app.py` and **more** words here"), "Plan for app.py and more words");
  EXPECT_TRUE(is_default_session_name("2026-12-14 09:05"));
  EXPECT_FALSE(is_default_session_name("2026-12-14 09:05 - Title"));
  // The form is exact: an hour with one digit does not count as a default name, nor does a stamp
  // with something after it.
  EXPECT_FALSE(is_default_session_name("2026-12-14 9:05"));
}

// A name with a slash is clearly meant as a path and is reported when missing, while a plain
// "@missing" may be ordinary text and is left alone. An @ inside a word, as in a mail address, or
// standing alone is no reference.
TEST(AppRefs, AtReferencesBecomeFileDirOrNotFound) {
  TempDir dir("refs");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // it is looked up.
  std::ofstream(fs::path(dir.path()) / "notes.txt") << "x";
  fs::create_directories(fs::path(dir.path()) / "src");
  fs::path cwd(dir.path());
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"read @notes.txt now", "read [File: notes.txt] now"},
      {"look in @src", "look in [Dir: src]"},
      {"@src/missing.c", "[Not found: src/missing.c]"},
      {"@missing", "@missing"},
      {"mail me@example.com", "mail me@example.com"},
      {"end of @notes.txt.", "end of @notes.txt."},
      {"a lone @ sign", "a lone @ sign"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_refs(c.in, cwd), c.out) << c.in;
}

}  // namespace
}  // namespace zelkor::ui
