// The full-screen application as a user meets it: the real binary in tmux
// against the scripted chat endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;

// The one session file in the data directory ("" when there is none).
fs::path only_session(const std::string& data_dir) {
  fs::path dir = fs::path(data_dir) / "sessions";
  std::error_code ec;
  fs::path found;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") found = e.path();
  return found;
}

Reply models_reply() { return status_reply(200, R"({"data":[{"id":"test-model"}]})"); }

// A data directory whose settings name the scripted server, and a pane that
// runs the application in it.
struct AppRun {
  explicit AppRun(FakeServer& server, const std::string& tag = "app", int width = 100, int height = 30)
      : data(server, "test-model", tag),
        tmux(width, height,
             "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.data_dir() +
                 " ZELKOR_CATALOG_URL=" + server.url("/catalog") +
                 " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt") {}

  void start(const std::string& args = "") {
    tmux.type(shell_quote(zelkor_binary()) + (args.empty() ? "" : " " + args) + "; echo EXIT=$?");
    tmux.enter();
  }

  OneShot data;
  Tmux tmux;
};

// The session file once `done` holds for it (the last version read otherwise).
nlohmann::json stored_session_when(const std::string& data_dir, const std::function<bool(const nlohmann::json&)>& done,
                           double seconds = 10) {
  nlohmann::json last;
  for (int i = 0; i < seconds * 20; ++i) {
    fs::path file = only_session(data_dir);
    if (!file.empty()) {
      try {
        last = nlohmann::json::parse(read_text_file(file));
        if (done(last)) return last;
      } catch (const nlohmann::json::exception&) {
        // caught between the write and the rename: read again
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the session file never got there: " << last.dump();
  return last;
}

// The content of the last stored message.
std::string last_content(const nlohmann::json& stored) {
  if (!stored.contains("messages") || stored["messages"].empty()) return {};
  const auto& m = stored["messages"].back();
  return m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : std::string();
}

Reply paced(std::vector<Piece> pieces) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.body = std::move(pieces);
  return r;
}

Piece event(const std::string& payload, int delay_ms = 0) { return Piece("data: " + payload + "\n\n", delay_ms); }

// A running application whose first exchange is over and titled, so the
// tests' own replies are not taken by a title request.
class AppSession : public ::testing::Test {
 protected:
  void SetUp() override {
    server.enqueue_for("/v1/models", models_reply());
    server.enqueue_for("/v1/chat/completions", answer({"ready-answer"}));
    server.enqueue_for("/v1/chat/completions", answer({"Tmux Session"}));
    app.start();
    app.tmux.wait_for("test-model");
    say("ready");
    app.tmux.wait_for("ready-answer", true, 10);
    stored_when([](const nlohmann::json& j) {
      return j["name"].get<std::string>().ends_with(" - Tmux Session");
    });
  }
  void TearDown() override {
    app.tmux.keys("C-q");
    app.tmux.wait_for("EXIT=0");
  }
  void say(const std::string& text) {
    app.tmux.type(text);
    app.tmux.enter();
  }
  void chat(Reply r) { server.enqueue_for("/v1/chat/completions", std::move(r)); }
  nlohmann::json stored_when(const std::function<bool(const nlohmann::json&)>& done, double seconds = 10) {
    return stored_session_when(app.data.data_dir(), done, seconds);
  }
  nlohmann::json stored_ending_with(const std::string& content, double seconds = 10) {
    return stored_when([&](const nlohmann::json& j) { return last_content(j) == content; }, seconds);
  }

  FakeServer server;
  AppRun app{server, "app-session"};
};

TEST_F(AppSession, EscapeStopsATurnWhileTextStreamsWhileACallStreamsAndWhileAShellRuns) {
  // Text streaming: what arrived is the answer; the rest is never asked for.
  chat(paced({event(content_chunk("streamed-start\n")), event(content_chunk("never-shown"), 4000),
              event(finish_chunk()), Piece("data: [DONE]\n\n")}));
  say("stream something");
  app.tmux.wait_for("streamed-start", true, 10);
  app.tmux.keys("Escape");
  auto stored = stored_ending_with("streamed-start\n", 3);
  EXPECT_EQ(app.tmux.screen().find("never-shown"), std::string::npos);

  // A call still streaming: recorded as it arrived, answered, never run.
  fs::path marker = fs::path(app.data.data_dir()) / "ran.txt";
  chat(paced({event(tool_call_chunk(0, "c1", "bash", R"({"command": "touch )" + marker.string() + "\"")),
              event(tool_call_chunk(0, "", "", "}"), 4000), event(finish_chunk("tool_calls")),
              Piece("data: [DONE]\n\n")}));
  say("make the file");
  app.tmux.wait_for("Bash", true, 10);
  app.tmux.keys("Escape");
  stored = stored_ending_with("Tool call cancelled by user.", 3);
  const auto& msgs = stored["messages"];
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2]["tool_calls"][0]["function"]["name"], "bash");
  EXPECT_FALSE(fs::exists(marker));

  // A shell running: the tool itself notices and answers.
  chat(sse_reply({content_chunk("Sleeping now."), tool_call_chunk(0, "s1", "bash", R"({"command": "sleep 30"})"),
                  finish_chunk("tool_calls"), "[DONE]"}));
  say("sleep a while");
  app.tmux.wait_for("sleep 30", true, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.tmux.keys("Escape");
  stored = stored_ending_with("(interrupted by user)", 5);
  std::string s = app.tmux.wait_for("interrupted by user]");
  // Five requests in all: the first exchange, its title and one per turn.
  EXPECT_EQ(chat_bodies(server).size(), 5u);
}

