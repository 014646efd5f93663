// Whole-process figures of the application's turn through a real
// pseudo-terminal, against the scripted endpoint in process:
//   long turn   100 rounds of instant tool answers (each reads a 20 KB file)
//               in one turn: the time of the last 10 rounds against the
//               first 10 (target 1.5x), and the growth of resident memory
//               against the growth of the session file (target 2x)
//   streaming   CPU while a 200 KB answer streams in 20,000 chunks over 10 s
//
// With --before BINARY, every figure is measured for that program too, in
// the same run and interleaved, so a change of the turn can be compared with
// the program it replaces (a Release build of the earlier tree, with its
// prompts/ folder beside it).
//
// The long turn is the session's second: a short first turn loads what any
// first turn loads once (--no-warm-up: the long turn is the first, and its
// growth includes those loads). With --smaps DIR, the long turn's memory
// maps at its start and end are copied there (smaps.PID.start and .end) to
// see which mapping grew.
//
//   turn_pty_bench [--runs N] [--before BINARY] [--binary BINARY] [--stream-only | --turn-only]
//                  [--no-warm-up] [--smaps DIR]
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_support.h"
#include "pty_support.h"

#ifndef ZELKOR_BINARY
#define ZELKOR_BINARY "zelkor"
#endif

namespace {

using namespace zelkor::bench;
using namespace zelkor::testing;
namespace fs = std::filesystem;

constexpr int ROUNDS = 100;

// The session files of a data folder, in bytes.
long long session_bytes(const DataDir& data) {
  long long total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data.path / "sessions", ec))
    if (e.path().extension() == ".json") total += static_cast<long long>(e.file_size());
  return total;
}

Child start_app(const std::string& binary, const DataDir& data, FakeServer& server) {
  // A window the long turn's conversation never fills: nothing is compacted.
  server.enqueue_for("/v1/models", models(0, 2000000));
  Child c = spawn({binary}, false, data.env(server));
  if (!read_until(c.fd, PLACEHOLDER_MARK, 10)) std::fprintf(stderr, "%s: no first frame\n", binary.c_str());
  settle(c.fd, 1.0);
  return c;
}

// Resident memory by kind of mapping, in KiB: the main heap, anonymous
// mappings (other threads' heaps, large blocks the allocator maps on their
// own, stacks) and file mappings, so that a growth can be told apart.
struct Resident {
  long long heap = 0, anon = 0, file = 0;
};

std::string smaps_dir;
bool warm_up = true;

void keep_smaps(pid_t pid, const char* when) {
  if (smaps_dir.empty()) return;
  // Read, not copied: a file of /proc has no size to copy by.
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ofstream(fs::path(smaps_dir) / ("smaps." + std::to_string(pid) + "." + when)) << in.rdbuf();
}

Resident resident(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  long long* into = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // A mapping's first line: "start-end perms offset dev inode [path]".
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode >> path;
      into = path == "[heap]" ? &r.heap : path.empty() ? &r.anon : &r.file;
    } else if (into && line.starts_with("Rss:")) {
      *into += std::atoll(line.c_str() + 4);
    }
  }
  return r;
}

struct LongTurn {
  double first10 = 0, last10 = 0;  // seconds
  long long rss_growth_kib = 0, file_growth_kib = 0;
  Resident before, after;
};

// One turn of ROUNDS rounds, each a read of the same 20 KB file: the rounds'
// times from the requests' arrival at the endpoint.
LongTurn long_turn(const std::string& binary) {
  FakeServer server;
  server.set_default(status_reply(404, "{}"));
  DataDir data("long", server);
  fs::path file = data.path / "notes.txt";
  {
    std::ofstream out(file);
    for (int i = 0; i < 400; ++i) out << "line " << i << " of the notes the model reads again and again\n";
  }
  Child app = start_app(binary, data, server);
  std::string args = R"({"filePath": ")" + file.string() + R"("})";
  if (warm_up) {
    // A first short turn (one read, an answer, the title) loads what every
    // first turn loads once (the snapshot library, the session writer, the
    // tools' code): the growth measured below is then the long turn's own.
    server.enqueue_for("/v1/chat/completions",
                       sse_reply({tool_call_chunk(0, "w0", "read", args), finish_chunk("tool_calls"), "[DONE]"}));
    server.enqueue_for("/v1/chat/completions", answer({"Read it: ZZWARM"}));
    server.set_default(answer({"Bench Title"}));
    (void)!::write(app.fd, "read it once\r", 13);
    if (!read_until(app.fd, "ZZWARM", 30)) std::fprintf(stderr, "%s: the first turn did not end\n", binary.c_str());
    settle(app.fd, 1.0);
  }
  size_t warm_requests = 0;
  for (const auto& q : server.requests())
    if (q.path.find("/chat/completions") != std::string::npos) ++warm_requests;
  long long rss0 = status_field(app.pid, "VmRSS");
  Resident maps0 = resident(app.pid);
  keep_smaps(app.pid, "start");
  long long file0 = session_bytes(data);
  for (int i = 0; i < ROUNDS; ++i)
    server.enqueue_for("/v1/chat/completions",
                       sse_reply({content_chunk("Reading it again."),
                                  tool_call_chunk(0, "r" + std::to_string(i), "read", args),
                                  finish_chunk("tool_calls"), "[DONE]"}));
  server.set_default(answer({"Bench Title"}));
  (void)!::write(app.fd, "read it a hundred times\r", 24);
  bool done = read_until(app.fd, "100-round tool limit", 120);
  settle(app.fd, 1.0);
  LongTurn r;
  r.rss_growth_kib = status_field(app.pid, "VmRSS") - rss0;
  r.before = maps0;
  r.after = resident(app.pid);
  keep_smaps(app.pid, "end");
  r.file_growth_kib = (session_bytes(data) - file0) / 1024;
  stop(app);
  std::vector<Clock::time_point> at;
  size_t seen = 0;
  for (const auto& q : server.requests())
    if (q.path.find("/chat/completions") != std::string::npos && ++seen > warm_requests) at.push_back(q.at);
  if (!done || at.size() < ROUNDS) {
    std::fprintf(stderr, "%s: the turn did not run its %d rounds (%zu requests)\n", binary.c_str(), ROUNDS, at.size());
    return r;
  }
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  r.first10 = secs(at[10] - at[0]);
  r.last10 = secs(at[ROUNDS - 1] - at[ROUNDS - 11]);
  return r;
}

