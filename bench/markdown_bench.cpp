// Rendering a long Markdown answer to terminal lines, highlighting included,
// against parsing the same text to HTML with cmark-gfm alone (the reference).
// Also prints what loading the highlighter costs at start-up (time and
// resident memory), the figure behind loading it on first use.
#include <benchmark/benchmark.h>
#include <cmark-gfm.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "markdown_answer.h"
#include "text/highlight.h"
#include "tui/markdown.h"

namespace {

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// About 50 KB: prose, lists, a table and ten code blocks in five languages.
std::string answer(int salt = 0) { return zelkor::bench::markdown_answer({.salt = salt}); }

void BM_Render50K(benchmark::State& state) {
  std::string md = answer();
  zelkor::tui::render_markdown(md, 100);
  for (auto _ : state) benchmark::DoNotOptimize(zelkor::tui::render_markdown(md, 100));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
  state.counters["bytes"] = static_cast<double>(md.size());
}
BENCHMARK(BM_Render50K)->Unit(benchmark::kMillisecond);

// Every iteration has code never seen before: the highlighter does all the work.
void BM_Render50KFreshCode(benchmark::State& state) {
  int salt = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    std::string md = answer(salt++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(zelkor::tui::render_markdown(md, 100));
  }
}
BENCHMARK(BM_Render50KFreshCode)->Unit(benchmark::kMillisecond);

// The live answer grows by 256 characters (inside its last code block) and
// is rendered again.
void BM_RerenderAfter256(benchmark::State& state) {
  std::string md = answer();
  md.resize(md.size() - 8);  // inside the last code block
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string grown = md;
    for (int k = 0; k < 256; k += 32) grown += "x" + std::to_string(n++ % 10) + " = 1 // added here\n" + std::string(32 - 19 - 2, ' ');
    zelkor::tui::render_markdown(md, 100);
    state.ResumeTiming();
    benchmark::DoNotOptimize(zelkor::tui::render_markdown(grown, 100));
  }
}
BENCHMARK(BM_RerenderAfter256)->Unit(benchmark::kMillisecond);

void BM_Reference_CmarkToHtml(benchmark::State& state) {
  std::string md = answer();
  for (auto _ : state) {
    char* html = cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_DEFAULT);
    benchmark::DoNotOptimize(html);
    free(html);
  }
}
BENCHMARK(BM_Reference_CmarkToHtml)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  long before = rss_kb();
  auto t0 = std::chrono::steady_clock::now();
  zelkor::text::preload_highlighter();
  auto t1 = std::chrono::steady_clock::now();
  long after = rss_kb();
  std::printf("highlighter load: %.1f ms, resident memory +%ld KB (from %ld KB)\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), after - before, before);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