TEST_F(AppSession, ATextTypedDuringATurnIsQueuedAndAnsweredInTheSameTurn) {
  chat(paced({event(content_chunk("slow-first\n")), event(content_chunk("answer"), 1500), event(finish_chunk()),
              Piece("data: [DONE]\n\n")}));
  chat(answer({"queued-answer"}));
  say("first");
  app.tmux.wait_for("slow-first", true, 10);
  say("second");
  app.tmux.wait_for("1 message queued...");
  app.tmux.wait_for("queued-answer", true, 10);
  auto bodies = chat_bodies(server);
  ASSERT_EQ(bodies.size(), 4u);
  auto last = bodies[3]["messages"];
  EXPECT_EQ(last[last.size() - 1]["content"], "second");
  EXPECT_EQ(last[last.size() - 2]["content"], "slow-first\nanswer");
  app.tmux.wait_for("Type your message...");
}

TEST_F(AppSession, CtrlBSwitchesToPlanAndCtrlLStartsANewConversationInTheSameSession) {
  app.tmux.keys("C-b");
  app.tmux.wait_for("Mode: plan");
  chat(answer({"plan-answer"}));
  say("make a plan");
  app.tmux.wait_for("plan-answer", true, 10);
  auto bodies = chat_bodies(server);
  ASSERT_EQ(bodies.size(), 3u);
  auto plan_turn = bodies[2];
  auto msgs = plan_turn["messages"];
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], "make a plan");
  EXPECT_EQ(msgs[msgs.size() - 1]["role"], "system");  // the plan reminder
  std::string offered;
  for (const auto& t : plan_turn["tools"]) offered += t["function"]["name"].get<std::string>() + " ";
  EXPECT_EQ(offered.find("bash "), std::string::npos) << offered;
  EXPECT_NE(offered.find("read "), std::string::npos) << offered;

  std::string id = only_session(app.data.data_dir()).stem().string();
  app.tmux.keys("C-l");
  app.tmux.wait_for("plan-answer", false);
  chat(answer({"fresh-answer"}));
  say("start over");
  app.tmux.wait_for("fresh-answer", true, 10);
  auto fresh = chat_bodies(server).back()["messages"];
  EXPECT_EQ(fresh[0]["role"], "system");
  EXPECT_EQ(fresh.dump().find("make a plan"), std::string::npos);
  // Same session file, its conversation replaced.
  auto stored = stored_ending_with("fresh-answer");
  EXPECT_EQ(only_session(app.data.data_dir()).stem().string(), id);
  EXPECT_EQ(stored.dump().find("make a plan"), std::string::npos);
}