// CPU seconds of the application while the answer streams.
double streaming_cpu(const std::string& binary) {
  FakeServer server;
  server.set_default(status_reply(404, "{}"));
  DataDir data("stream", server);
  Child app = start_app(binary, data, server);
  server.enqueue_for("/v1/chat/completions", long_stream());
  server.set_default(answer({"Bench Title"}));
  double c0 = cpu_seconds(app.pid);
  (void)!::write(app.fd, "stream please\r", 14);
  bool done = read_until(app.fd, "ZZEND", 30);
  double cpu = cpu_seconds(app.pid) - c0;
  stop(app);
  if (!done) std::fprintf(stderr, "%s: the end of the stream was never seen\n", binary.c_str());
  return cpu;
}

void report_long_turn(const char* name, const std::vector<LongTurn>& runs) {
  std::vector<double> first, last, ratio, mem;
  for (const auto& r : runs) {
    first.push_back(r.first10);
    last.push_back(r.last10);
    ratio.push_back(r.first10 > 0 ? r.last10 / r.first10 : 0);
    mem.push_back(r.file_growth_kib > 0 ? double(r.rss_growth_kib) / double(r.file_growth_kib) : 0);
  }
  const LongTurn& any = runs.back();
  std::printf("  %-8s first 10 rounds %6.3f s, last 10 %6.3f s: %.2fx (target 1.5x); RSS +%lld KiB for +%lld KiB of "
              "session file (the last run): %.2fx (target 2x)\n",
              name, median(first), median(last), median(ratio), any.rss_growth_kib, any.file_growth_kib,
              median(mem));
  std::printf("           growth by mapping: heap +%lld KiB, anonymous +%lld KiB, files +%lld KiB (the last run)\n",
              any.after.heap - any.before.heap, any.after.anon - any.before.anon, any.after.file - any.before.file);
  std::printf("           runs: time");
  for (double r : ratio) std::printf(" %.2fx", r);
  std::printf("; memory");
  for (double m : mem) std::printf(" %.2fx", m);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string before, binary = ZELKOR_BINARY;
  bool long_turns = true, streaming = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--before") && i + 1 < argc) before = argv[++i];
    else if (!std::strcmp(argv[i], "--binary") && i + 1 < argc) binary = argv[++i];
    else if (!std::strcmp(argv[i], "--stream-only")) long_turns = false;
    else if (!std::strcmp(argv[i], "--turn-only")) streaming = false;
    else if (!std::strcmp(argv[i], "--no-warm-up")) warm_up = false;
    else if (!std::strcmp(argv[i], "--smaps") && i + 1 < argc) smaps_dir = argv[++i];
  }
  signal(SIGPIPE, SIG_IGN);

  std::vector<LongTurn> now_turns, before_turns;
  std::vector<double> now_cpu, before_cpu;
  for (int i = 0; long_turns && i < runs; ++i) {
    now_turns.push_back(long_turn(binary));
    if (!before.empty()) before_turns.push_back(long_turn(before));
  }
  for (int i = 0; streaming && i < runs; ++i) {
    now_cpu.push_back(streaming_cpu(binary));
    if (!before.empty()) before_cpu.push_back(streaming_cpu(before));
  }
  if (long_turns) {
    std::printf("%d tool rounds in one turn (%s), median of %d\n", ROUNDS,
                warm_up ? "the session's second turn" : "its first turn", runs);
    report_long_turn("zelkor", now_turns);
    if (!before.empty()) report_long_turn("before", before_turns);
  }
  double n = median(now_cpu);
  if (streaming) {
    std::printf("a 200 KB answer in 20,000 chunks over 10 s, CPU, median of %d\n", runs);
    std::printf("  zelkor   %6.3f s\n", n);
  }
  if (streaming && !before.empty()) {
    double b = median(before_cpu);
    std::printf("  before   %6.3f s  (zelkor / before %.3f)\n", b, b > 0 ? n / b : 0);
    std::printf("  runs: zelkor");
    for (double c : now_cpu) std::printf(" %.3f", c);
    std::printf("; before");
    for (double c : before_cpu) std::printf(" %.3f", c);
    std::printf("\n");
  }
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64] = "?";
    if (std::fgets(buf, sizeof buf, f)) std::printf("load average: %s", buf);
    std::fclose(f);
  }
  return 0;
}
