// Whole-process figures of the full-screen application through a real
// pseudo-terminal, each beside its reference measured in the same run:
//   first frame   exec to the input with its placeholder, against the UI
//                 gallery's input scene measured the same way (target 1.3x);
//                 again with the endpoint's /models answering after 2 s;
//                 with 3 MCP servers configured against none, in the same
//                 run (target: unchanged within noise)
//   memory        resident after start-up with the model list fetched
//                 (target 20 MiB); resumed sessions of 100 and 1,000 turns
//                 (growth at most 2x the file's growth + 4 MiB)
//   streaming     CPU while a 200 KB answer streams in 20,000 chunks over
//                 10 s, against `zelkor run` showing the same stream in a pty
//                 (target 2x and 25 % of a core); wake-ups in the 10 s after
//                 the turn (only the status bar's 2 s refresh)
//
//   app_pty_bench [--runs N] [--skip-stream] [--only frame|mcp|memory|stream]
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app_support.h"
#include "pty_support.h"
#include "api/models.h"
#include "store/session.h"
#include "support/fake_server.h"

#ifndef ZELKOR_UI_GALLERY
#define ZELKOR_UI_GALLERY "zelkor_ui_gallery"
#endif
#ifndef ZELKOR_BINARY
#define ZELKOR_BINARY "zelkor"
#endif

