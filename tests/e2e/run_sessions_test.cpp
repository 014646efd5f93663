// `zelkor run` and the rest of a script's world: sessions it continues or
// saves, the working directory, the mode, the model and the round limit, and
// a reader that quits early.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Reply models() { return status_reply(200, R"({"data":[{"id":"test-model"}]})"); }

// The finish reason "tool_calls" tells the client to run the call and send its result in another
// request, so a test that queues this reply needs a further one for the round after it.
Reply call_reply(const std::string& name, const std::string& args) {
  Reply r;
  r.body = sse({tool_call_chunk(0, "c1", name, args), finish_chunk("tool_calls"), "[DONE]"});
  return r;
}

// Built through the JSON library rather than by joining strings, so that quotes, backslashes or a
// path inside the command are escaped properly in the arguments.
std::string bash_args(const std::string& command) {
  return json({{"command", command}, {"description", "run it"}}).dump();
}

// Reads the session file afresh on each call, so a caller sees what is on disk at that moment.
// Text that is not valid JSON makes parse throw, which fails the test.
json stored(const OneShot& zelkor, const std::string& id) {
  return json::parse(read_text_file(zelkor.data_dir() + "/sessions/" + id + ".json"));
}

std::vector<std::string> session_ids(const OneShot& zelkor) {
  std::vector<std::string> ids;
  std::error_code ec;
  // With an error code given, a sessions directory that does not exist yields an empty range
  // instead of an exception, so "nothing saved" comes back as an empty list. The order of entries
  // is unspecified; callers therefore rely on there being exactly one.
  for (const auto& e : fs::directory_iterator(fs::path(zelkor.data_dir()) / "sessions", ec))
    if (e.path().extension() == ".json") ids.push_back(e.path().stem().string());
  return ids;
}

// Signal 0 delivers nothing and only checks that the process exists. An ended process that has not
// been reaped yet still counts as alive, which is why callers poll for a while.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

}  // namespace

