// MCP tools in `zelkor run`: the real binary with the scripted chat endpoint
// asking for a tool of the scripted MCP server, and the servers' lives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"

using namespace zelkor::testing;
using Json = nlohmann::json;

namespace {

std::string mcp_dir() { return std::string(ZELKOR_TEST_SOURCE_DIR) + "/mcp"; }

struct RunMcp : ::testing::Test {
  TempDir scratch{"run-mcp"};
  FakeServer server;
  OneShot zelkor{server};

  // config.json with these MCP servers beside the scripted endpoint.
  void configure(const Json& servers) {
    auto path = std::filesystem::path(zelkor.data_dir()) / "config.json";
    Json config = Json::parse(read_text_file(path.string()));
    config["mcp_servers"] = servers;
    std::ofstream(path) << config.dump();
  }
};

TEST_F(RunMcp, TheModelCallsAnMcpToolAndTheServersEndWithTheRun) {
  // A copy of the scripted server in this test's own folder, so the
  // processes left behind (none) can be counted, whatever else runs.
  std::string script = scratch.path() + "/run_mcp_server.js";
  std::filesystem::copy_file(mcp_dir() + "/scripted_server.js", script);
  configure({{"scripted", {{"command", "node"}, {"args", {script}}}},
             {"gone", {{"command", "/nonexistent/mcp-server"}}},
             {"bad name", {{"command", "node"}}},
             {"off", {{"command", "node"}, {"disabled", true}}}});
  server.enqueue_for("/v1/chat/completions",
                     sse_reply({tool_call_chunk(0, "call_1", "mcp__scripted__echo", R"({"text":"from the model"})"),
                                finish_chunk("tool_calls")}));
  server.enqueue_for("/v1/chat/completions", answer({"done"}));
  ProcessResult r = zelkor.run({"use the tool"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  EXPECT_NE(r.err.find("zelkor: MCP server \"bad name\" skipped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("zelkor: MCP server gone is not ready (cannot start /nonexistent/mcp-server: No such file or "
                       "directory); its tools are left out of this run"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("off"), std::string::npos) << r.err;

  auto bodies = chat_bodies(server);
  ASSERT_EQ(bodies.size(), 2u);
  // Offered after the built-in tools, with the server's description and schema.
  const Json& tools = bodies[0]["tools"];
  const Json* echo = nullptr;
  for (const auto& t : tools)
    if (t["function"]["name"] == "mcp__scripted__echo") echo = &t;
  ASSERT_TRUE(echo) << tools.dump();
  EXPECT_EQ((*echo)["function"]["description"], "scripted echo");
  EXPECT_EQ((*echo)["function"]["parameters"]["properties"]["text"]["type"], "string");
  EXPECT_EQ(tools[0]["function"]["name"], "bash");
  // The tool's answer went back to the model.
  const Json& last = bodies[1]["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["content"], "echo: from the model");
  EXPECT_EQ(processes_with(script), 0);
}

// A server that announces a new tool during the run has it offered in the
// next round.
TEST_F(RunMcp, ANewToolJoinsTheNextRound) {
  configure({{"scripted", {{"command", "node"}, {"args", {mcp_dir() + "/scripted_server.js"}}}}});
  server.enqueue_for("/v1/chat/completions",
                     sse_reply({tool_call_chunk(0, "call_1", "mcp__scripted__grow", "{}"), finish_chunk("tool_calls")}));
  server.enqueue_for("/v1/chat/completions", answer({"done"}));
  ProcessResult r = zelkor.run({"grow"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto bodies = chat_bodies(server);
  ASSERT_EQ(bodies.size(), 2u);
  auto has_grown = [](const Json& body) {
    for (const auto& t : body["tools"])
      if (t["function"]["name"] == "mcp__scripted__grown") return true;
    return false;
  };
  EXPECT_FALSE(has_grown(bodies[0]));
  EXPECT_TRUE(has_grown(bodies[1]));
  EXPECT_EQ(bodies[1]["messages"].back()["content"], "grew");
}

// Plan and chat offer only the tools a server marks read-only; build all.
TEST_F(RunMcp, ReadOnlyModesOfferOnlyReadOnlyTools) {
  configure({{"scripted", {{"command", "node"}, {"args", {mcp_dir() + "/scripted_server.js"}}}}});
  auto offered = [&](const std::string& mode) {
    server.forget_requests();
    server.enqueue_for("/v1/chat/completions", answer({"ok"}));
    ProcessResult r = zelkor.run({"--mode", mode, "hello"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> names;
    auto bodies = chat_bodies(server);
    for (const auto& t : bodies.at(0)["tools"]) {
      std::string name = t["function"]["name"];
      if (name.starts_with("mcp__")) names.push_back(name);
    }
    return names;
  };
  EXPECT_EQ(offered("plan"), std::vector<std::string>{"mcp__scripted__echo"});
  EXPECT_EQ(offered("chat"), std::vector<std::string>{"mcp__scripted__echo"});
  EXPECT_EQ(offered("build").size(), 13u);
}

// The servers' stderr goes to the debug log, never to the terminal; their
// secrets (environment and header values) go nowhere.
TEST_F(RunMcp, StderrGoesToTheLogAndSecretsNowhere) {
  configure({{"scripted",
              {{"command", "node"},
               {"args", {mcp_dir() + "/scripted_server.js"}},
               {"env", {{"SCRIPTED_SECRET", "env-s3cr3t"}}}}},
             {"remote",
              {{"url", "http://127.0.0.1:9/mcp"},
               {"headers", {{"Authorization", "Bearer header-s3cr3t"}}},
               {"startup_timeout", 2}}}});
  server.enqueue_for("/v1/chat/completions", answer({"ok"}));
  ProcessResult r = zelkor.run({"hello"}, {{"ZELKOR_LOG", "1"}, {"ZELKOR_LOG_DIR", scratch.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string log = read_text_file(scratch.path() + "/zelkor.log");
  EXPECT_NE(log.find("[mcp scripted stderr] scripted server on stdio"), std::string::npos) << log;
  EXPECT_NE(r.err.find("MCP server remote is not ready"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("scripted server on stdio"), std::string::npos) << r.err;
  for (const char* secret : {"env-s3cr3t", "header-s3cr3t"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RunMcp, WithoutMcpServersTheRequestIsAsBefore) {
  server.enqueue_for("/v1/chat/completions", answer({"ok"}));
  ProcessResult plain = zelkor.run({"hello"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  auto before = chat_bodies(server).at(0)["tools"];
  server.forget_requests();
  configure(Json::object());
  server.enqueue_for("/v1/chat/completions", answer({"ok"}));
  ProcessResult empty = zelkor.run({"hello"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(chat_bodies(server).at(0)["tools"], before);
}

}  // namespace
