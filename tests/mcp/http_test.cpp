// The streamable HTTP transport against the scripted server's HTTP mode:
// the session id and version headers, answers as event streams, a session
// the server forgot, a broken stream resumed, the session ended at shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp/server.h"
#include "mcp_support.h"
#include "support/process.h"

namespace zelkor::mcp {
namespace {

using testing::logged;

// The scripted server in HTTP mode, ended with the fixture.
class McpHttp : public ::testing::Test {
 protected:
  // Must stay declared before log_path, whose initializer calls dir.path(): members are
  // initialized in declaration order.
  testing::TempDir dir{"mcp_http"};
  std::string log_path = dir.path() + "/received.jsonl";

  // Starts the server in the given mode and returns its URL. The port isn't known beforehand; the
  // server writes it to a file that is polled here.
  std::string serve(const std::string& mode) {
    std::string port_file = dir.path() + "/port";
    pid_ = testing::start_process({"/usr/bin/env", "node", testing::mcp_dir() + "/scripted_server.js", "http"},
                                  {{"SCRIPTED_LOG", log_path}, {"SCRIPTED_PORT_FILE", port_file}, {"SCRIPTED_MODE", mode}},
                                  &out_fd_, &err_fd_);
    // Empty text means the port isn't there yet. 200 tries with 25 ms pauses wait about 5 s in
    // all.
    for (int i = 0; i < 200; ++i) {
      std::string port = testing::read_text_file(port_file);
      if (!port.empty()) return "http://127.0.0.1:" + port + "/mcp";
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A fatal ASSERT can't be used in a function that returns a value, so the failure is recorded
    // and the caller gets an empty URL.
    ADD_FAILURE() << "the scripted HTTP server did not start";
    return {};
  }

  ServerConfig client(const std::string& url) {
    ServerConfig c;
    c.name = "web";
    c.transport = TransportKind::http;
    c.url = url;
    c.headers = {{"X-Token", "t0ken"}};
    c.startup_timeout = 10;
    return c;
  }

  // Runs after the test body, so a Server local to the test is already destroyed while the process
  // still runs. waitpid reaps the process before its pipes are closed.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      close(out_fd_);
      close(err_fd_);
    }
  }

  // Stays -1 in a test that never calls serve(), and TearDown then has nothing to end.
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
};

TEST_F(McpHttp, SessionHeadersStreamsAndDelete) {
  Server server(client(serve("")));
  ASSERT_TRUE(server.start()) << server.status().reason;
  EXPECT_EQ(server.tools().size(), 13u);
  EXPECT_EQ(server.call_tool("echo", {{"text", "over http"}}).text, "echo: over http");
  // Server-to-client requests arrive in the answer's stream and are answered by POST.
  EXPECT_EQ(
      server.call_tool("ask", Json::object()).text,
      R"([{"jsonrpc":"2.0","id":1000,"result":{}},{"jsonrpc":"2.0","id":1001,"error":{"code":-32601,"message":"Method not found"}}])");
  // Stopping comes before the log is read, since the DELETE checked below is sent at shutdown.
  server.stop();

  auto log = logged(log_path);
  std::string session;
  bool deleted = false;
  for (size_t i = 0; i < log.size(); ++i) {
    // The log mixes records of HTTP requests, which have an "http" key, with the messages
    // themselves; only the former are examined.
    if (!log[i].contains("http")) continue;
    // The request after the record says what the request was.
    Json next = i + 1 < log.size() ? log[i + 1] : Json();
    std::string method = next.is_object() ? next.value("method", "") : "";
    // The handshake request goes out before any session or version is agreed, so both must be
    // null.
    if (method == "initialize") {
      EXPECT_TRUE(log[i]["session"].is_null());
      EXPECT_TRUE(log[i]["version"].is_null());
    } else if (log[i]["http"] == "POST") {
      ASSERT_TRUE(log[i]["session"].is_string());
      // The first POST after the handshake sets the id that later POSTs and the DELETE must
      // repeat.
      if (session.empty()) session = log[i]["session"];
      EXPECT_EQ(log[i]["session"], session);
      // The server answered 2025-06-18: that is the version sent from then on.
      EXPECT_EQ(log[i]["version"], "2025-06-18");
    }
    if (log[i]["http"] == "DELETE") {
      deleted = true;
      EXPECT_EQ(log[i]["session"], session);
    }
  }
  // Guards against a loop that matched no records and so checked nothing.
  EXPECT_FALSE(session.empty());
  EXPECT_TRUE(deleted);
}

TEST_F(McpHttp, AForgottenSessionIsStartedAgainOnce) {
  Server server(client(serve("expire_once")));
  ASSERT_TRUE(server.start()) << server.status().reason;
  auto r = server.call_tool("echo", {{"text", "again"}});
  EXPECT_EQ(r.text, "echo: again");
  int handshakes = 0;
  for (const auto& m : logged(log_path))
    if (m.value("method", "") == "initialize") ++handshakes;
  // One handshake from start() and one after the session was lost; the caller sees only the normal
  // answer.
  EXPECT_EQ(handshakes, 2);
}

TEST_F(McpHttp, ABrokenStreamIsResumedWithTheLastEventId) {
  Server server(client(serve("break_stream")));
  ASSERT_TRUE(server.start()) << server.status().reason;
  std::vector<Progress> seen;
  auto r = server.call_tool("notify_first", Json::object(), nullptr, [&](const Progress& p) { seen.push_back(p); });
  EXPECT_EQ(r.text, "done");
  // The progress notification reaches the callback exactly once, although the stream broke and was
  // resumed.
  EXPECT_EQ(seen.size(), 1u);
  bool resumed = false;
  for (const auto& m : logged(log_path))
    if (m.value("http", "") == "GET" && m["lastEventId"].is_string()) resumed = true;
  EXPECT_TRUE(resumed);
}

TEST_F(McpHttp, AnUnreachableServerFailsItsStart) {
  // No server is started for this address, so start() has to return false and leave its reason in
  // status().
  auto c = client("http://127.0.0.1:9/mcp");
  c.startup_timeout = 3;
  Server server(c);
  EXPECT_FALSE(server.start());
  EXPECT_NE(server.status().reason.find("the handshake failed"), std::string::npos) << server.status().reason;
}

}  // namespace
}  // namespace zelkor::mcp
