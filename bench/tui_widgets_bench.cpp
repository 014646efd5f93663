// The toolkit's widgets under the application's heaviest loads:
// - a Markdown answer of 100 KB streaming at 2,000 tokens/s (4 bytes a token,
//   a frame every 1/60 s): one second of stream at the end of the answer,
//   laid out and drawn as the view does it, against a full re-render per
//   frame (the reference, same run). "core_pct" is the share of one core
//   that second of stream costs;
// - a list of 100,000 rows: one cursor move with its frame (drawn and
//   diffed into terminal bytes), and one filter keystroke over 100,000
//   names (match, hand the rows over, draw), against the bare matching loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "markdown_answer.h"
#include "tui/list_view.h"
#include "tui/markdown.h"
#include "tui/markdown_view.h"
#include "tui/renderer.h"

using namespace zelkor::tui;

namespace {

// About `kb` KB of the kind of answer a model writes.
std::string answer(size_t kb) {
  return zelkor::bench::markdown_answer({.min_bytes = kb * 1024, .paragraphs = 12, .code_lines = 20});
}

constexpr int TOKENS_PER_SECOND = 2000, TOKEN_BYTES = 4, FPS = 60;

// The last second of the stream: the text before it, and the bytes of it.
struct Stream {
  std::string before, second;
  Stream() {
    std::string all = answer(100);
    size_t n = TOKENS_PER_SECOND * TOKEN_BYTES;
    before = all.substr(0, all.size() - n);
    second = all.substr(all.size() - n);
  }
};

const Stream& stream() {
  static const Stream s;
  return s;
}

// One frame of the view: measured, then its visible rows drawn.
void frame(MarkdownView& view, Canvas& canvas) {
  int h = view.outer_height(100);
  canvas.clear();
  view.render(canvas, Rect{0, 0, 100, std::min(h, 40)}, Style{});
  benchmark::DoNotOptimize(canvas.at(0, 0));
}

void BM_StreamIncremental(benchmark::State& state) {
  const Stream& s = stream();
  Canvas canvas(100, 40);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MarkdownView view;
    view.append(s.before);
    frame(view, canvas);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    size_t per_frame = static_cast<size_t>(TOKENS_PER_SECOND / FPS);
    size_t tokens = 0;
    for (size_t i = 0; i < s.second.size(); i += TOKEN_BYTES) {
      view.append(std::string_view(s.second).substr(i, TOKEN_BYTES));
      if (++tokens % per_frame == 0) frame(view, canvas);
    }
    frame(view, canvas);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["core_pct"] = 100.0 * seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamIncremental)->Unit(benchmark::kMillisecond);

// The reference: the same second of stream with the whole text rendered
// again at each frame.
void BM_StreamFullRenderReference(benchmark::State& state) {
  const Stream& s = stream();
  double seconds = 0;
  for (auto _ : state) {
    std::string text = s.before;
    auto t0 = std::chrono::steady_clock::now();
    size_t per_frame = static_cast<size_t>(TOKENS_PER_SECOND / FPS);
    size_t tokens = 0;
    for (size_t i = 0; i < s.second.size(); i += TOKEN_BYTES) {
      text.append(std::string_view(s.second).substr(i, TOKEN_BYTES));
      if (++tokens % per_frame == 0) benchmark::DoNotOptimize(render_markdown(text, 100));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["core_pct"] = 100.0 * seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamFullRenderReference)->Unit(benchmark::kMillisecond)->Iterations(2);

std::vector<std::string> names(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back("src/module_" + std::to_string(i % 997) + "/file_" + std::to_string(i) + (i % 3 ? ".cpp" : ".h"));
  return out;
}

void BM_ListCursorMoveAndFrame(benchmark::State& state) {
  auto all = names(100'000);
  ListView list;
  list.set_rows(all.size(), [&](size_t i) { return Spans{{all[i], {}}}; });
  Canvas canvas(80, 24);
  Renderer renderer;
  auto draw = [&] {
    canvas.clear();
    list.render(canvas, Rect{0, 0, 80, 24}, Style{});
    benchmark::DoNotOptimize(renderer.render(canvas, ColorDepth::TRUECOLOR));
  };
  draw();
  list.on_key(KeyEvent{"pagedown", 0});  // the selection in the middle of the view
  size_t n = 0;
  for (auto _ : state) {
    list.on_key(KeyEvent{(n++ & 1) ? "up" : "down", 0});
    draw();
  }
}
BENCHMARK(BM_ListCursorMoveAndFrame)->Unit(benchmark::kMicrosecond);

bool contains_ci(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != hay.end();
}

// The names that hold filter `k` (of four, in turn).
void match(const std::vector<std::string>& all, size_t k, std::vector<size_t>& shown) {
  static const char* const FILTERS[] = {"file_1", "module_9", "7.h", "e_42"};
  std::string_view f = FILTERS[k % 4];
  shown.clear();
  for (size_t i = 0; i < all.size(); ++i)
    if (contains_ci(all[i], f)) shown.push_back(i);
}

// One keystroke of a filter field over 100,000 names: match them all, hand
// the matches to the list, draw the frame.
void BM_ListFilterKeystroke(benchmark::State& state) {
  auto all = names(100'000);
  ListView list;
  std::vector<size_t> shown;
  Canvas canvas(80, 24);
  Renderer renderer;
  size_t k = 0;
  for (auto _ : state) {
    match(all, k++, shown);
    list.set_rows(shown.size(), [&](size_t i) { return Spans{{all[shown[i]], {}}}; });
    canvas.clear();
    list.render(canvas, Rect{0, 0, 80, 24}, Style{});
    benchmark::DoNotOptimize(renderer.render(canvas, ColorDepth::TRUECOLOR));
  }
}
BENCHMARK(BM_ListFilterKeystroke)->Unit(benchmark::kMillisecond);

// The reference: the matching loop alone.
void BM_FilterMatchingReference(benchmark::State& state) {
  auto all = names(100'000);
  std::vector<size_t> shown;
  size_t k = 0;
  for (auto _ : state) {
    match(all, k++, shown);
    benchmark::DoNotOptimize(shown.data());
  }
}
BENCHMARK(BM_FilterMatchingReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