TEST_F(AppSession, LimitsOpenTheirDialogsCutOffsAreContinuedAndOverflowsCompacted) {
  Reply rate = status_reply(429, R"({"error": {"message": "too many requests, slow down"}})", {{"Retry-After", "0"}});
  for (int i = 0; i < 4; ++i) chat(rate);
  say("hit the rate limit");
  std::string s = app.tmux.wait_for("Rate Limit Exceeded", true, 10);
  EXPECT_NE(s.find("(Ctrl+O)"), std::string::npos) << s;
  app.tmux.keys("Escape");
  app.tmux.wait_for("Rate Limit Exceeded", false);

  chat(status_reply(402, R"({"error": {"message": "no credits left"}})"));
  say("spend more");
  s = app.tmux.wait_for("Usage Limit Reached", true, 10);
  app.tmux.keys("Escape");
  app.tmux.wait_for("Usage Limit Reached", false);

  // Cut off after some text: continued in a new round below it.
  Reply cut = paced({event(content_chunk("cut-part "))});
  cut.reset_at_end = true;
  chat(cut);
  chat(answer({"cut-rest"}));
  say("long answer");
  app.tmux.wait_for("cut-rest", true, 10);
  auto continued = chat_bodies(server).back()["messages"];
  EXPECT_EQ(continued[continued.size() - 2]["content"], "cut-part ");
  EXPECT_TRUE(continued[continued.size() - 1]["content"].get<std::string>().starts_with("The response was cut off"));

  // Refused as too long: compacted, then the same request again.
  chat(status_reply(413, R"({"error": {"message": "request too large"}})"));
  chat(answer({"SUMMARY-OF-IT-ALL"}));
  chat(answer({"after-compaction"}));
  say("one more");
  app.tmux.wait_for("after-compaction", true, 10);
  auto repeated = chat_bodies(server).back()["messages"];
  EXPECT_NE(repeated.dump().find("SUMMARY-OF-IT-ALL"), std::string::npos);
  EXPECT_EQ(repeated.dump().find("hit the rate limit"), std::string::npos);  // summarised away
  auto stored = stored_ending_with("after-compaction");
  EXPECT_EQ(stored["compaction_summary"], "SUMMARY-OF-IT-ALL");
}

TEST_F(AppSession, APasteStartWithoutItsEndGivesTheKeysBackAfterAPause) {
  // The start marker of a bracketed paste whose end never comes, then typed
  // keys: after a second without input they are keys again, so the prompt
  // is sent (and the fixture's Ctrl+Q still quits).
  chat(answer({"unstuck-answer"}));
  app.tmux.bytes_hex("1b 5b 32 30 30 7e");
  say("after the marker");
  app.tmux.wait_for("unstuck-answer", true, 10);
  stored_ending_with("unstuck-answer");
}

TEST_F(AppSession, ShiftEnterAltEnterAndCtrlJBreakTheLineWhereTheTerminalReportsThem) {
  // tmux passes Shift+Enter on only to a program that asked for a keyboard
  // mode that can tell it from Enter.
  shell_output(app.tmux.tmux() + " set-option -s extended-keys on");
  chat(answer({"four-lines-answer"}));
  app.tmux.type("one");
  app.tmux.keys("S-Enter");
  app.tmux.type("two");
  app.tmux.keys("M-Enter");
  app.tmux.type("three");
  app.tmux.keys("C-j");
  app.tmux.type("four");
  app.tmux.enter();
  app.tmux.wait_for("four-lines-answer", true, 10);
  auto stored = stored_ending_with("four-lines-answer");
  bool found = false;
  for (const auto& m : stored["messages"])
    if (m["role"] == "user" && m["content"] == "one\ntwo\nthree\nfour") found = true;
  EXPECT_TRUE(found) << stored.dump();
}

