// The client against the reference servers from npm: the "everything"
// server over stdio and over streamable HTTP, and the filesystem server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "mcp/manager.h"
#include "mcp/server.h"
#include "mcp_support.h"
#include "support/process.h"

namespace zelkor::mcp {
namespace {

// Runs the installed program with the "stdio" argument; the 20 s startup limit is twice the
// parser's default of 10.
ServerConfig everything_stdio() {
  ServerConfig c;
  c.name = "everything";
  c.command = testing::reference_bin("mcp-server-everything");
  c.args = {"stdio"};
  c.startup_timeout = 20;
  return c;
}

// Returns a pointer into the given vector, or null if no tool has that name. The vector must
// outlive the pointer, so callers that read the tool keep the list in a local.
const ToolInfo* find(const std::vector<ToolInfo>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

TEST(McpReference, EverythingOverStdio) {
  Server server(everything_stdio());
  ASSERT_TRUE(server.start()) << server.status().reason;
  auto tools = server.tools();
  const ToolInfo* echo = find(tools, "echo");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->read_only);
  EXPECT_EQ(echo->input_schema["type"], "object");
  EXPECT_TRUE(echo->input_schema["properties"].contains("message"));

  EXPECT_EQ(server.call_tool("echo", {{"message", "hello"}}).text, "Echo: hello");
  // Only the sum, 2 + 3 = 5, is looked for, so the server's wording around it may vary.
  auto sum = server.call_tool("get-sum", {{"a", 2}, {"b", 3}});
  EXPECT_NE(sum.text.find("5"), std::string::npos) << sum.text;
  auto image = server.call_tool("get-tiny-image", Json::object());
  // Image data isn't passed on as text: a placeholder gives the type and size. The check is split
  // in two to leave the byte count open.
  EXPECT_NE(image.text.find("[image: image/png, "), std::string::npos) << image.text;
  EXPECT_NE(image.text.find(" bytes]"), std::string::npos) << image.text;
  // A tool given arguments it does not take answers with an error.
  auto bad = server.call_tool("get-sum", {{"a", "not a number"}});
  EXPECT_EQ(bad.status.outcome, tools::Outcome::error) << bad.text;
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(bad.text.rfind("Error: ", 0), 0u) << bad.text;

  std::vector<Progress> seen;
  std::mutex m;
  auto longer = server.call_tool("trigger-long-running-operation", {{"duration", 1}, {"steps", 3}}, nullptr,
                                 [&](const Progress& p) {
                                   // The callback and the checks below take the same lock, so the
                                   // list stays consistent even if progress is delivered on
                                   // another thread.
                                   std::lock_guard lock(m);
                                   seen.push_back(p);
                                 });
  EXPECT_TRUE(longer.status.ok()) << longer.text;
  std::lock_guard lock(m);
  ASSERT_FALSE(seen.empty());
  // The total reported is the number of steps asked for.
  EXPECT_EQ(seen.back().total, 3);
}

TEST(McpReference, EverythingOverStreamableHttp) {
  testing::TempDir dir("mcp_everything_http");
  // The same port goes to the server through PORT and into the client's URL; the two must agree.
  int port = testing::free_loopback_port();
  int out_fd, err_fd;
  pid_t pid = testing::start_process({testing::reference_bin("mcp-server-everything"), "streamableHttp"},
                                     {{"PORT", std::to_string(port)}}, &out_fd, &err_fd);
  ServerConfig c;
  c.name = "everything-http";
  c.transport = TransportKind::http;
  c.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  c.startup_timeout = 5;
  Server server(c);
  bool started = false;
  // The process needs time before it listens, so a failed start() is repeated on the same Server:
  // up to 40 attempts, with pauses adding up to 10 s at most.
  for (int i = 0; i < 40 && !started; ++i) {
    started = server.start();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(started) << server.status().reason;
  // Only whether the pointer is null matters here, so none is kept into the list.
  EXPECT_TRUE(find(server.tools(), "echo"));
  EXPECT_EQ(server.call_tool("echo", {{"message", "over http"}}).text, "Echo: over http");
  std::vector<Progress> seen;
  auto longer = server.call_tool("trigger-long-running-operation", {{"duration", 1}, {"steps", 2}}, nullptr,
                                 [&](const Progress& p) { seen.push_back(p); });
  EXPECT_TRUE(longer.status.ok()) << longer.text;
  EXPECT_FALSE(seen.empty());
  // The client stops first, while the server process can still answer it; only then is the process
  // ended and reaped.
  server.stop();
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  close(out_fd);
  close(err_fd);
}

TEST(McpReference, FilesystemServerReadsAllowedFilesOnly) {
  testing::TempDir dir("mcp_fs");
  {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the server reads it.
    std::ofstream(dir.path() + "/note.txt") << "the note";
  }
  ServerConfig c;
  c.name = "fs";
  c.command = testing::reference_bin("mcp-server-filesystem");
  // The temporary directory is the only one the server is given, which puts /etc/hostname below
  // out of its reach.
  c.args = {dir.path()};
  c.startup_timeout = 20;
  Manager manager({c});
  manager.start_all();
  // wait_started returns the servers that did not become ready, so an empty list means "fs" can be
  // called.
  EXPECT_TRUE(manager.wait_started().empty());
  auto server = manager.server("fs");
  ASSERT_TRUE(server);
  auto read = server->call_tool("read_text_file", {{"path", dir.path() + "/note.txt"}});
  EXPECT_EQ(read.text, "the note");
  auto outside = server->call_tool("read_text_file", {{"path", "/etc/hostname"}});
  EXPECT_EQ(outside.status.outcome, tools::Outcome::error) << outside.text;
  // Its read-only tools are the ones the read-only modes may call.
  auto read_only = manager.tool_names(true);
  EXPECT_NE(std::find(read_only.begin(), read_only.end(), "mcp__fs__read_text_file"), read_only.end());
  EXPECT_EQ(std::find(read_only.begin(), read_only.end(), "mcp__fs__write_file"), read_only.end());
  // The unfiltered list does hold write_file, which proves that the filter, not a missing tool,
  // kept it out above.
  auto all = manager.tool_names(false);
  EXPECT_NE(std::find(all.begin(), all.end(), "mcp__fs__write_file"), all.end());
}

}  // namespace
}  // namespace zelkor::mcp
