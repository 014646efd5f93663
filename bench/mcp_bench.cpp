// A tools/call round trip over stdio through the MCP client, against the
// same scripted server driven by a minimal client (a request line written
// to its pipe, lines read until the answer) in the same run; and the memory
// one connected server costs this process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mcp/server.h"

extern char** environ;

namespace {

using zelkor::mcp::Json;

const std::string kScript = std::string(ZELKOR_MCP_TEST_DIR) + "/scripted_server.js";

zelkor::mcp::ServerConfig scripted() {
  zelkor::mcp::ServerConfig c;
  c.name = "bench";
  c.command = "node";
  c.args = {kScript};
  c.startup_timeout = 20;
  return c;
}

void BM_mcp_client_call(benchmark::State& state) {
  zelkor::mcp::Server server(scripted());
  if (!server.start()) {
    state.SkipWithError(server.status().reason.c_str());
    return;
  }
  Json args = {{"text", "ping"}};
  for (auto _ : state) {
    auto r = server.call_tool("echo", args);
    if (r.text != "echo: ping") state.SkipWithError(r.text.c_str());
  }
}

// The least a client can do: one write and reads until the answer's line.
struct MinimalClient {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;
  long next_id = 1;

  MinimalClient() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    std::vector<std::string> argv_text{"node", kScript};
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
    request(R"("initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"m","version":"1"}})");
    std::string note = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
    (void)!write(in, note.data(), note.size());
  }
  ~MinimalClient() {
    close(in);
    int status;
    waitpid(pid, &status, 0);
    close(out);
  }
  // Sends {"jsonrpc","id",<rest>} and returns the answer's line.
  std::string request(const std::string& rest) {
    std::string id = std::to_string(next_id++);
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":" + rest + "}\n";
    (void)!write(in, line.data(), line.size());
    std::string key = "\"id\":" + id;
    char buf[65536];
    for (;;) {
      size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        std::string got = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        if (got.find(key) != std::string::npos) return got;
      }
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return {};
      buffered.append(buf, static_cast<size_t>(n));
    }
  }
};

void BM_minimal_client_reference(benchmark::State& state) {
  MinimalClient client;
  for (auto _ : state) {
    std::string r = client.request(R"("tools/call","params":{"name":"echo","arguments":{"text":"ping"}})");
    if (r.find("echo: ping") == std::string::npos) state.SkipWithError("no answer");
  }
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory of this process per connected (started, listed) server,
// after one server has paid for what is set up once.
void BM_memory_per_server(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    zelkor::mcp::Server warm(scripted());
    warm.start();
    warm.call_tool("echo", {{"text", "warm"}});
    long before = rss_kib();
    std::vector<std::unique_ptr<zelkor::mcp::Server>> servers;
    for (int i = 0; i < n; ++i) {
      servers.push_back(std::make_unique<zelkor::mcp::Server>(scripted()));
      servers.back()->start();
      servers.back()->call_tool("echo", {{"text", "x"}});
    }
    long after = rss_kib();
    state.counters["kib_per_server"] = static_cast<double>(after - before) / n;
  }
}

}  // namespace

BENCHMARK(BM_mcp_client_call)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_minimal_client_reference)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_memory_per_server)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
