// Snapshots of a project of 20,000 files / 200 MB (200 folders of 100 text
// files of 10,000 bytes, in a git repository):
//   BM_first_snapshot      the first snapshot into a fresh data folder; each
//                          iteration also runs the reference, `git add -A &&
//                          git write-tree` into a fresh scratch repository,
//                          and reports it (git_ms) and our time over it (ratio)
//   BM_unchanged_snapshot  a snapshot with nothing changed since the last one
//                          (the stat-based index: no file is read)
//   BM_one_file_changed    a snapshot after one file changed
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "checkpoints/checkpoints.h"

namespace {

namespace fs = std::filesystem;
using zelkor::checkpoints::Checkpoints;

constexpr int FOLDERS = 200;
constexpr int FILES_PER_FOLDER = 100;
constexpr size_t FILE_BYTES = 10000;

const fs::path& base() {
  static const fs::path dir = fs::temp_directory_path() / ("zelkor-ckpt-bench-" + std::to_string(::getpid()));
  return dir;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

/// The project tree, made once per run: text lines of pseudo-random words, so
/// that compression works as hard as on source code.
const fs::path& project() {
  static const fs::path dir = [] {
    fs::path p = base() / "project";
    fs::remove_all(base());
    fs::create_directories(p);
    run("git init -q '" + p.string() + "'");
    uint64_t x = 0x9E3779B97F4A7C15ull;
    std::string text;
    for (int d = 0; d < FOLDERS; ++d) {
      fs::path folder = p / ("dir" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < FILES_PER_FOLDER; ++f) {
        text.clear();
        while (text.size() < FILE_BYTES) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          int len = 2 + static_cast<int>(x % 9);
          for (int i = 0; i < len; ++i) text += static_cast<char>('a' + ((x >> (i * 5)) % 26));
          text += (x % 11 == 0) ? '\n' : ' ';
        }
        text.resize(FILE_BYTES - 1);
        text += '\n';
        std::ofstream(folder / ("file" + std::to_string(f) + ".txt"), std::ios::binary) << text;
      }
    }
    return p;
  }();
  return dir;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_first_snapshot(benchmark::State& state) {
  const fs::path& p = project();
  double ours = 0, git = 0;
  int round = 0;
  for (auto _ : state) {
    fs::path data = base() / ("data" + std::to_string(round));
    fs::path scratch = base() / ("scratch" + std::to_string(round));
    ++round;
    auto start = std::chrono::steady_clock::now();
    Checkpoints c(p, data);
    auto pending = c.begin_turn("bench", "first");
    double t = seconds_since(start);
    if (!pending) state.SkipWithError(pending.error().message.c_str());
    state.SetIterationTime(t);
    ours += t;

    start = std::chrono::steady_clock::now();
    run("git init -q --bare '" + scratch.string() + "' && cd '" + p.string() + "' && GIT_DIR='" + scratch.string() +
        "' GIT_WORK_TREE=. git add -A && GIT_DIR='" + scratch.string() + "' git write-tree >/dev/null");
    git += seconds_since(start);
    fs::remove_all(data);
    fs::remove_all(scratch);
  }
  state.counters["git_ms"] = git * 1000 / round;
  state.counters["ratio"] = ours / git;
}
BENCHMARK(BM_first_snapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_unchanged_snapshot(benchmark::State& state) {
  const fs::path& p = project();
  fs::path data = base() / "data-unchanged";
  Checkpoints c(p, data);
  if (!c.begin_turn("bench", "first")) state.SkipWithError("first snapshot failed");
  for (auto _ : state) {
    auto pending = c.begin_turn("bench", "again");
    if (!pending) state.SkipWithError(pending.error().message.c_str());
    benchmark::DoNotOptimize(pending);
  }
  fs::remove_all(data);
}
BENCHMARK(BM_unchanged_snapshot)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_one_file_changed(benchmark::State& state) {
  const fs::path& p = project();
  fs::path data = base() / "data-one";
  Checkpoints c(p, data);
  if (!c.begin_turn("bench", "first")) state.SkipWithError("first snapshot failed");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(p / "dir7" / "changing.txt", std::ios::binary) << "version " << n++ << "\n";
    state.ResumeTiming();
    auto pending = c.begin_turn("bench", "again");
    if (!pending) state.SkipWithError(pending.error().message.c_str());
  }
  fs::remove(p / "dir7" / "changing.txt");
  fs::remove_all(data);
}
BENCHMARK(BM_one_file_changed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// The tree and the data folders go when the run ends (200 MB and more).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(base(), ec);
  return 0;
}
