// Figures of the web server against the stand-in terminal program of its
// tests, each beside its reference measured in the same run:
//   - handshake to the first frame, against the program's own first output
//     in a pseudo-terminal with no server;
//   - a keystroke's round trip through the relay, against the same echo
//     straight through a pseudo-terminal;
//   - the server's memory per open connection;
//   - 20 connections opened at once: the slowest first frame, and page loads
//     (page and its files) while they are open;
//   - the application itself (`zelkor`): handshake to its first usable frame
//     (the prompt input's placeholder) against the same frame in a bare
//     pseudo-terminal.
// The server, the stand-in and zelkor are the build tree's; bench/run.sh's
// arguments for Google Benchmark programs are ignored.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web/web_support.h"
#include "web/ws_client.h"

using namespace zelkor::testing;
using Clock = std::chrono::steady_clock;

namespace {

const std::string TOKEN = "bench-token-0123456789abcdef";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The stand-in in a bare pseudo-terminal: the master, its pid.
std::pair<int, pid_t> bare_pty(const std::string& program) {
  winsize ws{24, 80, 0, 0};
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return {master, pid};
}

// The prompt input's placeholder as the bytes carry it (its first letter is
// drawn under the cursor, in a style of its own).
const std::string APP_READY = "ype your message...";

// Reads from `fd` until `needle` has arrived.
bool read_until(int fd, std::string& buf, const std::string& needle, int timeout_ms = 10000) {
  auto t0 = Clock::now();
  while (buf.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || ms_since(t0) > timeout_ms) return false;
    char tmp[4096];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

void end_bare(int master, pid_t pid) {
  close(master);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The application in a data directory of its own whose endpoint refuses at
// once (start-up does not wait for it), bare and through the server.
bool app_first_frame() {
  const std::string app = ZELKOR_BINARY;
  auto data = std::filesystem::temp_directory_path() / ("zelkor-web-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(data);
  std::ofstream(data / "config.json")
      << R"({"model": "bench-model", "provider_url": "http://127.0.0.1:9/v1", "provider_api_key": "k"})";
  setenv("ZELKOR_DATA_DIR", data.c_str(), 1);
  setenv("ZELKOR_VERSION_URL", "http://127.0.0.1:9/v", 1);
  setenv("ZELKOR_CATALOG_URL", "http://127.0.0.1:9/c", 1);
  // Both ways draw in true colour, as the server's driver variable makes it.
  setenv("COLORTERM", "truecolor", 1);
  const int runs = 15;
  std::vector<double> bare, served;
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto [master, pid] = bare_pty(app);
    std::string buf;
    ok &= read_until(master, buf, APP_READY);
    bare.push_back(ms_since(t0));
    end_bare(master, pid);
  }
  Spawned server({ZELKOR_WEB_TEST_SERVER, app, "--token", TOKEN});
  if (!server.wait_stdout("\n", 10)) {
    std::fprintf(stderr, "the server did not start: %s\n", server.err().c_str());
    return false;
  }
  int port = static_cast<int>(number_after(server.out(), "PORT"));
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    WsClient ws(port, "/websocket?token=" + TOKEN + "&cols=80&rows=24");
    ok &= ws.wait_for(APP_READY, 10);
    served.push_back(ms_since(t0));
  }
  // 20 applications started at once.
  const int many = 20;
  std::vector<double> first_at(many);
  {
    std::vector<std::unique_ptr<WsClient>> conns(many);
    std::vector<std::thread> threads;
    std::vector<char> got(many, 0);
    auto t0 = Clock::now();
    for (int i = 0; i < many; ++i)
      threads.emplace_back([&, i] {
        conns[i] = std::make_unique<WsClient>(port, "/websocket?token=" + TOKEN + "&cols=100&rows=30");
        got[i] = conns[i]->wait_for(APP_READY, 20);
        first_at[i] = ms_since(t0);
      });
    for (auto& t : threads) t.join();
    for (char g : got) ok &= g != 0;
  }
  server.stop(SIGTERM);
  std::filesystem::remove_all(data);
  std::printf("%d applications at once: slowest first usable frame %.1f ms, median %.1f ms (target < 3000 ms)\n",
              many, percentile(first_at, 1.0), percentile(first_at, 0.5));
  double b = percentile(bare, 0.5), s = percentile(served, 0.5);
  std::printf("the application's first usable frame: median %.2f ms through the server, %.2f ms in a bare "
              "pseudo-terminal (reference): %.2f ms beyond it (target < 50 ms)%s\n",
              s, b, s - b, ok ? "" : " [SOME FRAMES NEVER CAME]");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_bin = ZELKOR_WEB_TEST_SERVER, standin = ZELKOR_WEB_STANDIN;
  const int runs = 30;

  // Reference: the program's first output in a bare pseudo-terminal.
  std::vector<double> bare_first;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto [master, pid] = bare_pty(standin);
    std::string buf;
    read_until(master, buf, "\x1b[?1049h");
    bare_first.push_back(ms_since(t0));
    end_bare(master, pid);
  }

  Spawned server({server_bin, standin, "--token", TOKEN, "--max-connections", "40"});
  if (!server.wait_stdout("\n", 10)) {
    std::fprintf(stderr, "the server did not start: %s\n", server.err().c_str());
    return 1;
  }
  int port = static_cast<int>(number_after(server.out(), "PORT"));
  std::string target = "/websocket?token=" + TOKEN;

  // Handshake to first frame through the server.
  std::vector<double> served_first;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    WsClient ws(port, target);
    ws.wait_for("\x1b[?1049h", 10);
    served_first.push_back(ms_since(t0));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Keystroke round trip: one byte in, its echo back.
  const int keys = 2000;
  std::vector<double> served_rtt, bare_rtt;
  {
    WsClient ws(port, target);
    ws.wait_for("SIZE ", 10);
    for (int i = 0; i < keys; ++i) {
      size_t before = ws.output().size();
      auto t0 = Clock::now();
      ws.send_binary("k");
      while (ws.output().size() <= before)
        if (!ws.read_frame(5)) break;
      served_rtt.push_back(ms_since(t0));
    }
  }
  {
    auto [master, pid] = bare_pty(standin);
    std::string buf;
    read_until(master, buf, "SIZE ");
    read_until(master, buf, "\n");
    for (int i = 0; i < keys; ++i) {
      buf.clear();
      auto t0 = Clock::now();
      ssize_t ignored = write(master, "k", 1);
      (void)ignored;
      read_until(master, buf, "k");
      bare_rtt.push_back(ms_since(t0));
    }
    end_bare(master, pid);
  }

  // Memory per connection and 20 connections at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long rss_before = rss_kib(server.pid());
  const int many = 20;
  std::vector<std::unique_ptr<WsClient>> conns(many);
  std::vector<double> first_at(many);
  {
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int i = 0; i < many; ++i)
      threads.emplace_back([&, i] {
        conns[i] = std::make_unique<WsClient>(port, target);
        conns[i]->wait_for("SIZE ", 20);
        first_at[i] = ms_since(t0);
      });
    for (auto& t : threads) t.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss_with = rss_kib(server.pid());
  long app_rss = rss_kib(static_cast<pid_t>(number_after(conns[0]->output(), "PID")));

  // The page is opened with the token; its files need none.
  const char* files[] = {"/static/xterm.css", "/static/app.css", "/static/xterm.js", "/static/addon-fit.js",
                         "/static/addon-web-links.js", "/static/addon-clipboard.js", "/static/app.js"};
  std::vector<double> loads;
  bool all_ok = true;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    all_ok &= http_get(port, "/?token=" + TOKEN).status == 200;
    for (const char* f : files) all_ok &= http_get(port, f).status == 200;
    loads.push_back(ms_since(t0));
  }
  conns.clear();
  server.stop(SIGTERM);