TEST_F(AppSession, CtrlSShowsWhichMouseStateIsInForce) {
  app.tmux.wait_for("Mouse select");
  app.tmux.keys("C-s");
  std::string s = app.tmux.wait_for("help \u00b7 Selecting \u00b7 Ctrl+Q");
  EXPECT_EQ(s.find("Mouse select"), std::string::npos) << s;
  app.tmux.keys("C-s");
  s = app.tmux.wait_for("Mouse select");
  EXPECT_EQ(s.find("Selecting"), std::string::npos) << s;
}

TEST_F(AppSession, TheHundredthRoundEndsTheTurnWithTheLimitNotice) {
  server.set_default(sse_reply({tool_call_chunk(0, "g", "glob", R"({"pattern": "*.none"})"),
                                finish_chunk("tool_calls"), "[DONE]"}));
  server.forget_requests();
  say("loop forever");
  EXPECT_TRUE(app.tmux.appears("100-round tool limit", 90));
  auto bodies = chat_bodies(server);
  ASSERT_EQ(bodies.size(), 100u);
  auto last = bodies[99]["messages"];
  EXPECT_TRUE(last[last.size() - 1]["content"].get<std::string>().starts_with("You have reached the iteration limit."));
}

TEST_F(AppSession, EscapePutsTheQueuedTextsBackIntoTheInput) {
  chat(paced({event(content_chunk("slow-start\n")), event(content_chunk("never"), 5000), event(finish_chunk()),
              Piece("data: [DONE]\n\n")}));
  say("first");
  app.tmux.wait_for("slow-start", true, 10);
  say("queued one");
  say("queued two");
  app.tmux.wait_for("2 messages queued...");
  app.tmux.type("draft");
  app.tmux.keys("Escape");
  app.tmux.wait_for("2 queued messages put back in the input");
  stored_ending_with("slow-start\n", 3);
  // Sent as it stands: the queued texts, oldest first, then the draft.
  chat(answer({"got-them-all"}));
  app.tmux.enter();
  app.tmux.wait_for("got-them-all", true, 10);
  auto last = chat_bodies(server).back()["messages"];
  EXPECT_EQ(last[last.size() - 1]["content"], "queued one\n\nqueued two\n\ndraft");
}

// Where a row of the screen shows `text` (-1: nowhere).
int row_of(const std::string& screen, const std::string& text) {
  std::istringstream in(screen);
  std::string line;
  for (int row = 0; std::getline(in, line); ++row)
    if (line.find(text) != std::string::npos) return row;
  return -1;
}

TEST_F(AppSession, TextStreamedBeforeTheCallsStandsAboveThemWhileTheyRun) {
  chat(sse_reply({content_chunk("Let me look at the project first."),
                  tool_call_chunk(0, "g1", "glob", R"({"pattern": "*.none"})"),
                  tool_call_chunk(1, "s1", "bash", R"({"command": "sleep 2"})"), finish_chunk("tool_calls"),
                  "[DONE]"}));
  chat(answer({"looked-around"}));
  say("look around");
  std::string s = app.tmux.wait_for("sleep 2", true, 10);
  int text = row_of(s, "Let me look at the project first.");
  ASSERT_GE(text, 0) << s;
  EXPECT_LT(text, row_of(s, "Glob")) << s;
  EXPECT_LT(text, row_of(s, "sleep 2")) << s;
  s = app.tmux.wait_for("looked-around", true, 10);
  EXPECT_LT(row_of(s, "Let me look at the project first."), row_of(s, "sleep 2")) << s;
}

