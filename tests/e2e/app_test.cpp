// The full-screen application as a user meets it: the real binary in tmux
// against the scripted chat endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "store/session.h"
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

// A session file other than `known`, once one is there (waits up to 5 s).
fs::path other_session(const std::string& data_dir, const fs::path& known) {
  std::error_code ec;
  for (int i = 0; i < 100; ++i) {
    for (const auto& e : fs::directory_iterator(fs::path(data_dir) / "sessions", ec))
      if (e.path().extension() == ".json" && e.path() != known) return e.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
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

// A name that is only the creation time ("2026-01-02 03:04").
bool is_bare_stamp(const std::string& name) { return name.size() == 16 && name.find(" - ") == std::string::npos; }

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
  explicit AppSession(int width = 100, int height = 30) : app{server, "app-session", width, height} {}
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
  // Once the session ends with `last`: quits and resumes it until `last` shows.
  void resume_when_saved_with(const std::string& last) {
    std::string id = only_session(app.data.data_dir()).stem().string();
    stored_ending_with(last);
    app.tmux.keys("C-q");
    app.tmux.wait_for("EXIT=0");
    app.tmux.keys("C-l");
    server.enqueue_for("/v1/models", models_reply());
    app.start("-s " + id);
    app.tmux.wait_for(last, true, 10);
  }

  FakeServer server;
  AppRun app;
};

// The size the application was tried at.
class AppSessionAt120x40 : public AppSession {
 protected:
  AppSessionAt120x40() : AppSession(120, 40) {}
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

TEST_F(AppSession, CtrlBSwitchesToPlanAndCtrlLStartsANewSessionKeepingTheOldOne) {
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

  fs::path old_file = only_session(app.data.data_dir());
  stored_ending_with("plan-answer");
  app.tmux.keys("C-l");
  app.tmux.wait_for("Previous conversation saved as Tmux Session");
  app.tmux.wait_for("plan-answer", false);
  chat(answer({"fresh-answer"}));
  say("start over");
  app.tmux.wait_for("fresh-answer", true, 10);
  // The turn's request (the new session's title request may follow it).
  nlohmann::json fresh;
  for (const auto& body : chat_bodies(server))
    if (body["messages"].dump().find("start over") != std::string::npos && body["messages"][0]["role"] == "system")
      fresh = body["messages"];
  ASSERT_FALSE(fresh.is_null());
  EXPECT_EQ(fresh.dump().find("make a plan"), std::string::npos);
  // The old conversation is whole in its file; the new one has a file of its own.
  fs::path new_file = other_session(app.data.data_dir(), old_file);
  ASSERT_FALSE(new_file.empty());
  auto old_stored = nlohmann::json::parse(read_text_file(old_file));
  EXPECT_NE(old_stored.dump().find("make a plan"), std::string::npos);
  EXPECT_EQ(last_content(old_stored), "plan-answer");
  EXPECT_TRUE(old_stored["name"].get<std::string>().ends_with(" - Tmux Session"));
  app.tmux.keys("C-r");  // both listed
  std::string picker = app.tmux.wait_for(old_file.stem().string());
  EXPECT_NE(picker.find(new_file.stem().string()), std::string::npos) << picker;
  app.tmux.keys("Escape");
  app.tmux.wait_for("Enter: select", false);
}

TEST_F(AppSession, TheCopyDialogLeavesOutAnswersThatOnlyCallTools) {
  chat(sse_reply({tool_call_chunk(0, "e1", "bash", R"({"command": "echo hi"})"), finish_chunk("tool_calls"), "[DONE]"}));
  chat(answer({"final-text"}));
  say("run echo");
  app.tmux.wait_for("final-text", true, 10);
  say("/copy");
  std::string s = app.tmux.wait_for("Select message to copy");
  // The rows between the title and the hint: the two answers with text.
  std::istringstream lines(s);
  std::vector<std::string> rows;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Select message to copy") != std::string::npos) {
      inside = true;
      continue;
    }
    if (line.find("Enter: copy") != std::string::npos) break;
    if (inside) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 2u) << s;
  EXPECT_NE(rows[0].find("ready-answer"), std::string::npos) << s;
  EXPECT_NE(rows[1].find("final-text"), std::string::npos) << s;
  EXPECT_NE(rows[1].find(">"), std::string::npos) << "the newest is selected\n" << s;
  app.tmux.keys("Escape");
  app.tmux.wait_for("Enter: copy", false);
}

