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

#include <algorithm>
#include <chrono>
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

// The least a client can do: one write, reads until the answer's line, and
// the same JSON parse of it that the client does.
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

// The text of the first content block of a tools/call answer's line.
std::string answer_text(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return {};
  auto result = j.find("result");
  if (result == j.end() || !result->is_object()) return {};
  auto content = result->find("content");
  if (content == result->end() || !content->is_array() || content->empty()) return {};
  const Json& block = (*content)[0];
  auto text = block.find("text");
  return text != block.end() && text->is_string() ? text->get<std::string>() : std::string();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The stdio round trip, the client against the minimal client, each with a
// server process of its own started the same way: rounds of `calls` calls,
// the two taking turns (and turns at going first), so that the machine's
// load weighs on both alike. Each round gives one ratio; the figures are the
// medians over the rounds and the spread of the ratios.
void BM_stdio_round_trip(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const int calls = static_cast<int>(state.range(1));
  for (auto _ : state) {
    zelkor::mcp::Server server(scripted());
    if (!server.start()) {
      state.SkipWithError(server.status().reason.c_str());
      return;
    }
    MinimalClient minimal;
    const Json args = {{"text", "ping"}};
    const std::string request = R"("tools/call","params":{"name":"echo","arguments":{"text":"ping"}})";
    bool failed = false;
    auto run_client = [&] {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i)
        if (server.call_tool("echo", args).text != "echo: ping") failed = true;
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / calls;
    };
    auto run_minimal = [&] {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i)
        if (answer_text(minimal.request(request)) != "echo: ping") failed = true;
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / calls;
    };
    // Both servers past their start (node compiles the handler on first use).
    run_client();
    run_minimal();
    std::vector<double> client_us, minimal_us, ratios;
    for (int r = 0; r < rounds; ++r) {
      double c, m;
      if (r % 2) {
        m = run_minimal();
        c = run_client();
      } else {
        c = run_client();
        m = run_minimal();
      }
      client_us.push_back(c);
      minimal_us.push_back(m);
      ratios.push_back(c / m);
    }
    if (failed) {
      state.SkipWithError("a call did not answer \"echo: ping\"");
      return;
    }
    state.counters["client_us"] = median_of(client_us);
    state.counters["minimal_us"] = median_of(minimal_us);
    state.counters["ratio"] = median_of(ratios);
    state.counters["ratio_p10"] = quantile(ratios, 0.1);
    state.counters["ratio_p90"] = quantile(ratios, 0.9);
    state.counters["ratio_min"] = quantile(ratios, 0);
    state.counters["ratio_max"] = quantile(ratios, 1);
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

// 41 rounds of 1,000 calls: about 2 s of each client.
BENCHMARK(BM_stdio_round_trip)->Args({41, 1000})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_memory_per_server)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