TEST_F(AppSession, TextOfAPausedStreamShowsAtOnceWithARunningClock) {
  // No line break and far below the rendering size, then a long pause: the
  // first words show at once, those after them once their batch is handled.
  chat(paced({event(content_chunk("waiting")), event(content_chunk(" still...")), event(content_chunk(" later"), 6000),
              event(finish_chunk()), Piece("data: [DONE]\n\n")}));
  say("pause please");
  std::string s = app.tmux.wait_for("waiting still...", true, 2);
  // The spinner line with the time so far, moving on while nothing arrives.
  s = app.tmux.wait_for("Writing...", true, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string later = app.tmux.screen();
  auto clock_line = [](const std::string& screen) {
    int row = row_of(screen, "Writing...");
    std::istringstream in(screen);
    std::string line;
    for (int i = 0; std::getline(in, line); ++i)
      if (i == row) return line;
    return std::string();
  };
  EXPECT_NE(clock_line(later), "") << later;
  EXPECT_NE(clock_line(s), clock_line(later)) << s << later;
  EXPECT_NE(clock_line(later).find("s"), std::string::npos);
  app.tmux.keys("Escape");
  stored_ending_with("waiting still...", 3);
  app.tmux.wait_for("Writing...", false);
}

TEST_F(AppSession, AFailedRetryLeavesOnlyTheErrorInSentences) {
  Reply broken = status_reply(500, R"({"error": {"message": "internal mock error"}})", {{"Retry-After", "1"}});
  for (int i = 0; i < 3; ++i) chat(broken);
  say("break please");
  app.tmux.wait_for("Retrying in", true, 10);
  std::string s = app.tmux.wait_for("internal mock error. Try again later.", true, 15);
  EXPECT_EQ(s.find("Retrying in"), std::string::npos) << s;
  auto stored = stored_ending_with("**Error:** Server error (500): internal mock error. Try again later.");
}

TEST(AppInTmux, OnePromptRunsAToolRoundIsSavedTitledAndResumed) {
  FakeServer server;
  server.enqueue_for("/v1/models", models_reply());
  Reply call;
  call.body = sse({content_chunk("Let me look."), tool_call_chunk(0, "c1", "bash", R"j({"command": "echo tool-out-$((6*7))"})j"),
                   finish_chunk("tool_calls"), "[DONE]"});
  server.enqueue_for("/v1/chat/completions", call);
  server.enqueue_for("/v1/chat/completions", answer({"The tool said ", "**forty-two**."}));
  server.enqueue_for("/v1/chat/completions", answer({"\"Echo Check\"\nThis title fits the request."}));

  AppRun app(server);
  app.start();
  std::string s = app.tmux.wait_for("test-model");
  EXPECT_NE(s.find("Type your message...  (/ commands, @ file, ! shell)"), std::string::npos) << s;

  app.tmux.type("run the echo please");
  app.tmux.enter();
  s = app.tmux.wait_for("forty-two", true, 20);
  EXPECT_NE(s.find("run the echo please"), std::string::npos) << s;
  EXPECT_NE(s.find("tool-out-42"), std::string::npos) << s;
  EXPECT_NE(s.find("Build"), std::string::npos) << s;  // the footer

  // The conversation is saved, then titled from the model's first line.
  fs::path file;
  for (int i = 0; i < 100 && file.empty(); ++i) {
    file = only_session(app.data.data_dir());
    if (file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(file.empty());
  nlohmann::json stored;
  for (int i = 0; i < 100; ++i) {
    stored = nlohmann::json::parse(read_text_file(file));
    if (stored["name"].get<std::string>().ends_with(" - Echo Check")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stored["name"].get<std::string>().ends_with(" - Echo Check")) << stored["name"];
  auto msgs = stored["messages"];
  ASSERT_GE(msgs.size(), 6u) << msgs.dump();
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_TRUE(msgs[0]["content"].get<std::string>().ends_with("</env>"));
  EXPECT_EQ(msgs[1]["role"], "user");  // the task-management prompt
  EXPECT_EQ(msgs[2]["content"], "run the echo please");
  EXPECT_EQ(msgs[3]["tool_calls"][0]["function"]["name"], "bash");
  EXPECT_EQ(msgs[4]["role"], "tool");
  EXPECT_NE(msgs[4]["content"].get<std::string>().find("tool-out-42"), std::string::npos);
  EXPECT_EQ(msgs[5]["content"], "The tool said **forty-two**.");

  // The title request is one user message without tools.
  auto chats = chat_bodies(server);
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[2]["messages"].size(), 1u);
  EXPECT_FALSE(chats[2].contains("tools") && !chats[2]["tools"].empty());
  EXPECT_NE(chats[2]["messages"][0]["content"].get<std::string>().find("run the echo please"), std::string::npos);

  // Quit: the banner names the session, the status is 0.
  std::string id = file.stem().string();
  app.tmux.keys("C-q");
  s = app.tmux.wait_for("EXIT=0");
  EXPECT_NE(s.find("Resume it with: zelkor -s " + id), std::string::npos) << s;

  // Resumed: the transcript is rebuilt, without the system and task prompts.
  app.tmux.keys("C-l");
  server.enqueue_for("/v1/models", models_reply());
  app.start("-s " + id);
  s = app.tmux.wait_for("forty-two", true, 10);
  EXPECT_NE(s.find("run the echo please"), std::string::npos) << s;
  EXPECT_EQ(s.find("Task Management"), std::string::npos) << s;
  EXPECT_EQ(s.find("Session not found"), std::string::npos) << s;
  EXPECT_EQ(s.find("Modes (Ctrl+B to switch)"), std::string::npos) << s;  // no banner over it
  app.tmux.keys("C-q");
  app.tmux.wait_for("EXIT=0");
}

TEST(AppInTmux, SigtermEndsGracefullyWithTheBannerAndANeverSavedSessionHasNone) {
  FakeServer server;
  server.enqueue_for("/v1/models", models_reply());
  server.set_default(answer({"A Title"}));
  AppRun app(server, "app-sigterm");

  // Nothing said: no session file, no banner.
  app.start();
  app.tmux.wait_for("test-model");
  app.tmux.keys("C-q");
  std::string s = app.tmux.wait_for("EXIT=0");
  EXPECT_EQ(s.find("Resume it with"), std::string::npos) << s;

  // A graceful end on SIGTERM and on SIGHUP alike: status 0 and the banner.
  for (const char* sig : {"TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    std::set<fs::path> before;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(app.data.data_dir()) / "sessions", ec)) before.insert(e.path());
    app.tmux.keys("C-l");
    server.enqueue_for("/v1/models", models_reply());
    server.enqueue_for("/v1/chat/completions", answer({std::string("hello back ") + sig}));
    app.start();
    app.tmux.wait_for("test-model");
    app.tmux.type("hello");
    app.tmux.enter();
    app.tmux.wait_for(std::string("hello back ") + sig, true, 10);
    fs::path file;
    for (int i = 0; i < 100 && file.empty(); ++i) {
      for (const auto& e : fs::directory_iterator(fs::path(app.data.data_dir()) / "sessions", ec))
        if (!before.count(e.path()) && e.path().extension() == ".json") file = e.path();
      if (file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(file.empty());
    // The application is the pane shell's child.
    std::string shell_pid = app.tmux.display("#{pane_pid}");
    std::string pid = shell_output("pgrep -P " + shell_pid);
    ASSERT_FALSE(pid.empty());
    shell_output(std::string("kill -") + sig + " " + pid);
    s = app.tmux.wait_for("EXIT=0");
    EXPECT_NE(s.find("Resume it with: zelkor -s " + file.stem().string()), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace zelkor::testing
