// grep and glob over /usr/include against the usual command-line tools,
// measured in the same run:
//   grep "static", limit 1,000,000  vs  rg --sort path -c static /usr/include
//   glob "**/*.h", limit 1,000,000  vs  find /usr/include -name '*.h'
// ripgrep is asked to sort by path, which also makes it single-threaded, as
// grep is here. Compare the real-time columns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "tools/search.h"

extern char** environ;

namespace {

using zelkor::tools::Json;

constexpr const char* TREE = "/usr/include";

/// Runs a program with its output sent to /dev/null and waits for it; false
/// when it cannot be started.
bool run_quietly(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) < 2;
}

void BM_grep_static(benchmark::State& state) {
  Json args = {{"pattern", "static"}, {"path", TREE}, {"limit", 1000000}};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = zelkor::tools::detail::_grep_execute(args, nullptr).text;
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ripgrep_reference(benchmark::State& state) {
  for (auto _ : state)
    if (!run_quietly({"rg", "--sort", "path", "-c", "static", TREE})) state.SkipWithError("rg failed (is ripgrep installed?)");
}

void BM_glob_headers(benchmark::State& state) {
  Json args = {{"pattern", "**/*.h"}, {"path", TREE}, {"limit", 1000000}};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = zelkor::tools::detail::_glob_execute(args, nullptr).text;
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_find_reference(benchmark::State& state) {
  for (auto _ : state)
    if (!run_quietly({"find", TREE, "-name", "*.h"})) state.SkipWithError("find failed");
}

// A pattern without a required literal runs the regex on every line.
void BM_grep_regex_every_line(benchmark::State& state) {
  Json args = {{"pattern", "^\\s*#\\s*define\\s+\\w+_H\\b"}, {"path", TREE}, {"limit", 1000000}};
  for (auto _ : state) benchmark::DoNotOptimize(zelkor::tools::detail::_grep_execute(args, nullptr));
}

}  // namespace

BENCHMARK(BM_grep_static)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ripgrep_reference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_glob_headers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_find_reference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_grep_regex_every_line)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