  double bare = percentile(bare_first, 0.5), served = percentile(served_first, 0.5);
  std::printf("handshake to first frame: median %.2f ms through the server, %.2f ms for the program alone "
              "(reference): %.2f ms beyond it (target < 50 ms)\n",
              served, bare, served - bare);
  std::printf("keystroke round trip through the relay: p50 %.3f ms, p99 %.3f ms (targets 2 ms, 10 ms); "
              "bare pseudo-terminal (reference): p50 %.3f ms, p99 %.3f ms\n",
              percentile(served_rtt, 0.5), percentile(served_rtt, 0.99), percentile(bare_rtt, 0.5),
              percentile(bare_rtt, 0.99));
  std::printf("server memory per connection: %.1f KiB (RSS %ld KiB idle, %ld KiB with %d connections; "
              "target < 256 KiB); one stand-in process: %ld KiB\n",
              static_cast<double>(rss_with - rss_before) / many, rss_before, rss_with, many, app_rss);
  std::printf("%d connections at once: slowest first frame %.1f ms, median %.1f ms (target < 3000 ms)\n", many,
              percentile(first_at, 1.0), percentile(first_at, 0.5));
  std::printf("page loads (page and its 7 files) with %d connections open: median %.1f ms, slowest %.1f ms "
              "(target < 100 ms)%s\n",
              many, percentile(loads, 0.5), percentile(loads, 1.0), all_ok ? "" : " [SOME REQUESTS FAILED]");
  return app_first_frame() ? 0 : 1;
}
