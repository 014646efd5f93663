// What the user types and chooses, through the real binary in tmux against
// the scripted endpoint: commands with and without the slash, the command
// menu, "@" references and "!" escapes as the model receives them, the queue,
// the question dialog, the model, provider and session pickers, and the copy
// dialog's clipboard bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

Reply two_models() { return status_reply(200, R"({"data":[{"id":"test-model"},{"id":"other-model"}]})"); }

// The application in a pane whose working directory is a folder of its own.
struct DispatchRun {
  explicit DispatchRun(FakeServer& server, const std::string& tag)
      : data(server, "test-model", tag),
        work(tag + "-cwd"),
        tmux(100, 32,
             "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.data_dir() +
                 " ZELKOR_CATALOG_URL=" + server.url("/catalog") +
                 " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt") {}

  void start(const std::string& args = "") {
    tmux.type("cd " + shell_quote(work.path()) + " && " + shell_quote(zelkor_binary()) +
              (args.empty() ? "" : " " + args) + "; echo EXIT=$?");
    tmux.enter();
    tmux.wait_for("Type your message");
  }
  void say(const std::string& text) {
    tmux.type(text);
    tmux.enter();
  }
  nlohmann::json settings() { return nlohmann::json::parse(read_text_file(fs::path(data.data_dir()) / "config.json")); }

  OneShot data;
  TempDir work;
  Tmux tmux;
};

// The last message of a request with the given role.
std::string last_of(const nlohmann::json& body, const std::string& role) {
  std::string found;
  for (const auto& m : body["messages"])
    if (m["role"] == role && m["content"].is_string()) found = m["content"];
  return found;
}

bool wait_requests(FakeServer& server, size_t n, double seconds = 10) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (chat_bodies(server).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return chat_bodies(server).size() >= n;
}

