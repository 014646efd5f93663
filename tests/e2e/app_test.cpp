// The full-screen application as a user meets it: the real binary in tmux
// against the scripted chat endpoint.
#include <gtest/gtest.h>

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

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
    stored = nlohmann::json::parse(read_text(file));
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
  server.enqueue_for("/v1/chat/completions", answer({"hello back"}));
  server.set_default(answer({"A Title"}));
  AppRun app(server, "app-sigterm");

  // Nothing said: no session file, no banner.
  app.start();
  app.tmux.wait_for("test-model");
  app.tmux.keys("C-q");
  std::string s = app.tmux.wait_for("EXIT=0");
  EXPECT_EQ(s.find("Resume it with"), std::string::npos) << s;

  app.tmux.keys("C-l");
  server.enqueue_for("/v1/models", models_reply());
  app.start();
  app.tmux.wait_for("test-model");
  app.tmux.type("hello");
  app.tmux.enter();
  app.tmux.wait_for("hello back", true, 10);
  fs::path file;
  for (int i = 0; i < 100 && file.empty(); ++i) {
    file = only_session(app.data.data_dir());
    if (file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(file.empty());
  // The application is the pane shell's child.
  std::string shell_pid = app.tmux.display("#{pane_pid}");
  std::string pid = shell_output("pgrep -P " + shell_pid);
  ASSERT_FALSE(pid.empty());
  shell_output("kill -TERM " + pid);
  s = app.tmux.wait_for("EXIT=0");
  EXPECT_NE(s.find("Resume it with: zelkor -s " + file.stem().string()), std::string::npos) << s;
}

}  // namespace
}  // namespace zelkor::testing
