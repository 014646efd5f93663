// Benchmarks of the file tools, each beside the reference it is judged by:
//  - read of the first page of a 500 MB, 5-million-line file against `wc -l`
//    on the same file, plus the peak RSS of a fresh process doing that read;
//  - an edit miss with suggestions (4-line oldString, 20,000-line file), with
//    the unpruned ratio of every window as reference;
//  - an exact edit hit in a 50 MB file against reading and writing it once.
// Run: zelkor_file_ops_bench [--benchmark_filter=...]. The data files live in
// $ZELKOR_BENCH_DIR (default /tmp/zelkor-bench) and are made once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "text/similarity.h"
#include "tools/file_ops.h"
#include "tools/file_ops_io.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zelkor::tools::Json;

std::string bench_dir() {
  const char* d = std::getenv("ZELKOR_BENCH_DIR");
  std::string dir = d && *d ? d : "/tmp/zelkor-bench";
  fs::create_directories(dir);
  return dir;
}

std::string self_path;

// A line of plausible source text, exactly `width` bytes with its "\n".
std::string source_line(long i, size_t width) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "    result_%ld = compute(alpha_%ld, beta, gamma)  # step %ld of the pipeline, tuned",
                i, i % 97, i % 1013);
  std::string line = buf;
  while (line.size() < width - 1) line += line.size() % 7 ? 'x' : ' ';
  line.resize(width - 1);
  return line + "\n";
}

// 500 MB in 5,000,000 lines of 100 bytes; written in pieces so that making it
// does not inflate this process.
const std::string& big_text_file() {
  static std::string path = [] {
    std::string p = bench_dir() + "/five_million_lines.txt";
    const uintmax_t want = 5'000'000ull * 100;
    std::error_code ec;
    if (fs::file_size(p, ec) != want) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      std::string chunk;
      for (long i = 0; i < 5'000'000; ++i) {
        chunk += source_line(i, 100);
        if (chunk.size() > (1 << 20)) {
          out << chunk;
          chunk.clear();
        }
      }
      out << chunk;
    }
    return p;
  }();
  return path;
}

int run(std::vector<std::string> argv, struct rusage* usage = nullptr) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (usage) *usage = ru;
  return status;
}

void BM_WcLines_500MB(benchmark::State& state) {
  const std::string& path = big_text_file();
  for (auto _ : state) run({"wc", "-l", path});
}