TEST(AppDispatchInTmux, CommandsMenuReferencesShellQueueAndQuestionsReachTheModelAsTyped) {
  FakeServer server;
  server.enqueue_for("/v1/models", two_models());
  DispatchRun app(server, "dispatch-flow");
  std::ofstream(fs::path(app.work.path()) / "notes.txt") << "x";
  app.start();

  // Without the slash, and through the menu (keys typed right after "/" go
  // to its filter).
  app.say("mode plan");
  app.tmux.wait_for("Mode: plan");
  app.tmux.type("/mode");
  std::string s = app.tmux.wait_for("Slash commands");
  app.tmux.enter();
  app.tmux.wait_for("Mode: chat");
  app.say("mode build");
  app.tmux.wait_for("Mode: build");

  // A shell escape; its record goes with the next prompt, whose "@"
  // reference is expanded.
  app.say("!echo bang-$((6*7))");
  app.tmux.wait_for("bang-42");
  Reply ask;
  ask.body = sse({tool_call_chunk(0, "q1", "question",
                                  R"({"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":""},{"label":"Blue","description":""}]}]})"),
                  finish_chunk("tool_calls"), "[DONE]"});
  server.enqueue_for("/v1/chat/completions", ask);
  server.enqueue_for("/v1/chat/completions", answer({"Blue it is."}));
  server.enqueue_for("/v1/chat/completions", answer({"Colour Choice"}));
  app.say("read @notes.txt please");
  app.tmux.wait_for("Which colour?", true, 10);
  app.tmux.type("2");
  app.tmux.wait_for("Blue it is.", true, 10);
  ASSERT_TRUE(wait_requests(server, 2));
  auto bodies = chat_bodies(server);
  const auto& msgs = bodies[0]["messages"];
  std::vector<std::string> users;
  for (const auto& m : msgs)
    if (m["role"] == "user") users.push_back(m["content"]);
  ASSERT_GE(users.size(), 3u) << msgs.dump();
  EXPECT_EQ(users[users.size() - 2], "$ echo bang-$((6*7))\n\nbang-42\n");
  EXPECT_EQ(users.back(), "read [File: notes.txt] please");
  EXPECT_NE(last_of(bodies[1], "tool").find("\"Which colour?\"=Blue"), std::string::npos) << last_of(bodies[1], "tool");
  ASSERT_TRUE(wait_requests(server, 3));  // the title

  // A text sent during a turn waits for its next round; the "!" in it is text.
  Reply slow;
  slow.body = sse({content_chunk("working "), content_chunk("on "), content_chunk("it "), content_chunk("still "),
                   content_chunk("going"), finish_chunk(), "[DONE]"},
                  600);
  server.enqueue_for("/v1/chat/completions", slow);
  server.enqueue_for("/v1/chat/completions", answer({"Queued seen."}));
  app.say("long task");
  app.tmux.wait_for("\u2502 long task", true, 10);
  app.tmux.type("!echo not-a-shell");
  s = app.tmux.wait_for("\u2502 !echo not-a-shell");
  EXPECT_EQ(s.find("still"), std::string::npos) << s;
  app.tmux.enter();
  app.tmux.wait_for("1 message queued...");
  app.tmux.wait_for("Queued seen.", true, 10);
  bodies = chat_bodies(server);
  ASSERT_GE(bodies.size(), 5u);
  EXPECT_EQ(last_of(bodies[4], "user"), "!echo not-a-shell");

  // The model picker: the next request names the chosen model.
  app.tmux.keys("C-o");
  app.tmux.wait_for("Select Model");
  app.tmux.keys("Down");
  app.tmux.enter();
  app.tmux.wait_for("Model: other-model");
  server.enqueue_for("/v1/chat/completions", answer({"From the other model."}));
  app.say("and now?");
  app.tmux.wait_for("From the other model.", true, 10);
  bodies = chat_bodies(server);
  EXPECT_EQ(bodies.back()["model"], "other-model");
  EXPECT_EQ(app.settings()["model"], "other-model");

  // The copy dialog: the newest answer's text through OSC 52.
  shell_output(app.tmux.tmux() + " set -s set-clipboard on");
  app.say("copy");
  app.tmux.wait_for("Select message to copy");
  app.tmux.enter();
  app.tmux.wait_for("Message copied to clipboard");
  std::string buffer;
  for (int i = 0; i < 50 && buffer != "From the other model."; ++i) {
    buffer = shell_output(app.tmux.tmux() + " show-buffer 2>/dev/null");
    ::usleep(100000);
  }
  EXPECT_EQ(buffer, "From the other model.");

  app.tmux.keys("C-q");
  app.tmux.wait_for("EXIT=0");
}

