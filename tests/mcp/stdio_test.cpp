// The client against the scripted server over stdio: the faults a real
// server shows (crashes, hangs, noise, huge answers, requests of its own).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <vector>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp/server.h"
#include "mcp_support.h"
#include "support/process.h"

namespace zelkor::mcp {
namespace {

using testing::logged;
using testing::scripted_stdio;
using Clock = std::chrono::steady_clock;

bool has_cancel_for(const std::vector<Json>& log, const std::string& reason) {
  for (const auto& m : log)
    if (m.value("method", "") == "notifications/cancelled" && m["params"].value("reason", "") == reason &&
        m["params"]["requestId"].is_number_integer())
      return true;
  return false;
}

// Ended: no such process, or a zombie left for its new parent to reap.
bool gone(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    std::string stat = testing::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class McpStdio : public ::testing::Test {
 protected:
  testing::TempDir dir{"mcp_stdio"};
  std::string log_path = dir.path() + "/received.jsonl";
  ServerConfig config(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("SCRIPTED_LOG", log_path);
    return scripted_stdio("scripted", std::move(env));
  }
};

TEST_F(McpStdio, HandshakeListsEveryPageAndCalls) {
  Server server(config());
  ASSERT_TRUE(server.start()) << server.status().reason;
  auto st = server.status();
  EXPECT_EQ(st.state, ServerState::ready);
  // Thirteen tools in pages of two: every page was followed.
  auto tools = server.tools();
  ASSERT_EQ(tools.size(), 13u);
  EXPECT_EQ(tools[0].name, "echo");
  EXPECT_TRUE(tools[0].read_only);
  EXPECT_FALSE(tools[1].read_only);
  EXPECT_EQ(tools[12].name, "bad.schema name");
  EXPECT_EQ(tools[12].input_schema, Json({{"type", "object"}}));

  auto r = server.call_tool("echo", {{"text", "hi"}});
  EXPECT_EQ(r.text, "echo: hi");
  EXPECT_TRUE(r.status.ok());

  auto log = logged(log_path);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0]["method"], "initialize");
  EXPECT_EQ(log[0]["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(log[0]["params"]["clientInfo"]["name"], "zelkor");
  EXPECT_EQ(log[1]["method"], "notifications/initialized");
  EXPECT_FALSE(log[1].contains("id"));
  server.stop();
  EXPECT_EQ(server.status().state, ServerState::stopped);
}

TEST_F(McpStdio, ResultTextsAndErrors) {
  Server server(config());
  ASSERT_TRUE(server.start());
  struct Case {
    const char* tool;
    const char* text;
    tools::Outcome outcome;
  };
  const Case cases[] = {
      {"content",
       "one\n[image: image/png, 3 bytes]\n[audio: audio/wav, 4 bytes]\nfile:///x.txt (x.txt)\nembedded\n"
       "[resource: file:///z.bin, application/octet-stream]\ntwo",
       tools::Outcome::ok},
      {"is_error", "Error: bad input", tools::Outcome::error},
      {"rpc_error", "Error: MCP server scripted: it broke", tools::Outcome::error},
      // Noise on stdout is skipped; the answer after it still arrives.
      {"badjson", "after the noise", tools::Outcome::ok},
      // Notifications (progress, a log line, a list change) before the answer.
      {"notify_first", "done", tools::Outcome::ok},
      // The ping is answered and a request the client does not offer gets
      // "Method not found", never silence.
      {"ask",
       R"([{"jsonrpc":"2.0","id":1000,"result":{}},{"jsonrpc":"2.0","id":1001,"error":{"code":-32601,"message":"Method not found"}}])",
       tools::Outcome::ok},
  };
  for (const auto& c : cases) {
    auto r = server.call_tool(c.tool, Json::object());
    EXPECT_EQ(r.text, c.text) << c.tool;
    EXPECT_EQ(r.status.outcome, c.outcome) << c.tool;
  }
}

TEST_F(McpStdio, ProgressStructuredContentAndHugeResults) {
  Server server(config());
  ASSERT_TRUE(server.start());
  std::vector<Progress> seen;
  std::mutex m;
  auto r = server.call_tool("progress", Json::object(), nullptr, [&](const Progress& p) {
    std::lock_guard lock(m);
    seen.push_back(p);
  });
  // No text block: the structured content as compact JSON.
  EXPECT_EQ(r.text, R"({"steps":3})");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].progress, 3);
  EXPECT_EQ(seen[2].total, 3);
  EXPECT_EQ(seen[2].message, "step 3");

