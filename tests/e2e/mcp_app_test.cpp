// MCP tools in the full-screen application: the real binary in tmux against
// the scripted chat endpoint and the scripted MCP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string mcp_dir() { return std::string(ZELKOR_TEST_SOURCE_DIR) + "/mcp"; }

// Waits (up to 10 s) until no process names `needle`; how many are left.
int processes_left(const std::string& needle) {
  for (int i = 0; i < 100; ++i) {
    if (processes_with(needle) == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return processes_with(needle);
}

// The names of the MCP tools a request offered.
std::vector<std::string> mcp_tools_of(const Json& body) {
  std::vector<std::string> names;
  if (!body.contains("tools")) return names;
  for (const auto& t : body["tools"]) {
    std::string name = t["function"]["name"];
    if (name.starts_with("mcp__")) names.push_back(name);
  }
  return names;
}

// The requests of the conversation (a title request offers no tools).
std::vector<Json> turn_bodies(const FakeServer& server) {
  std::vector<Json> out;
  for (auto& b : chat_bodies(server))
    if (b.contains("tools") && !b["tools"].empty()) out.push_back(std::move(b));
  return out;
}

// The application in tmux with the scripted MCP server (a copy in this
// test's own folder, so that its processes can be counted), a server that
// cannot start and a disabled one.
struct McpApp : ::testing::Test {
  TempDir scratch{"mcp-app"};
  FakeServer server;
  OneShot data{server, "test-model", "mcp-app"};
  Tmux tmux{120, 40,
            "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.data_dir() +
                " ZELKOR_CATALOG_URL=" + server.url("/catalog") + " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt"};
  std::string script = scratch.path() + "/app_mcp_server.js";
  std::string log = scratch.path() + "/mcp.log";

  void SetUp() override {
    fs::copy_file(mcp_dir() + "/scripted_server.js", script);
    auto path = fs::path(data.data_dir()) / "config.json";
    Json config = Json::parse(read_text_file(path.string()));
    config["mcp_servers"] = {
        {"scripted",
         {{"command", "node"},
          {"args", {script}},
          {"env", {{"SCRIPTED_LOG", log}, {"SCRIPTED_PROGRESS_MS", "1500"}}}}},
        {"gone", {{"command", "/nonexistent/mcp-server"}}},
        {"off", {{"command", "node"}, {"disabled", true}}}};
    std::ofstream(path) << config.dump();
    server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
    // Title requests, whenever they come.
    server.set_default(answer({"Mcp Session"}));
    tmux.type(shell_quote(zelkor_binary()) + "; echo EXIT=$?");
    tmux.enter();
    tmux.wait_for("test-model");
  }

  void say(const std::string& text) {
    tmux.type(text);
    tmux.enter();
  }
  // "/mcp" until the scripted server is listed as ready.
  void wait_ready() {
    for (int i = 0; i < 20; ++i) {
      say("/mcp");
      if (tmux.appears("scripted (stdio): ready, 13 tools", 1)) return;
    }
    ADD_FAILURE() << "the scripted server never became ready:\n" << tmux.screen();
  }
  // Waits for the title request the first turn ends with: a reply queued
  // before it arrives would go to it, not to the next turn.
  void wait_for_title_request() {
    for (int i = 0; i < 100; ++i) {
      for (const Json& b : chat_bodies(server))
        if (!b.contains("tools") || b["tools"].empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no title request";
  }
  // Whether the scripted server received a message with `method`.
  bool received(const std::string& method, double seconds = 5) {
    for (int i = 0; i < seconds * 20; ++i) {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line))
        if (line.find("\"method\":\"" + method + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(McpApp, ACallShowsAsServerAndToolAndMcpListsRestartsAndPlanOffersOnlyReadOnlyTools) {
  wait_ready();
  std::string s = tmux.screen(false, true);
  EXPECT_NE(s.find("gone (stdio): failed: cannot start /nonexistent/mcp-server: No such file or directory"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("off (stdio): disabled"), std::string::npos) << s;

  // A call of an MCP tool: "{server} · {tool}", its arguments, its result.
  server.enqueue_for("/v1/chat/completions",
                     sse_reply({tool_call_chunk(0, "call_1", "mcp__scripted__echo", R"({"text":"from the model"})"),
                                finish_chunk("tool_calls")}));
  server.enqueue_for("/v1/chat/completions", answer({"done-answer"}));
  say("use the tool");
  s = tmux.wait_for("done-answer", true, 15);
  EXPECT_NE(s.find("scripted \u00b7 echo"), std::string::npos) << s;
  EXPECT_NE(s.find(R"({"text":"from the model"})"), std::string::npos) << s;
  EXPECT_NE(s.find("echo: from the model"), std::string::npos) << s;
  auto bodies = turn_bodies(server);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(mcp_tools_of(bodies[0]).size(), 13u);
  EXPECT_EQ(bodies[0]["tools"][0]["function"]["name"], "bash");
  EXPECT_EQ(bodies[1]["messages"].back()["content"], "echo: from the model");
  wait_for_title_request();

  // A server's tools, and a restart.
  say("/mcp scripted");
  EXPECT_TRUE(tmux.appears("echo (read-only) - scripted echo", 5)) << tmux.screen();
  say("/mcp restart scripted");
  EXPECT_TRUE(tmux.appears("MCP server scripted: ready, 13 tools", 15)) << tmux.screen();
  say("/mcp restart nope");
  EXPECT_TRUE(tmux.appears("Unknown MCP server: nope", 5)) << tmux.screen();

  // Plan mode: only the tools the server marks read-only; a call of another
  // is refused as for built-in tools.
  server.forget_requests();
  tmux.keys("C-b");
  tmux.wait_for("plan");
  server.enqueue_for("/v1/chat/completions",
                     sse_reply({tool_call_chunk(0, "call_2", "mcp__scripted__grow", "{}"), finish_chunk("tool_calls")}));
  server.enqueue_for("/v1/chat/completions", answer({"plan-answer"}));
  say("plan something");
  tmux.wait_for("plan-answer", true, 15);
  bodies = turn_bodies(server);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(mcp_tools_of(bodies[0]), std::vector<std::string>{"mcp__scripted__echo"});
  std::string refusal = bodies[1]["messages"].back()["content"];
  EXPECT_NE(refusal.find("Error: Tool 'mcp__scripted__grow' is not allowed in 'plan' mode."), std::string::npos)
      << refusal;

  tmux.keys("C-q");
  tmux.wait_for("EXIT=0", true, 15);
  EXPECT_EQ(processes_left(script), 0);
}

TEST_F(McpApp, ProgressShowsOnTheCallsLineAndEscapeCancelsAHangingCall) {
  wait_ready();
  // Progress while the call runs, then its result.
  server.enqueue_for("/v1/chat/completions",
                     sse_reply({tool_call_chunk(0, "call_1", "mcp__scripted__progress", "{}"), finish_chunk("tool_calls")}));
  server.enqueue_for("/v1/chat/completions", answer({"progress-answer"}));
  say("show progress");
  tmux.wait_for("1/3 step 1", true, 10);
  tmux.wait_for("2/3 step 2", true, 5);
  std::string s = tmux.wait_for("progress-answer", true, 10);
  EXPECT_NE(s.find(R"({"steps":3})"), std::string::npos) << s;
  EXPECT_EQ(s.find("2/3 step 2"), std::string::npos) << s;
  wait_for_title_request();

  // Escape during a call that never answers: the server is told, the turn ends.
  server.enqueue_for("/v1/chat/completions",
                     sse_reply({tool_call_chunk(0, "call_2", "mcp__scripted__hang", "{}"), finish_chunk("tool_calls")}));
  say("hang");
  tmux.wait_for("scripted \u00b7 hang", true, 10);
  EXPECT_TRUE(received("tools/call"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tmux.keys("Escape");
  EXPECT_TRUE(received("notifications/cancelled"));
  EXPECT_TRUE(tmux.appears("interrupted by user", 10)) << tmux.screen();
  tmux.wait_for("Type your message...", true, 10);

  // SIGTERM: the application ends, and its server with it.
  std::string shell_pid = tmux.display("#{pane_pid}");
  std::string pid = shell_output("pgrep -P " + shell_pid);
  ASSERT_FALSE(pid.empty());
  shell_output("kill -TERM " + pid);
  tmux.wait_for("EXIT=0", true, 15);
  EXPECT_EQ(processes_left(script), 0);
}

// A server slow to list its tools again after announcing a new one: the
// next round waits for the listing (it offers the new tool) while keys are
// still answered and frames drawn.
TEST(McpAppSlowListing, KeysAreAnsweredWhileTheNextRoundWaitsForTheListing) {
  TempDir scratch{"mcp-slow-list"};
  FakeServer server;
  OneShot data{server, "test-model", "mcp-slow-list"};
  auto path = fs::path(data.data_dir()) / "config.json";
  Json config = Json::parse(read_text_file(path.string()));
  // Seven pages after the change, each a quarter of a second late.
  config["mcp_servers"] = {{"scripted",
                            {{"command", "node"},
                             {"args", {mcp_dir() + "/scripted_server.js"}},
                             {"env", {{"SCRIPTED_RELIST_MS", "250"}}}}}};
  std::ofstream(path) << config.dump();
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  server.set_default(answer({"Slow Listing"}));
  Tmux tmux{120, 40,
            "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.data_dir() +
                " ZELKOR_CATALOG_URL=" + server.url("/catalog") + " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt"};
  tmux.type(shell_quote(zelkor_binary()) + "; echo EXIT=$?");
  tmux.enter();
  tmux.wait_for("test-model");
  bool ready = false;
  for (int i = 0; i < 20 && !ready; ++i) {
    tmux.type("/mcp");
    tmux.enter();
    ready = tmux.appears("scripted (stdio): ready, 13 tools", 1);
  }
  ASSERT_TRUE(ready) << tmux.screen();

  server.enqueue_for("/v1/chat/completions",
                     sse_reply({tool_call_chunk(0, "call_1", "mcp__scripted__grow", "{}"), finish_chunk("tool_calls")}));
  server.enqueue_for("/v1/chat/completions", answer({"grown-answer"}));
  tmux.type("grow a tool");
  tmux.enter();
  tmux.wait_for("grew", true, 10);
  // The listing takes about 1.75 s from here; the loop is free meanwhile.
  auto t0 = std::chrono::steady_clock::now();
  tmux.type("typed-meanwhile");
  EXPECT_TRUE(tmux.appears("typed-meanwhile", 5)) << tmux.screen();
  auto shown = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(turn_bodies(server).size(), 1u) << "the next round did not wait for the listing";
  EXPECT_LT(shown, std::chrono::milliseconds(1200));

  tmux.wait_for("grown-answer", true, 15);
  auto bodies = turn_bodies(server);
  ASSERT_EQ(bodies.size(), 2u);
  auto offered = mcp_tools_of(bodies[1]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "mcp__scripted__grown"), offered.end());
  EXPECT_EQ(mcp_tools_of(bodies[0]).size(), 13u);
  tmux.keys("C-q");
  tmux.wait_for("EXIT=0", true, 15);
}

// Quitting while the servers still start never waits for them: one that
// never answers its handshake (a startup_timeout of a minute) and two that
// are still starting are ended with the application, whichever way it is
// ended (SIGTERM twice: the second one while the first is being handled).
TEST(McpAppQuitWhileStarting, QuitAndSigtermEndTheApplicationAndItsServersAtOnce) {
  struct Way {
    const char* name;
    std::vector<std::string> signals;  // empty: Ctrl+Q
  };
  const Way ways[] = {{"ctrl+q", {}}, {"SIGTERM", {"TERM"}}, {"SIGTERM twice", {"TERM", "TERM"}}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir scratch{"mcp-quit"};
    FakeServer server;
    OneShot data{server, "test-model", "mcp-quit"};
    std::string script = scratch.path() + "/quit_mcp_server.js";
    fs::copy_file(mcp_dir() + "/scripted_server.js", script);
    auto path = fs::path(data.data_dir()) / "config.json";
    Json config = Json::parse(read_text_file(path.string()));
    config["mcp_servers"] = {
        {"mute", {{"command", "node"}, {"args", {script}}, {"env", {{"SCRIPTED_MODE", "hang_on_initialize"}}},
                  {"startup_timeout", 60}}},
        {"one", {{"command", "node"}, {"args", {script}}}},
        {"two", {{"command", "node"}, {"args", {script}}}}};
    std::ofstream(path) << config.dump();
    server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
    Tmux tmux{100, 30,
              "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.data_dir() +
                  " ZELKOR_CATALOG_URL=" + server.url("/catalog") +
                  " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt"};
    // The status as 1000 + it: "END 1" is on the screen only once it ran.
    tmux.type(shell_quote(zelkor_binary()) + "; echo \"END $((1000 + $?))\"");
    tmux.enter();
    tmux.wait_for("Type your message...");
    // Their processes are up: the silent one is in its handshake.
    for (int i = 0; i < 100 && processes_with(script) < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(processes_with(script), 3);
    auto t0 = std::chrono::steady_clock::now();
    if (way.signals.empty()) {
      tmux.keys("C-q");
    } else {
      std::string pid = shell_output("pgrep -P " + tmux.display("#{pane_pid}"));
      ASSERT_FALSE(pid.empty());
      for (const auto& sig : way.signals) shell_output("kill -" + sig + " " + pid);
    }
    std::string s = tmux.wait_for("END 1", true, 20);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The silent server is not waited for: its handshake's minute, or the
    // shutdown sequence's 2 s for a server that ignores its closed input.
    EXPECT_LT(seconds, 10) << s;
    // A second signal while the first is handled ends it with 128 + 15,
    // unless the first was done before it came.
    if (way.signals.size() < 2)
      EXPECT_NE(s.find("END 1000"), std::string::npos) << s;
    else
      EXPECT_TRUE(s.find("END 1000") != std::string::npos || s.find("END 1143") != std::string::npos) << s;
    EXPECT_EQ(processes_left(script), 0);
  }
}

// Without servers configured, /mcp says so.
TEST(McpAppUnconfigured, McpSaysNoServersAreConfigured) {
  FakeServer server;
  OneShot data{server, "test-model", "mcp-none"};
  Tmux tmux{100, 30,
            "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.data_dir() +
                " ZELKOR_CATALOG_URL=" + server.url("/catalog") + " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt"};
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  tmux.type(shell_quote(zelkor_binary()) + "; echo EXIT=$?");
  tmux.enter();
  tmux.wait_for("test-model");
  tmux.type("/mcp");
  tmux.enter();
  EXPECT_TRUE(tmux.appears("No MCP servers are configured (\"mcp_servers\" in config.json).", 5)) << tmux.screen();
  tmux.keys("C-q");
  tmux.wait_for("EXIT=0");
}

}  // namespace
}  // namespace zelkor::testing
