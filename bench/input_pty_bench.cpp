// Typed key to echoed byte through a real pseudo-terminal: the input scene
// of the UI gallery (banner, prompt input, status bar over the transcript) against
// `cat` echoing in the same kind of pty (raw mode), measured in the same run.
// Two conditions: idle, and while text streams at 2,000 tokens/s (into an
// answer of the scene's transcript; for `cat`, a sibling process writes the same rate of text
// to the terminal). Target: p95 at most 3x cat's.
//
//   input_pty_bench [--samples N] [--gallery PATH]
//
// A key is "j", which neither the scene's screen nor the streamed text
// contains, so its first appearance in the output after the write is its
// echo. Every 60 keys Ctrl+W takes the typed word back, so the input keeps
// one row.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pty_support.h"

namespace {

using namespace zelkor::bench;

#ifndef ZELKOR_UI_GALLERY
#define ZELKOR_UI_GALLERY "zelkor_ui_gallery"
#endif

constexpr int TOKENS_PER_SECOND = 2000;

// The streamed words for cat's case: the scene's own kind of text, no "j".
constexpr const char* STREAM_TEXT =
    "the stream of an answer keeps coming while you type and each word is about one token long so rate means ";

// Writes `tokens_per_second` words a second to standard output, in ticks of
// 10 ms, until killed.
[[noreturn]] void stream_forever(int tokens_per_second) {
  std::string text = STREAM_TEXT;
  size_t pos = 0;
  double owed = 0;
  auto next = Clock::now();
  while (true) {
    owed += tokens_per_second / 100.0;
    std::string out;
    while (owed >= 1) {
      size_t sp = text.find(' ', pos);
      out.append(text, pos, sp + 1 - pos);
      pos = sp + 1 >= text.size() ? 0 : sp + 1;
      owed -= 1;
    }
    if (::write(STDOUT_FILENO, out.data(), out.size()) < 0) _exit(0);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

// Starts `argv` on a 120x40 pty; with `stream`, a sibling writes text to
// the terminal meanwhile.
Child spawn(std::vector<std::string> argv, bool raw, bool stream, const std::string& data_dir) {
  return zelkor::bench::spawn(std::move(argv), raw, {{"ZELKOR_DATA_DIR", data_dir}}, [stream] {
    if (stream && fork() == 0) stream_forever(TOKENS_PER_SECOND);
  });
}

// Milliseconds from writing "j" to reading it back; negative when no echo
// came within 2 s.
double sample(Child& c, int i) {
  drain(c.fd);
  auto t0 = Clock::now();
  if (::write(c.fd, "j", 1) != 1) return -1;
  for (bool seen = false; !seen;) {
    struct pollfd p {c.fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return -1;
    seen = drain(c.fd, 'j');
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (i % 60 == 59) (void)!::write(c.fd, "\x17", 1);  // Ctrl+W: the typed word goes
  return ms;
}

// Drains both terminals for `seconds`.
void settle_both(Child& a, Child& b, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    struct pollfd p[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
    poll(p, 2, 5);
    drain(a.fd);
    drain(b.fd);
  }
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

struct Figures {
  double p50 = 0, p95 = 0, p99 = 0;
  size_t n = 0, lost = 0;
  double cpu_pct = 0;  ///< share of one core the process used while measured
  double cpu_ms_per_key = 0;
};

Figures summarise(const std::vector<double>& v, size_t lost, double cpu, double wall) {
  return {percentile(v, 0.5), percentile(v, 0.95), percentile(v, 0.99), v.size(), lost, 100.0 * cpu / wall,
          v.empty() ? 0 : 1000.0 * cpu / static_cast<double>(v.size())};
}

// The reference and the scene run side by side and take turns, so both
// meet the same load on a shared machine.
std::pair<Figures, Figures> run_pair(std::vector<std::string> scene, bool stream, int samples,
                                     const std::string& data_dir) {
  Child ref = spawn({"cat"}, true, stream, data_dir);
  Child ui = spawn(std::move(scene), false, false, data_dir);
  settle_both(ref, ui, 1.5);  // start-up frames, the first stream ticks
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_ms(8, 25);
  std::vector<double> a, b;
  size_t lost_a = 0, lost_b = 0;
  double cpu0 = cpu_seconds(ui.pid);
  auto t0 = Clock::now();
  for (int i = 0; i < samples; ++i) {
    double x = sample(ref, i);
    x >= 0 ? a.push_back(x) : (void)++lost_a;
    settle_both(ref, ui, pause_ms(rng) / 1000.0);
    double y = sample(ui, i);
    y >= 0 ? b.push_back(y) : (void)++lost_b;
    settle_both(ref, ui, pause_ms(rng) / 1000.0);
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds(ui.pid) - cpu0;
  stop(ref);
  stop(ui);
  return {summarise(a, lost_a, 0, wall), summarise(b, lost_b, cpu, wall)};
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 300;
  std::string gallery = ZELKOR_UI_GALLERY;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--samples") && i + 1 < argc) samples = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--gallery") && i + 1 < argc) gallery = argv[++i];
    // Options meant for the Google Benchmark programs beside it are ignored.
  }
  auto data_dir = std::filesystem::temp_directory_path() / ("zelkor-input-pty-" + std::to_string(getpid()));
  std::filesystem::create_directories(data_dir);
  signal(SIGPIPE, SIG_IGN);

  std::printf("typed key to echoed byte, 120x40 pty, %d keys each, taking turns (ms)\n", samples);
  std::printf("%-36s %8s %8s %8s %10s\n", "case", "p50", "p95", "p99", "p95 ratio");
  for (bool stream : {false, true}) {
    std::vector<std::string> scene = {gallery, "input"};
    if (stream) {
      scene.push_back("--stream");
      scene.push_back(std::to_string(TOKENS_PER_SECOND));
    }
    auto [ref, ui] = run_pair(scene, stream, samples, data_dir);
    const char* cond = stream ? "streaming 2,000 tok/s" : "idle";
    std::printf("cat (reference), %-20s %8.3f %8.3f %8.3f %10s\n", cond, ref.p50, ref.p95, ref.p99, "1.00x");
    std::printf("input scene, %-24s %8.3f %8.3f %8.3f %9.2fx   (scene CPU %.1f%% of a core, %.3f ms a key)\n", cond,
                ui.p50, ui.p95, ui.p99, ref.p95 > 0 ? ui.p95 / ref.p95 : 0.0, ui.cpu_pct, ui.cpu_ms_per_key);
    if (ref.lost || ui.lost) std::printf("  (no echo within 2 s: %zu cat, %zu scene)\n", ref.lost, ui.lost);
  }
  std::printf("load average: %s", [] {
    static char buf[64] = "?\n";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
      std::fclose(f);
    }
    return buf;
  }());
  std::filesystem::remove_all(data_dir);
  return 0;
}