// --save keeps the run as a new, titled session: its id on stderr in text,
// in the output in the JSON formats; nothing is saved without it.
TEST(RunSessions, SaveKeepsTheRunAsANewSession) {
  for (const char* format : {"text", "json", "stream-json"}) {
    SCOPED_TRACE(format);
    // A new server and data directory for each format, so that the single session found below can
    // only come from this run.
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    server.enqueue_for("/v1/chat/completions", call_reply("bash", bash_args("echo from-the-tool")));
    server.enqueue_for("/v1/chat/completions", answer({"Saved answer."}));
    OneShot zelkor(server);
    auto r = zelkor.run({"--format", format, "--save", "please", "remember", "this"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto ids = session_ids(zelkor);
    ASSERT_EQ(ids.size(), 1u);
    const std::string& id = ids[0];
    if (std::string(format) == "text") {
      // Compared as a whole: the tool call of the first round must leave no progress line on a
      // stderr that is not a terminal.
      EXPECT_EQ(r.err, "Session: " + id + "\n");
      EXPECT_EQ(r.out, "Saved answer.\n");
    } else if (std::string(format) == "json") {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(json::parse(r.out)["session_id"], id);
    } else {
      EXPECT_EQ(r.err, "");
      // stream-json writes one JSON object per line, so only the text up to the first line end is
      // parsed; the id must already be in that first object.
      EXPECT_EQ(json::parse(r.out.substr(0, r.out.find('\n')))["session_id"], id);
    }
    json s = stored(zelkor, id);
    // The three arguments are joined with spaces into one prompt, which also ends the title. Only
    // the ending is compared, as the part before " - " is not fixed by this test.
    EXPECT_TRUE(s["name"].get<std::string>().ends_with(" - please remember this")) << s["name"];
    EXPECT_EQ(s["model"], "test-model");
    EXPECT_EQ(s["mode"], "build");
    auto& m = s["messages"];
    // User prompt, assistant message with the call, tool result, final answer: the saved run has
    // no system message among them.
    ASSERT_EQ(m.size(), 4u) << m.dump();
    EXPECT_EQ(m[0]["content"], "please remember this");
    EXPECT_EQ(m[1]["tool_calls"][0]["function"]["name"], "bash");
    EXPECT_EQ(m[2]["content"], "from-the-tool\n");
    EXPECT_EQ(m[3]["content"], "Saved answer.");
  }
  FakeServer server;
  server.enqueue_for("/v1/models", models());
  server.set_default(answer({"not kept"}));
  OneShot zelkor(server);
  auto r = zelkor.run({"hi"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(session_ids(zelkor).size(), 0u);
}

// -s continues a session the application made: its messages go first, the
// run's turn is saved into it, and the application resumes it with both.
TEST(RunSessions, ContinuesASessionMadeByTheApplication) {
  FakeServer server;
  server.enqueue_for("/v1/models", models());
  server.enqueue_for("/v1/chat/completions", answer({"app-answer-one"}));
  // Chat replies are handed out in order: the first goes to the question, the second to the
  // application's own request for a title.
  server.enqueue_for("/v1/chat/completions", answer({"App Made Title"}));
  OneShot zelkor(server, "test-model", "run-continue");
  Tmux tmux(100, 30,
            "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + zelkor.data_dir() +
                " ZELKOR_CATALOG_URL=" + server.url("/catalog") + " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt");
  tmux.type(shell_quote(zelkor_binary()) + "; echo EXIT=$?");
  tmux.enter();
  tmux.wait_for("test-model");
  tmux.type("first question");
  tmux.enter();
  tmux.wait_for("app-answer-one", true, 10);
  std::string id;
  // The title is set after the answer is already on screen, so the file is polled, up to 100 times
  // 100 ms, until the name carries it.
  for (int i = 0; i < 100; ++i) {
    auto ids = session_ids(zelkor);
    if (ids.size() == 1 && stored(zelkor, ids[0])["name"].get<std::string>().ends_with(" - App Made Title")) {
      id = ids[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(id.empty());
  tmux.keys("C-q");
  tmux.wait_for("EXIT=0");
  // Counted only after the application has exited, so it can no longer change the file. With a
  // count of 3, the run must send 4 messages (its question added) and leave 5 in the file (its
  // answer too).
  size_t before = stored(zelkor, id)["messages"].size();

  server.enqueue_for("/v1/chat/completions", answer({"run-answer-two"}));
  auto r = zelkor.run({"--format", "json", "-s", id, "second question"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json out = json::parse(r.out);
  EXPECT_EQ(out["session_id"], id);
  EXPECT_EQ(out["answer"], "run-answer-two");
  auto bodies = chat_bodies(server);
  // The application's requests were recorded by the same server, so the run's request is the last
  // one.
  auto sent = bodies.back()["messages"];
  ASSERT_EQ(sent.size(), before + 1) << sent.dump();
  EXPECT_EQ(sent[0]["role"], "system");  // the application's conversation, as it was
  EXPECT_EQ(sent[before - 1]["content"], "app-answer-one");
  EXPECT_EQ(sent[before]["content"], "second question");
  json s = stored(zelkor, id);
  EXPECT_TRUE(s["name"].get<std::string>().ends_with(" - App Made Title"));
  ASSERT_EQ(s["messages"].size(), before + 2);
  EXPECT_EQ(s["messages"][before + 1]["content"], "run-answer-two");

  // The application resumes it with both turns.
  tmux.keys("C-l");
  server.enqueue_for("/v1/models", models());
  tmux.type(shell_quote(zelkor_binary()) + " -s " + id + "; echo EXIT=$?");
  tmux.enter();
  std::string screen = tmux.wait_for("run-answer-two", true, 10);
  EXPECT_NE(screen.find("second question"), std::string::npos) << screen;
  EXPECT_NE(screen.find("app-answer-one"), std::string::npos) << screen;
  tmux.keys("C-q");
  tmux.wait_for("EXIT=0");
}

// -C runs in another directory; --mode offers that mode's tools and refuses
// the others; --model is sent as given even when the endpoint does not list
// it; --max-rounds stops a model that keeps calling tools.
TEST(RunSessions, DirectoryModeModelAndRoundLimit) {
  TempDir work("run-dir");
  // The tool's pwd and the reported cwd give the resolved path; without this the comparison would
  // fail where the temporary directory lies behind a symbolic link.
  std::string dir = fs::canonical(work.path()).string();
  {
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    server.enqueue_for("/v1/chat/completions", call_reply("bash", bash_args("pwd")));
    server.enqueue_for("/v1/chat/completions", answer({"done"}));
    OneShot zelkor(server);
    auto r = zelkor.run({"-C", work.path(), "--format", "stream-json", "where"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto first = json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(first["cwd"], dir);
    // Searched in the raw output, where the line end printed by pwd appears as a backslash and an
    // n inside the JSON string.
    EXPECT_NE(r.out.find("\"output\":\"" + dir + "\\n\""), std::string::npos) << r.out;
  }
  {
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    // The model calls bash although plan mode does not offer it, so the refusal at the time of the
    // call is tested as well as the list of tools. The refused call does not fail the run: the
    // model gets a second round and answers.
    server.enqueue_for("/v1/chat/completions", call_reply("bash", bash_args("touch made-in-plan")));
    server.enqueue_for("/v1/chat/completions", answer({"planned"}));
    OneShot zelkor(server);
    auto r = zelkor.run({"-C", work.path(), "--mode", "plan", "--model", "unlisted-model", "--format", "json", "plan it"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json out = json::parse(r.out);
    EXPECT_EQ(out["model"], "unlisted-model");
    EXPECT_EQ(out["tool_calls"][0]["ok"], false);
    EXPECT_FALSE(fs::exists(fs::path(work.path()) / "made-in-plan"));
    auto bodies = chat_bodies(server);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["model"], "unlisted-model");
    std::vector<std::string> offered;
    for (const auto& t : bodies[0]["tools"]) offered.push_back(t["function"]["name"]);
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "bash"), offered.end());
    EXPECT_NE(std::find(offered.begin(), offered.end(), "read"), offered.end());
    // The plan reminder follows the prompt, as in the application.
    EXPECT_EQ(bodies[0]["messages"][1]["role"], "system");
  }
  {
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    // As the default reply, the tool call comes back however often the model is asked, so only the
    // round limit can end the run.
    server.set_default(call_reply("glob", R"({"pattern": "*.none"})"));
    OneShot zelkor(server);
    auto r = zelkor.run({"--max-rounds", "3", "--format", "json", "loop"});
    EXPECT_EQ(r.exit_code, 1);
    json out = json::parse(r.out);
    EXPECT_EQ(out["status"], "error");
    EXPECT_EQ(out["rounds"], 3);
    EXPECT_EQ(out["error"], "Reached the 3-round tool limit. The task may be incomplete.");
    auto bodies = chat_bodies(server);
    ASSERT_EQ(bodies.size(), 3u);
    // The last request tells the model it can no longer use tools.
    EXPECT_NE(bodies[2]["messages"].back()["content"].get<std::string>().find("iteration limit"), std::string::npos);
    // The same server still answers with tool calls. The bodies were collected before this second
    // run, so the count of 3 above covers the first run alone.
    auto text = zelkor.run({"--max-rounds", "1", "loop"});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_EQ(text.out, "\nError: Reached the 1-round tool limit. The task may be incomplete.\n");
  }
}

// A reader that quits while a command runs ends the run at once, as a
// closed pipe always has, and the command with it.
TEST(RunSessions, AReaderThatQuitsEndsTheRunAndItsShells) {
  for (const char* format : {"text", "stream-json"}) {
    SCOPED_TRACE(format);
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    TempDir work("closed-stdout");
    fs::path pidfile = fs::path(work.path()) / "pid";
    Reply first;
    first.body = sse({content_chunk("starting\n"),
                      tool_call_chunk(0, "c1", "bash", bash_args("echo $$ > " + pidfile.string() + "; sleep 300")),
                      finish_chunk("tool_calls"), "[DONE]"});
    server.enqueue_for("/v1/chat/completions", first);
    server.set_default(answer({"never read"}));
    OneShot zelkor(server);
    fs::path status = fs::path(work.path()) / "status";
    std::map<std::string, std::optional<std::string>> env = {
        {"ZELKOR_DATA_DIR", zelkor.data_dir()}, {"ZELKOR_CATALOG_URL", server.url("/catalog")},
        {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/v"}, {"ZELKOR_LOG", std::nullopt}, {"ZELKOR", zelkor_binary()}};
    // The reader takes the first line and quits while the command sleeps.
    std::string script = "\"$ZELKOR\" run --format " + std::string(format) + " go | { head -n 1 >/dev/null; while [ ! -s " +
                         shell_quote(pidfile.string()) + " ]; do sleep 0.05; done; }; echo \"${PIPESTATUS[0]}\" > " +
                         shell_quote(status.string());
    auto start = std::chrono::steady_clock::now();
    // The reader keeps the pipe open until the pid file has content, so the pipe closes while the
    // command is surely running. PIPESTATUS[0], a bash feature, gives the status of the run itself
    // rather than that of the reader.
    auto r = run_process({"/bin/bash", "-c", script}, env, 60);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The command sleeps for 300 seconds, so a run that waited for it could not finish within this
    // bound.
    EXPECT_LT(seconds, 30) << "the run waited for the command";
    // A shell reports a process ended by a signal as 128 plus the signal's number; with SIGPIPE as
    // 13 the file holds 141.
    EXPECT_EQ(read_text_file(status.string()), std::to_string(128 + SIGPIPE) + "\n") << r.err;
    std::string pid_text = read_text_file(pidfile.string());
    ASSERT_FALSE(pid_text.empty());
    pid_t shell = std::stoi(pid_text);
    for (int i = 0; i < 40 && alive(shell); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(shell)) << "the command outlived the run";
    // A negative pid addresses the whole process group, so the sleep goes with its shell and a
    // failed test leaves nothing running.
    if (alive(shell)) kill(-shell, SIGKILL);
  }
}