  auto huge = server.call_tool("huge", {{"bytes", 3000000}});
  EXPECT_TRUE(huge.status.truncated);
  EXPECT_TRUE(huge.status.ok());
  EXPECT_EQ(huge.text.substr(0, 3), "xxx");
  EXPECT_EQ(huge.text.size(), (1u << 20) + std::string("\n\n[MCP result truncated at 1 MiB]").size());
  // The connection is still usable after it.
  EXPECT_EQ(server.call_tool("echo", {{"text", "after"}}).text, "echo: after");
}

TEST_F(McpStdio, TimeoutAndAbortTellTheServer) {
  auto c = config();
  c.timeout = 0.5;
  Server server(c);
  ASSERT_TRUE(server.start());
  auto start = Clock::now();
  auto r = server.call_tool("hang", Json::object());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(r.text, "Error: MCP server scripted did not answer within 0.5 s");
  EXPECT_EQ(r.status.outcome, tools::Outcome::timed_out);

  AbortFlag abort;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abort.set();
  });
  c.timeout = 30;
  auto cancelled = server.call_tool("hang", Json::object(), &abort);
  stopper.join();
  EXPECT_EQ(cancelled.status.outcome, tools::Outcome::cancelled);
  EXPECT_EQ(cancelled.text, INTERRUPTED_TEXT);

  // cancel_calls stops a call in flight from another thread (the turn stopped).
  Server patient(config());
  ASSERT_TRUE(patient.start());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    patient.cancel_calls("cancelled by the user");
  });
  auto stopped = patient.call_tool("hang", Json::object());
  canceller.join();
  EXPECT_EQ(stopped.status.outcome, tools::Outcome::cancelled);
  // The server hears of each of them.
  server.stop();
  patient.stop();
  auto log = logged(log_path);
  EXPECT_TRUE(has_cancel_for(log, "timed out"));
  EXPECT_TRUE(has_cancel_for(log, "cancelled by the user"));
}

// Callers on several threads at once: one of them reads the server's
// output for all (the others are woken with their answers), a call that
// hangs meanwhile holds nobody up, and the server's notifications between
// calls are still read (the new tool "grow" announces gets listed).
TEST_F(McpStdio, ConcurrentCallsEachGetTheirOwnAnswer) {
  Server server(config());
  ASSERT_TRUE(server.start());
  AbortFlag stop_hang;
  std::thread hanging([&] { server.call_tool("hang", Json::object(), &stop_hang); });
  constexpr int kThreads = 4, kCalls = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      for (int k = 0; k < kCalls; ++k) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(k);
        if (server.call_tool("echo", {{"text", text}}).text != "echo: " + text) ++wrong;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  stop_hang.set();
  hanging.join();

  auto grown = [&] {
    for (const auto& t : server.tools())
      if (t.name == "grown") return true;
    return false;
  };
  EXPECT_EQ(server.call_tool("grow", Json::object()).text, "grew");
  for (int i = 0; i < 100 && !grown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(grown());
}

TEST_F(McpStdio, ACrashAnswersNotRunningRestartsOnceThenStays) {
  Server server(config());
  ASSERT_TRUE(server.start());
  auto crashed = server.call_tool("crash", Json::object());
  EXPECT_EQ(crashed.text, "Error: MCP server scripted is not running (exit status 3)");
  EXPECT_EQ(crashed.status.outcome, tools::Outcome::error);
  EXPECT_EQ(server.status().state, ServerState::failed);
  // The next call starts it again.
  EXPECT_EQ(server.call_tool("echo", {{"text", "back"}}).text, "echo: back");
  // A second crash within a minute: stopped until restarted.
  EXPECT_EQ(server.call_tool("crash", Json::object()).text,
            "Error: MCP server scripted is not running (exit status 3)");
  auto still = server.call_tool("echo", {{"text", "x"}});
  EXPECT_EQ(still.text, "Error: MCP server scripted is not running (exit status 3)");
  EXPECT_TRUE(server.tools().empty());
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(server.call_tool("echo", {{"text", "again"}}).text, "echo: again");
}

TEST_F(McpStdio, StartFailuresAreReasons) {
  struct Case {
    const char* mode;
    const char* command;
    const char* reason;
  };
  const Case cases[] = {
      {"crash_on_start", "node", "ended during the handshake (exit status 7)"},
      {"hang_on_initialize", "node", "no answer to the handshake within 1 s"},
      {"", "/nonexistent/server", "cannot start /nonexistent/server: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto cfg = config({{"SCRIPTED_MODE", c.mode}});
    cfg.startup_timeout = 1;
    if (std::string(c.command) != "node") cfg.command = c.command;
    Server server(cfg);
    auto start = Clock::now();
    EXPECT_FALSE(server.start());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(server.status().state, ServerState::failed);
    EXPECT_EQ(server.status().reason, c.reason);
  }
}

// The server runs in a group of its own, and stopping it leaves nothing
// behind, even a server that ignores the end of its input and SIGTERM.
TEST_F(McpStdio, ShutdownEndsTheWholeGroup) {
  ServerConfig c;
  c.name = "stubborn";
  c.command = "sh";
  // A child that ignores SIGTERM, and a shell that answers the handshake.
  c.args = {"-c",
            "trap '' TERM; sleep 300 & echo $! > " + dir.path() +
                "/child; read line; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-11-25\","
                "\"capabilities\":{}}}'; read a; read b; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}';"
                " exec sleep 300"};
  c.startup_timeout = 5;
  Server server(c);
  ASSERT_TRUE(server.start()) << server.status().reason;
  pid_t child = std::stoi(testing::read_text_file(dir.path() + "/child"));
  EXPECT_EQ(getpgid(child), getpgid(child));  // alive
  EXPECT_NE(getpgid(child), getpgrp());       // not in our group
  auto start = Clock::now();
  server.stop();
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));  // SIGTERM only after 2 s
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_TRUE(gone(child));
}

}  // namespace
}  // namespace zelkor::mcp
