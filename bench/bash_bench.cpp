// bash "true" against spawning "sh -c true" directly and waiting for it, in
// the same run. The difference is the tool's own cost: the pipe, the reading
// loop, tracking and the answer text.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "tools/bash.h"

extern char** environ;

namespace {

void BM_bash_true(benchmark::State& state) {
  zelkor::tools::Json args = {{"command", "true"}};
  for (auto _ : state) benchmark::DoNotOptimize(zelkor::tools::detail::_bash_execute(args, nullptr));
}

void BM_sh_true_reference(benchmark::State& state) {
  const char* argv[] = {"/bin/sh", "-c", "true", nullptr};
  for (auto _ : state) {
    pid_t pid;
    posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    int status;
    waitpid(pid, &status, 0);
  }
}

void BM_bash_5mb_output(benchmark::State& state) {
  zelkor::tools::Json args = {{"command", "head -c 5000000 /dev/zero"}};
  for (auto _ : state) benchmark::DoNotOptimize(zelkor::tools::detail::_bash_execute(args, nullptr));
}

}  // namespace

BENCHMARK(BM_bash_true)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_sh_true_reference)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_bash_5mb_output)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

BENCHMARK_MAIN();
