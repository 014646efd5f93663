// Rendering a long Markdown answer to terminal lines, highlighting included,
// against parsing the same text to HTML with cmark-gfm alone (the reference).
// Also prints what loading the highlighter costs at start-up (time and
// resident memory), the figure behind loading it on first use, and what the
// first highlighted blocks add after it, split by kind of page (a library's
// clean pages are shared with other processes; dirty ones are this one's).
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

struct Pages {
  long rss = 0, pss = 0, private_dirty = 0, shared_clean = 0;
};

Pages pages() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kb = 0;
  std::string unit;
  Pages p;
  while (in >> key) {
    if (key.back() != ':' || !(in >> kb >> unit)) {
      in.clear();
      in.ignore(4096, '\n');
      continue;
    }
    if (key == "Rss:") p.rss = kb;
    if (key == "Pss:") p.pss = kb;
    if (key == "Private_Dirty:") p.private_dirty = kb;
    if (key == "Shared_Clean:") p.shared_clean = kb;
  }
  return p;
}

// Runs `step` and prints its time and what it added to each kind of page.
template <class F>
void measure(const char* what, F&& step) {
  Pages a = pages();
  auto t0 = std::chrono::steady_clock::now();
  step();
  auto t1 = std::chrono::steady_clock::now();
  Pages b = pages();
  std::printf("%-22s %6.1f ms  Rss %+6ld KB  Pss %+6ld KB  private dirty %+6ld KB  shared clean %+6ld KB\n", what,
              std::chrono::duration<double, std::milli>(t1 - t0).count(), b.rss - a.rss, b.pss - a.pss,
              b.private_dirty - a.private_dirty, b.shared_clean - a.shared_clean);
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
  const std::string cpp =
      "#include <vector>\nint main() {\n  std::vector<int> v{1, 2, 3};\n  for (int x : v) return x;  // one\n}\n";
  measure("first block (C++)", [&] { benchmark::DoNotOptimize(zelkor::text::highlight(cpp, "cpp")); });
  measure("next language (Python)",
          [] { benchmark::DoNotOptimize(zelkor::text::highlight("def f(x):\n    return x + 1  # one\n", "python")); });
  measure("same language again", [&] { benchmark::DoNotOptimize(zelkor::text::highlight(cpp + "int y;\n", "cpp")); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