void BM_ReadFirstPage_500MB(benchmark::State& state) {
  const std::string& path = big_text_file();
  size_t size = 0;
  for (auto _ : state) {
    std::string out = zelkor::tools::detail::_read_execute(Json{{"filePath", path}}, nullptr).text;
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_bytes"] = static_cast<double>(size);
  // Peak RSS of a fresh process that does nothing but this read, as the
  // process itself sees it (the spawning parent's size must not count).
  std::string report = bench_dir() + "/read_once_hwm.txt";
  run({self_path, "--read-once", path, report});
  long kib = 0;
  std::ifstream(report) >> kib;
  state.counters["peak_rss_MiB"] = static_cast<double>(kib) / 1024.0;
}

// A 20,000-line source file; `block` is put at line `at` when not empty.
std::string source_file(const std::string& block, size_t at) {
  std::string text;
  for (long i = 0; i < 20000; ++i) {
    if (!block.empty() && static_cast<size_t>(i) == at) text += block;
    char buf[200];
    switch (i % 5) {
      case 0: std::snprintf(buf, sizeof buf, "def handler_%ld(request, context):\n", i); break;
      case 1: std::snprintf(buf, sizeof buf, "    payload = decode(request.body, strict=%s)\n", i % 2 ? "True" : "False"); break;
      case 2: std::snprintf(buf, sizeof buf, "    if not payload.get('id_%ld'):\n", i % 389); break;
      case 3: std::snprintf(buf, sizeof buf, "        raise ValueError('missing field %ld')\n", i); break;
      default: std::snprintf(buf, sizeof buf, "    return respond(payload, status=%ld)\n", 200 + i % 7); break;
    }
    text += buf;
  }
  return text;
}

const char* const TARGET_BLOCK =
    "class RateLimiter:\n    def __init__(self, limit, window):\n        self.limit = limit\n"
    "        self.window = window\n";
const char* const MISTYPED_OLD =
    "class RateLimiter:\n    def __init__(self, limit, window_seconds):\n        self.limit = limit\n"
    "        self.window = window_seconds";

void edit_miss(benchmark::State& state, bool similar_present) {
  std::string path = bench_dir() + (similar_present ? "/edit_miss_similar.py" : "/edit_miss_plain.py");
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << source_file(similar_present ? TARGET_BLOCK : "", 19000); }
  std::string answer;
  for (auto _ : state) {
    answer = zelkor::tools::detail::_edit_execute(Json{{"filePath", path}, {"oldString", MISTYPED_OLD}, {"newString", "x"}}).text;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["suggestions"] = static_cast<double>(std::count(answer.begin(), answer.end(), '\n') > 2);
}
void BM_EditMissWithSuggestion_20kLines(benchmark::State& state) { edit_miss(state, true); }
void BM_EditMissNoSimilarBlock_20kLines(benchmark::State& state) { edit_miss(state, false); }

// Reference for the pruning: the exact ratio of every 4-line window.
void BM_SuggestionsUnpruned_20kLines(benchmark::State& state) {
  std::string text = source_file(TARGET_BLOCK, 19000);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(text.substr(start, nl - start));
  auto old32 = zelkor::text::to_u32(MISTYPED_OLD);
  for (auto _ : state) {
    int hits = 0;
    for (size_t i = 0; i + 4 <= lines.size(); ++i) {
      std::string w = lines[i] + "\n" + lines[i + 1] + "\n" + lines[i + 2] + "\n" + lines[i + 3];
      if (zelkor::text::similarity_ratio(old32, zelkor::text::to_u32(w)) > 0.6) ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
}

const std::string& fifty_mb_file() {
  static std::string path = [] {
    std::string p = bench_dir() + "/fifty_mb.txt";
    std::string text;
    text.reserve(50'000'000);
    for (long i = 0; i < 500'000; ++i) text += source_line(i, 100);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }();
  return path;
}

void BM_EditExactHit_50MB(benchmark::State& state) {
  const std::string& path = fifty_mb_file();
  bool flip = false;
  for (auto _ : state) {
    // Alternate between two texts so that every run really changes the file.
    std::string from = flip ? "result_250000 = COMPUTE(" : "result_250000 = compute(";
    std::string to = flip ? "result_250000 = compute(" : "result_250000 = COMPUTE(";
    flip = !flip;
    std::string out = zelkor::tools::detail::_edit_execute(Json{{"filePath", path}, {"oldString", from}, {"newString", to}}).text;
    if (out.rfind("Edited", 0) != 0) state.SkipWithError(out.c_str());
  }
}

// The reference: read the whole file, then write it whole (in place, as a
// naive editor would), and the same with the flush to disk that the edit's
// crash-safe replacement pays.
void read_write_once(benchmark::State& state, bool flush) {
  const std::string& path = fifty_mb_file();
  for (auto _ : state) {
    auto bytes = zelkor::tools::fileio::read_file_bytes(path);
    std::string_view data = bytes.view();
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    size_t done = 0;
    while (done < data.size()) done += static_cast<size_t>(::write(fd, data.data() + done, data.size() - done));
    if (flush) ::fdatasync(fd);
    ::close(fd);
  }
}
void BM_ReadWriteOnce_50MB(benchmark::State& state) { read_write_once(state, false); }
void BM_ReadWriteOnceFlushed_50MB(benchmark::State& state) { read_write_once(state, true); }

}  // namespace

BENCHMARK(BM_WcLines_500MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadFirstPage_500MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_EditMissWithSuggestion_20kLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EditMissNoSimilarBlock_20kLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SuggestionsUnpruned_20kLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReadWriteOnce_50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ReadWriteOnceFlushed_50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_EditExactHit_50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

int main(int argc, char** argv) {
  self_path = fs::canonical("/proc/self/exe").string();
  if (argc == 4 && std::strcmp(argv[1], "--read-once") == 0) {
    std::string out = zelkor::tools::detail::_read_execute(Json{{"filePath", argv[2]}}, nullptr).text;
    std::fwrite(out.data(), 1, std::min<size_t>(out.size(), 200), stdout);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) std::ofstream(argv[3]) << std::stol(line.substr(6));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