TEST_F(AppSession, ASessionKilledDuringAToolCallResumesWithTheCallCancelled) {
  chat(sse_reply({tool_call_chunk(0, "k1", "bash", R"({"command": "sleep 300"})"), finish_chunk("tool_calls"),
                  "[DONE]"}));
  say("run the long one");
  app.tmux.wait_for("sleep 300", true, 10);
  auto stored = stored_when([](const nlohmann::json& j) { return j["messages"].dump().find("\"k1\"") != std::string::npos; });
  fs::path file = only_session(app.data.data_dir());
  std::string pid = shell_output("pgrep -P " + app.tmux.display("#{pane_pid}") + " | head -n 1 | tr -d '\\n'");
  ASSERT_FALSE(pid.empty());
  // The command's shell leads a process group of its own: ended with it.
  std::string command_group;
  for (int i = 0; i < 100 && command_group.empty(); ++i) {
    command_group = shell_output("pgrep -P " + pid + " | head -n 1 | tr -d '\\n'");
    if (command_group.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(command_group.empty()) << "the command never started";
  shell_output("kill -KILL " + pid);
  app.tmux.wait_for("EXIT=137");
  if (!command_group.empty()) shell_output("/bin/kill -KILL -- -" + command_group + " 2>/dev/null");

  server.enqueue_for("/v1/models", models_reply());
  app.start("-s " + file.stem().string());
  std::string s = app.tmux.wait_for("Tool call cancelled because the application is shutting down.", true, 10);
  EXPECT_NE(s.find("sleep 300"), std::string::npos) << s;
  chat(answer({"after the kill"}));
  say("go on");
  app.tmux.wait_for("after the kill", true, 10);
  // The request answered the call before the new prompt.
  auto sent = chat_bodies(server).back()["messages"];
  size_t at = 0;
  while (at < sent.size() && !(sent[at].contains("tool_call_id") && sent[at]["tool_call_id"] == "k1")) ++at;
  ASSERT_LT(at, sent.size()) << sent.dump();
  EXPECT_EQ(sent[at]["content"], "Tool call cancelled because the application is shutting down.");
  EXPECT_EQ(sent[at - 1]["tool_calls"][0]["id"], "k1");
}

TEST_F(AppSession, ASubagentsSessionKeepsItsAnswerAndIsListedUnderItsParent) {
  fs::path parent_file = only_session(app.data.data_dir());
  for (Reply& r : subagent_turn("child-final-answer", "parent-done")) chat(std::move(r));
  say("delegate it");
  app.tmux.wait_for("parent-done", true, 15);
  fs::path child_file = other_session(app.data.data_dir(), parent_file);
  ASSERT_FALSE(child_file.empty());
  // The child's saves go through the application's store, written off the
  // loop: its final one lands shortly after the answer shows.
  nlohmann::json child;
  for (int i = 0; i < 100; ++i) {
    child = nlohmann::json::parse(read_text_file(child_file), nullptr, false);
    if (!child.is_discarded() && last_content(child) == "child-final-answer") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(child["parent_id"], parent_file.stem().string());
  EXPECT_EQ(last_content(child), "child-final-answer");
  EXPECT_EQ(child["messages"].back()["role"], "assistant");

  app.tmux.keys("C-r");
  std::string picker = app.tmux.wait_for(child_file.stem().string());
  size_t parent_row = picker.find(parent_file.stem().string());
  size_t child_row = picker.find(child_file.stem().string());
  ASSERT_NE(parent_row, std::string::npos) << picker;
  EXPECT_LT(parent_row, child_row) << picker;
  // Indented under it, after the arrow.
  size_t line_start = picker.rfind('\n', child_row) + 1;
  std::string line = picker.substr(line_start, child_row - line_start);
  EXPECT_NE(line.find(" \xE2\x86\x92 "), std::string::npos) << line;
  app.tmux.keys("Escape");
  app.tmux.wait_for("Enter: select", false);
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
  std::string screen = app.tmux.wait_for("four-lines-answer", true, 10);
  // Each line of the prompt carries the quote bar.
  for (const char* line : {"\u2502 one", "\u2502 two", "\u2502 three", "\u2502 four"})
    EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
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

TEST_F(AppSession, TheHelpListsEveryKeyAndCommand) {
  // F1 turns the pages; together they hold the bound keys, the input's keys
  // and every slash command.
  std::string all;
  app.tmux.keys("F1");
  std::string first = app.tmux.wait_for("Zelkor - Shortcuts");
  size_t slash = first.find("1/");
  ASSERT_NE(slash, std::string::npos) << first;
  int pages = std::atoi(first.c_str() + slash + 2);
  ASSERT_GE(pages, 2) << first;
  all += first;
  for (int p = 2; p <= pages; ++p) {
    app.tmux.keys("F1");
    all += app.tmux.wait_for(std::to_string(p) + "/" + std::to_string(pages));
  }
  for (const char* row : {"Ctrl+P, Ctrl+T", "Shift+Enter", "Esc", "/mode", "/model", "/sessions", "/new", "/theme",
                          "/file", "/mcp", "/exit"})
    EXPECT_NE(all.find(row), std::string::npos) << row << "\n" << all;
  app.tmux.keys("Escape");
  app.tmux.wait_for("Zelkor - Shortcuts", false);
}

TEST_F(AppSession, ClustersAreLaidOutAsTheTerminalMeasuresThem) {
  // tmux measures code point by code point: a skin tone modifier takes
  // columns of its own, and so does a spacing vowel sign. The application
  // probed that at start, so nothing it draws lands on them.
  app.tmux.resize(80, 24);
  const std::string line = "\u0926\u0941\u0928\u093f\u092f\u093e \U0001F44D\U0001F3FD and the rest";
  chat(answer({line}));
  say("unicode please");
  std::string s = app.tmux.wait_for("and the rest", true, 10);
  EXPECT_NE(s.find(line), std::string::npos) << s;
  app.tmux.type("\u0926\u0941\u0928\u093f\u092f\u093e \U0001F44D\U0001F3FD typed|");
  s = app.tmux.wait_for("typed|");
  EXPECT_NE(s.find("\u0926\u0941\u0928\u093f\u092f\u093e \U0001F44D\U0001F3FD typed|"), std::string::npos) << s;
}

TEST_F(AppSession, ALongCodeLineWrapsAtABlankWithAMark) {
  app.tmux.resize(80, 24);
  const std::vector<std::string> names = {"configuration", "load_settings", "path_of_the_file", "defaults",
                                          "overrides",     "environment",   "command_line",     "result_value"};
  std::string code;
  for (const auto& n : names) code += (code.empty() ? "" : ", ") + n;
  chat(answer({"```\n" + code + "\n```"}));
  say("show code");
  std::string s = app.tmux.wait_for("result_value", true, 10);
  // The first piece ends after a blank, with the mark in its last column;
  // no name is cut in two.
  EXPECT_NE(s.find("\u21A9"), std::string::npos) << s;
  for (const auto& n : names) EXPECT_NE(s.find(n), std::string::npos) << n << "\n" << s;
}

TEST_F(AppSession, AFailedShellEscapeShowsTheErrorMark) {
  say("!ls /nonexistent-folder-for-the-test; exit 3");
  std::string s = app.tmux.wait_for("exit code 3", true, 10);
  EXPECT_NE(s.find("\u2717 exit code 3"), std::string::npos) << s;
  say("!echo fine");
  s = app.tmux.wait_for("fine", true, 10);
  // One failure mark only: the command that succeeded has none.
  size_t first = s.find("\u2717");
  EXPECT_EQ(s.find("\u2717", first + 1), std::string::npos) << s;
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

TEST_F(AppSessionAt120x40, EscapeWhileACommandRunsKeepsWhatItPrintedThenTheNote) {
  chat(sse_reply({tool_call_chunk(0, "s1", "bash", R"({"command": "echo partial-one; echo partial-two; sleep 30"})"),
                  finish_chunk("tool_calls"), "[DONE]"}));
  say("run the slow one");
  // The command's own line shows "partial-two" too: wait for its output, the
  // second one (the call may wait a moment for the snapshot before it runs).
  for (int i = 0; i < 100; ++i) {
    std::string s = app.tmux.screen();
    size_t first = s.find("partial-two");
    if (first != std::string::npos && s.find("partial-two", first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  app.tmux.keys("Escape");
  auto stored = stored_ending_with("partial-one\npartial-two\n\n(interrupted by user)", 5);
  EXPECT_EQ(stored["messages"].back()["status"]["outcome"], "cancelled") << stored["messages"].back().dump();
  std::string s = app.tmux.wait_for("(interrupted by user)");
  EXPECT_NE(s.find("partial-one"), std::string::npos) << s;
  EXPECT_NE(s.find("\u2717 Bash"), std::string::npos) << s;
  // The next request carries the same text.
  chat(answer({"after-the-stop"}));
  say("go on");
  app.tmux.wait_for("after-the-stop", true, 10);
  auto last = chat_bodies(server).back()["messages"];
  bool found = false;
  for (const auto& m : last)
    if (m["role"] == "tool") found = m["content"] == "partial-one\npartial-two\n\n(interrupted by user)";
  EXPECT_TRUE(found) << last.dump();
}

// The screen's row that shows `text`, and the column where it starts; -1
// when it is not shown.
std::pair<int, int> place_of(const std::string& screen, const std::string& text) {
  std::istringstream lines(screen);
  std::string line;
  for (int row = 0; std::getline(lines, line); ++row) {
    size_t at = line.find(text);
    if (at == std::string::npos) continue;
    int column = 0;
    for (size_t i = 0; i < at; ++i)
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
    return {row, column};
  }
  return {-1, -1};
}

// A left-button press at a cell of the pane, as the terminal reports it
// (SGR encoding, 1-based).
void click_at(Tmux& tmux, int row, int column) {
  std::string press = "\x1b[<0;" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + "M";
  std::string release = press;
  release.back() = 'm';
  std::string hex;
  char b[4];
  for (unsigned char c : press + release) {
    std::snprintf(b, sizeof b, "%02x ", c);
    hex += b;
  }
  tmux.bytes_hex(hex);
}

TEST_F(AppSessionAt120x40, AFailedCommandShowsTheErrorMarkAndColourAlsoWhenResumed) {
  chat(sse_reply({tool_call_chunk(0, "f1", "bash", R"({"command": "ls /nonexistent; exit 3"})"),
                  tool_call_chunk(1, "f2", "bash", R"({"command": "echo 'Error: only words'"})"),
                  finish_chunk("tool_calls"), "[DONE]"}));
  chat(answer({"it-failed"}));
  say("list the missing folder");
  app.tmux.wait_for("it-failed", true, 10);
  // The palette's error colour (#e06c75) on the mark and the outcome; a
  // command that merely prints "Error:" is a success.
  const std::string error_colour = "38;2;224;108;117";
  auto check = [&](const std::string& when) {
    std::string s = app.tmux.screen();
    EXPECT_NE(s.find("\u2717 Bash  ls /nonexistent; exit 3 \u00b7 exit code 3"), std::string::npos) << when << s;
    EXPECT_NE(s.find("$ Bash  echo 'Error: only words'"), std::string::npos) << when << s;
    EXPECT_NE(app.tmux.styled_row("exit code 3").find(error_colour), std::string::npos)
        << when << app.tmux.styled_row("exit code 3");
    EXPECT_EQ(app.tmux.styled_row("echo 'Error: only words'").find(error_colour), std::string::npos)
        << when << app.tmux.styled_row("echo 'Error: only words'");
  };
  check("live: ");
  resume_when_saved_with("it-failed");
  check("resumed: ");
}

TEST_F(AppSessionAt120x40, AClickOrAKeyOnAToolBlockShowsItsWholeOutputAlsoWhenResumed) {
  chat(sse_reply({tool_call_chunk(0, "l1", "bash", R"({"command": "for i in $(seq 1 45); do echo row-$i; done"})"),
                  finish_chunk("tool_calls"), "[DONE]"}));
  chat(answer({"listed-all"}));
  say("print the rows");
  app.tmux.wait_for("listed-all", true, 10);
  // Looks for `text` from the bottom of the transcript up.
  auto shows = [&](const std::string& text) {
    for (int i = 0; i < 4; ++i) app.tmux.keys("PageDown");
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (app.tmux.screen().find(text) != std::string::npos) return true;
      app.tmux.keys("PageUp");
    }
    return false;
  };
  auto click_total = [&] {
    std::string s = app.tmux.wait_for("(45 lines total)");
    auto [row, column] = place_of(s, "(45 lines total)");
    ASSERT_GE(row, 0) << s;
    click_at(app.tmux, row, column);
  };
  EXPECT_FALSE(shows("row-31"));
  ASSERT_TRUE(shows("(45 lines total)"));
  click_total();
  EXPECT_TRUE(shows("row-45")) << app.tmux.screen();
  EXPECT_FALSE(shows("(45 lines total)")) << app.tmux.screen();
  // The block keeps the focus after the click: Enter closes it again.
  app.tmux.keys("Enter");
  EXPECT_TRUE(shows("(45 lines total)")) << app.tmux.screen();
  EXPECT_FALSE(shows("row-31"));

  // Resumed, the same block opens the same way.
  resume_when_saved_with("listed-all");
  ASSERT_TRUE(shows("(45 lines total)"));
  click_total();
  EXPECT_TRUE(shows("row-45")) << app.tmux.screen();
  // Typing after the click still reaches the prompt.
  app.tmux.type("typed after opening");
  app.tmux.wait_for("typed after opening");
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

TEST(AppInTmux, ATitleLosesItsMarkdownAndTheSessionFileIsTheOwnersAlone) {
  FakeServer server;
  server.enqueue_for("/v1/models", models_reply());
  server.enqueue_for("/v1/chat/completions", answer({"Here is the plan."}));
  server.enqueue_for("/v1/chat/completions", answer({"# Refactoring plan for `app.py`"}));
  AppRun app(server, "app-title");
  fs::create_directories(fs::path(app.data.data_dir()) / "sessions");
  ::chmod((fs::path(app.data.data_dir()) / "sessions").c_str(), 0755);  // as an older version left it
  app.start();
  app.tmux.wait_for("test-model");
  app.tmux.type("plan the refactoring");
  app.tmux.enter();
  app.tmux.wait_for("Here is the plan.", true, 10);
  auto stored = stored_session_when(app.data.data_dir(), [](const nlohmann::json& j) {
    return !is_bare_stamp(j["name"].get<std::string>());
  });
  EXPECT_TRUE(stored["name"].get<std::string>().ends_with(" - Refactoring plan for app.py")) << stored["name"];
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(app.data.data_dir()) / "sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(only_session(app.data.data_dir()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  app.tmux.keys("C-q");
  app.tmux.wait_for("EXIT=0");
}

TEST(AppInTmux, UnreadableSessionFilesAreKeptAsideAndACutOneIsRecovered) {
  FakeServer server;
  server.enqueue_for("/v1/models", models_reply());
  AppRun app(server, "app-broken", 120, 40);
  fs::path sessions = fs::path(app.data.data_dir()) / "sessions";
  // A long session as the store writes it, then cut 3 bytes short (a copy
  // that stopped, a disk that filled).
  std::string id;
  {
    setenv("ZELKOR_DATA_DIR", app.data.data_dir().c_str(), 1);
    store::Session s = store::create_session("2026-01-02 03:04 - Long talk", "test-model");
    for (int i = 0; i < 400; ++i)
      s.messages.push_back(nlohmann::ordered_json{{"role", i % 2 ? "assistant" : "user"},
                                                  {"content", "message " + std::to_string(i)}});
    store::save(s);
    unsetenv("ZELKOR_DATA_DIR");
    id = s.id;
  }
  fs::path cut = sessions / (id + ".json");
  std::string whole = read_text_file(cut);
  std::ofstream(cut, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 3);
  std::ofstream(sessions / "typed.json") << R"({"id": "typed", "name": "Typed - wrong", "messages": "all of them"})";
  std::ofstream(sessions / "junk.json") << "\x01\x02 not json at all";

  app.start();
  std::string s = app.tmux.wait_for("unreadable session files were moved", true, 10);
  EXPECT_NE(s.find("3 unreadable session files were moved"), std::string::npos) << s;
  std::set<std::string> kept_aside;
  for (const auto& e : fs::directory_iterator(sessions / "broken"))
    kept_aside.insert(e.path().filename().string().substr(0, e.path().filename().string().find(".json") + 5));
  EXPECT_EQ(kept_aside, (std::set<std::string>{id + ".json", "typed.json", "junk.json"}));
  EXPECT_FALSE(fs::exists(sessions / "typed.json"));
  EXPECT_FALSE(fs::exists(sessions / "junk.json"));

  // The recovered session is listed and opens with its last message.
  app.tmux.keys("C-r");
  app.tmux.wait_for(id + " - Long talk");
  app.tmux.enter();
  s = app.tmux.wait_for("message 399", true, 10);
  app.tmux.keys("C-q");
  s = app.tmux.wait_for("EXIT=0");

  // Said once: the next start has nothing to report.
  server.enqueue_for("/v1/models", models_reply());
  app.start();
  app.tmux.wait_for("test-model");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(app.tmux.screen().find("unreadable session"), std::string::npos);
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
    // The saves queued when the signal came are on disk.
    auto stored = nlohmann::json::parse(read_text_file(file));
    EXPECT_EQ(last_content(stored), std::string("hello back ") + sig);
  }
}

}  // namespace
}  // namespace zelkor::testing