namespace {

using namespace zelkor::bench;
using namespace zelkor::testing;
namespace fs = std::filesystem;

// Milliseconds from fork+exec to the placeholder on the terminal; the child
// is left running in `out`.
double first_frame(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
                   Child& out) {
  auto t0 = Clock::now();
  out = spawn(std::move(argv), false, env);
  // Answered as a terminal would: unanswered, the start would wait out the
  // program's probe of the terminal (300 ms) every time.
  TerminalAnswers answers;
  if (!read_until(out.fd, PLACEHOLDER_MARK, 5, &answers)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void first_frames(int runs) {
  FakeServer server, slow;
  server.set_default(status_reply(404, "{}"));
  slow.set_default(status_reply(404, "{}"));
  DataDir data("frame", server), slow_data("frame-slow", slow);
  std::vector<double> gallery, app, app_slow;
  for (int i = 0; i < runs; ++i) {
    Child c;
    double g = first_frame({ZELKOR_UI_GALLERY, "input"}, {{"ZELKOR_DATA_DIR", data.path.string()}}, c);
    stop(c);
    server.enqueue_for("/v1/models", models());
    double a = first_frame({ZELKOR_BINARY}, data.env(server), c);
    stop(c);
    slow.enqueue_for("/v1/models", models(2000));
    double s = first_frame({ZELKOR_BINARY}, slow_data.env(slow), c);
    stop(c);
    if (g > 0) gallery.push_back(g);
    if (a > 0) app.push_back(a);
    if (s > 0) app_slow.push_back(s);
  }
  double g = median(gallery), a = median(app), s = median(app_slow);
  std::printf("first usable frame, exec to placeholder, median of %d (ms)\n", runs);
  std::printf("  UI gallery input scene (reference)  %8.2f  1.00x\n", g);
  std::printf("  zelkor                              %8.2f  %.2fx  (target 1.30x)\n", a, g > 0 ? a / g : 0);
  std::printf("  zelkor, /models after 2 s           %8.2f  %.2fx\n", s, g > 0 ? s / g : 0);
}

// The first frame with three stdio MCP servers configured (the scripted
// server of the tests), against none, measured in turns (and turns at going
// first): the servers start after the frame, so the figures should match
// within noise. Each run is ended with SIGTERM at once, while its servers
// still start; how long the end takes is told too.
void first_frames_with_mcp_servers(int runs) {
  FakeServer server, with;
  server.set_default(status_reply(404, "{}"));
  with.set_default(status_reply(404, "{}"));
  std::string script = std::string(ZELKOR_MCP_TEST_DIR) + "/scripted_server.js";
  std::string servers = R"(, "mcp_servers": {)";
  for (int i = 0; i < 3; ++i)
    servers += std::string(i ? ", " : "") + "\"s" + std::to_string(i) + R"(": {"command": "node", "args": [")" + script +
               R"("]})";
  servers += "}";
  DataDir none("frame-nomcp", server), three("frame-mcp", with, servers);
  std::vector<double> without, with_servers, ratios, end_without, end_with;
  int missed = 0;
  for (int i = 0; i < runs; ++i) {
    auto run = [&](bool mcp) {
      Child c;
      FakeServer& s = mcp ? with : server;
      s.enqueue_for("/v1/models", models());
      double ms = first_frame({ZELKOR_BINARY}, (mcp ? three : none).env(s), c);
      (mcp ? end_with : end_without).push_back(stop(c) * 1000);
      if (ms <= 0) ++missed;
      return ms;
    };
    double a, m;
    if (i % 2) {
      m = run(true);
      a = run(false);
    } else {
      a = run(false);
      m = run(true);
    }
    if (a > 0) without.push_back(a);
    if (m > 0) with_servers.push_back(m);
    if (a > 0 && m > 0) ratios.push_back(m / a);
  }
  std::sort(ratios.begin(), ratios.end());
  double a = median(without), m = median(with_servers);
  std::printf("first usable frame with MCP servers, median of %d (ms)%s\n", runs,
              missed ? (" (" + std::to_string(missed) + " runs without a frame)").c_str() : "");
  std::printf("  no MCP servers (reference)          %8.2f  1.00x\n", a);
  std::printf("  3 stdio MCP servers configured      %8.2f  %.2fx  (target: unchanged within noise)\n", m,
              a > 0 ? m / a : 0);
  if (!ratios.empty())
    std::printf("  ratio of each pair: median %.2fx, min %.2fx, max %.2fx\n", median(ratios), ratios.front(),
                ratios.back());
  std::printf("  SIGTERM to exit, median (ms): none %.1f, 3 servers still starting %.1f (max %.1f)\n",
              median(end_without), median(end_with),
              end_with.empty() ? 0 : *std::max_element(end_with.begin(), end_with.end()));
}

// Resident KiB of the application after start-up (and the model list) with
// `args`, once its frame is up and a second has passed.
long long resident_after_start(const DataDir& data, FakeServer& server, std::vector<std::string> args) {
  server.enqueue_for("/v1/models", models());
  std::vector<std::string> argv{ZELKOR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c;
  first_frame(argv, data.env(server), c);
  settle(c.fd, 1.5);
  long long kib = status_field(c.pid, "VmRSS");
  stop(c);
  return kib;
}

std::string saved_session(int turns, size_t answer_chars) {
  zelkor::store::Session s = zelkor::store::create_session("2026-01-02 03:04 - Bench", "bench-model");
  std::string answer;
  while (answer.size() < answer_chars) answer += "A line of the answer with `code` and **bold** words.\n";
  for (int i = 0; i < turns; ++i) {
    s.messages.push_back(zelkor::api::Message::user("question " + std::to_string(i)).to_dict());
    s.messages.push_back(zelkor::api::Message::make(zelkor::api::RoleKind::assistant, answer).to_dict());
  }
  zelkor::store::save(s);
  return s.id;
}

void memory() {
  FakeServer server;
  server.set_default(status_reply(404, "{}"));
  DataDir data("memory", server);
  setenv("ZELKOR_DATA_DIR", data.path.c_str(), 1);
  long long fresh = resident_after_start(data, server, {});
  std::string small = saved_session(100, 20000), large = saved_session(1000, 20000);
  auto file_kib = [&](const std::string& id) {
    return static_cast<long long>(fs::file_size(data.path / "sessions" / (id + ".json")) / 1024);
  };
  long long rss_small = resident_after_start(data, server, {"-s", small});
  long long rss_large = resident_after_start(data, server, {"-s", large});
  long long file_growth = file_kib(large) - file_kib(small);
  long long allowed = 2 * file_growth + 4096;
  std::printf("resident memory (KiB)\n");
  std::printf("  after start-up, model list fetched  %8lld  %.2fx of the 20 MiB target\n", fresh, fresh / 20480.0);
  std::printf("  resumed, 100 turns (%lld KiB file)   %8lld\n", file_kib(small), rss_small);
  std::printf("  resumed, 1,000 turns (%lld KiB file) %8lld\n", file_kib(large), rss_large);
  std::printf("  growth %lld KiB against 2x file growth + 4 MiB = %lld KiB: %.2fx of the allowance\n",
              rss_large - rss_small, allowed, allowed > 0 ? double(rss_large - rss_small) / double(allowed) : 0);
}

void streaming() {
  FakeServer server;
  server.set_default(status_reply(404, "{}"));
  DataDir data("stream", server);
  // The reference: `zelkor run` on a pty, its CPU over the whole run.
  server.enqueue_for("/v1/chat/completions", long_stream());
  Child ref = spawn({ZELKOR_BINARY, "run", "stream please"}, false, data.env(server));
  auto r0 = Clock::now();
  read_until(ref.fd, "ZZEND", 30);
  double ref_wall = std::chrono::duration<double>(Clock::now() - r0).count();
  settle(ref.fd, 0.3);
  struct rusage ru {};
  int status = 0;
  kill(ref.pid, SIGTERM);
  wait4(ref.pid, &status, 0, &ru);
  close(ref.fd);
  double ref_cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;

  server.enqueue_for("/v1/models", models());
  Child app;
  first_frame({ZELKOR_BINARY}, data.env(server), app);
  settle(app.fd, 1.0);
  server.enqueue_for("/v1/chat/completions", long_stream());
  server.set_default(answer({"Bench Title"}));
  double c0 = cpu_seconds(app.pid);
  auto t0 = Clock::now();
  (void)!::write(app.fd, "stream please\r", 14);
  bool done = read_until(app.fd, "ZZEND", 30);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds(app.pid) - c0;
  settle(app.fd, 1.0);  // the footer, the title
  long long w0 = context_switches(app.pid);
  double idle_c0 = cpu_seconds(app.pid);
  settle(app.fd, 10.0);
  long long wakeups = context_switches(app.pid) - w0;
  double idle_cpu = cpu_seconds(app.pid) - idle_c0;
  stop(app);
  std::printf("a 200 KB answer in 20,000 chunks over 10 s%s\n", done ? "" : " (end never seen)");
  std::printf("  zelkor run in a pty (reference)     %6.3f s CPU over %5.2f s  1.00x\n", ref_cpu, ref_wall);
  std::printf("  zelkor                              %6.3f s CPU over %5.2f s  %.2fx (target 2x), %.1f%% of a core "
              "(target 25%%)\n",
              cpu, wall, ref_cpu > 0 ? cpu / ref_cpu : 0, 100 * cpu / wall);
  std::printf("  after the turn, 10 s idle: %lld wake-ups (the 2 s refresh alone: 5), %.1f ms CPU\n", wakeups,
              idle_cpu * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  bool stream = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--skip-stream")) stream = false;
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
  }
  auto want = [&](const char* part) { return only.empty() || only == part; };
  signal(SIGPIPE, SIG_IGN);
  if (want("frame")) first_frames(runs);
  if (want("mcp")) first_frames_with_mcp_servers(runs);
  if (want("memory")) memory();
  if (stream && want("stream")) streaming();
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64] = "?";
    if (std::fgets(buf, sizeof buf, f)) std::printf("load average: %s", buf);
    std::fclose(f);
  }
  return 0;
}