TEST(AppDispatchInTmux, TheProviderPickerSavesAndTheSessionPickerLoadsAndDeletes) {
  FakeServer server;
  server.enqueue_for("/v1/models", two_models());
  FakeServer other;
  other.enqueue_for("/v2/models", status_reply(401, "{}"));  // the connection test passes on 401
  other.enqueue_for("/v2/models", status_reply(200, R"({"data":[{"id":"remote-model"}]})"));
  DispatchRun app(server, "dispatch-pickers");
  app.start();

  // Two saved sessions: a first exchange, then a new session with another.
  server.enqueue_for("/v1/chat/completions", answer({"first answer"}));
  server.enqueue_for("/v1/chat/completions", answer({"First Title"}));
  app.say("first question");
  app.tmux.wait_for("first answer", true, 10);
  ASSERT_TRUE(wait_requests(server, 2));
  app.tmux.keys("C-n");
  app.tmux.wait_for("New session");
  server.enqueue_for("/v1/chat/completions", answer({"second answer"}));
  server.enqueue_for("/v1/chat/completions", answer({"Second Title"}));
  app.say("second question");
  app.tmux.wait_for("second answer", true, 10);
  ASSERT_TRUE(wait_requests(server, 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Load the older one (below the current, newest first).
  app.tmux.keys("C-r");
  std::string s = app.tmux.wait_for("First Title");
  EXPECT_NE(s.find("Second Title"), std::string::npos) << s;
  app.tmux.keys("Down");
  app.tmux.enter();
  s = app.tmux.wait_for("Loaded: ");
  EXPECT_NE(s.find("first answer"), std::string::npos) << s;
  EXPECT_EQ(s.find("second answer"), std::string::npos) << s;

  // Delete the current one with d: after Escape a new session is current
  // and the file stays deleted.
  fs::path sessions = fs::path(app.data.data_dir()) / "sessions";
  auto count_files = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(sessions))
      if (e.path().extension() == ".json") ++n;
    return n;
  };
  ASSERT_EQ(count_files(), 2u);
  app.tmux.keys("C-r");
  app.tmux.wait_for("Sessions  (N)ew  (D)elete");
  app.tmux.type("d");
  app.tmux.wait_for("First Title", false);
  app.tmux.keys("Escape");
  app.tmux.wait_for("New session");
  EXPECT_EQ(count_files(), 1u);

  // The provider picker: the key is masked, the endpoint tested and saved.
  app.tmux.keys("C-u");
  s = app.tmux.wait_for("Configure API Provider");
  std::string backspaces;  // empty the endpoint field
  for (int i = 0; i < 80; ++i) backspaces += " BSpace";
  app.tmux.keys(backspaces);
  app.tmux.type(other.url("/v2"));
  app.tmux.keys("Tab");
  app.tmux.keys(backspaces);
  app.tmux.type("typed-secret-key");
  s = app.tmux.screen();
  EXPECT_EQ(s.find("typed-secret-key"), std::string::npos) << s;
  app.tmux.enter();
  s = app.tmux.wait_for("Provider connected!");
  nlohmann::json settings = app.settings();
  EXPECT_EQ(settings["provider_url"], other.url("/v2"));
  EXPECT_EQ(settings["provider_api_key"], "typed-secret-key");
  EXPECT_EQ(settings["model"], "remote-model");
  EXPECT_EQ(other.requests().at(0).header("authorization"), "Bearer typed-secret-key");

  app.tmux.keys("C-q");
  app.tmux.wait_for("EXIT=0");
}

TEST(AppDispatchInTmux, AFailedEndpointCheckKeepsWhatWasTypedAndTheFilePickerStartsOnTheFirstMatch) {
  FakeServer server;
  server.enqueue_for("/v1/models", two_models());
  FakeServer other;
  other.enqueue_for("/v2/models", status_reply(503, "{}"));
  DispatchRun app(server, "dispatch-failed-check");
  for (const char* f : {"alpha.txt", "beta.txt"}) std::ofstream(fs::path(app.work.path()) / f) << "x";
  fs::create_directory(fs::path(app.work.path()) / "sub");
  app.start();
  nlohmann::json before = app.settings();

  app.tmux.keys("C-u");
  app.tmux.wait_for("Configure API Provider");
  std::string backspaces;
  for (int i = 0; i < 80; ++i) backspaces += " BSpace";
  app.tmux.keys(backspaces);
  app.tmux.type(other.url("/v2"));
  app.tmux.keys("Tab");
  app.tmux.type("typed-key");
  app.tmux.enter();
  // The dialog comes back with the endpoint typed and the reason.
  std::string s = app.tmux.wait_for("Invalid endpoint (server error 503)");
  EXPECT_NE(s.find("Configure API Provider"), std::string::npos) << s;
  EXPECT_NE(s.find(other.url("/v2")), std::string::npos) << s;
  app.tmux.keys("Escape");
  app.tmux.wait_for("Configure API Provider", false);
  EXPECT_EQ(app.settings(), before);

  // The file picker: a filter that matches one file selects it, so Enter
  // picks it instead of going up a folder.
  app.tmux.type("@");
  app.tmux.wait_for("../");
  app.tmux.type("bet");
  app.tmux.enter();
  s = app.tmux.wait_for("beta.txt");
  EXPECT_EQ(s.find("../"), std::string::npos) << s;

  app.tmux.keys("C-q");
  app.tmux.wait_for("EXIT=0");
}

}  // namespace
}  // namespace zelkor::testing
