// Frame costs of the terminal toolkit on a 200x60 screen over a scroll view of
// 2,000 blocks: an unchanged frame, a full redraw, and the bytes a one-cell
// change writes.
#include <benchmark/benchmark.h>

#include <memory>

#include "tui/renderer.h"
#include "tui/scroll.h"
#include "tui/text.h"
#include "tui/textarea.h"

using namespace zelkor::tui;

namespace {

constexpr int W = 200, H = 60;

struct Scene {
  Widget root;
  ScrollView* log;
  TextArea* input;
  std::vector<Text*> blocks;
  Canvas canvas{W, H};
  Renderer renderer;

  Scene() {
    root.box.background = Color::parse("#0a0a0a");
    log = root.mount(std::make_unique<ScrollView>("log"));
    for (int i = 0; i < 2000; ++i) {
      Spans s{{"#" + std::to_string(i) + " ", fg("#9d7cd8").bold()}};
      if (i % 3 == 0)
        s.push_back({"A block of text long enough to wrap on a narrower terminal, with some words in it. "
                     "Second sentence of the block for good measure.",
                     fg("#eeeeee")});
      else if (i % 3 == 1)
        s.push_back({"Wide \u4e2d\u6587 and emoji \U0001F600 with a\nsecond line", fg("#808080")});
      else
        s.push_back({"success", fg("#7fd88f")});
      auto* b = log->mount(std::make_unique<Text>(std::move(s)));
      b->box.margin = Edges{0, 0, 1, 0};
      blocks.push_back(b);
    }
    input = root.mount(std::make_unique<TextArea>("input"));
    input->box.dock_bottom = true;
    input->box.border = Border::solid();
    input->set_text("some typed text");
    log->scroll_end();
    frame();
  }

  /// What the application does per frame: draw the tree, diff, produce bytes.
  std::string frame() {
    canvas.clear(Color::parse("#0a0a0a"), Color::parse("#eeeeee"));
    ++canvas.frame;
    root.render(canvas, Rect{0, 0, W, H}, Style{});
    return renderer.render(canvas, ColorDepth::TRUECOLOR);
  }
};

void BM_UnchangedFrame(benchmark::State& state) {
  Scene s;
  size_t bytes = 0;
  for (auto _ : state) bytes += s.frame().size();
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnchangedFrame)->Unit(benchmark::kMicrosecond);

void BM_FullRedraw(benchmark::State& state) {
  Scene s;
  for (auto _ : state) {
    s.renderer.invalidate();
    benchmark::DoNotOptimize(s.frame());
  }
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMicrosecond);

// Every row changes: the view moves by a page each frame.
void BM_PageScrollFrame(benchmark::State& state) {
  Scene s;
  bool up = true;
  size_t bytes = 0;
  for (auto _ : state) {
    up ? s.log->page_up() : s.log->page_down();
    up = !up;
    bytes += s.frame().size();
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PageScrollFrame)->Unit(benchmark::kMicrosecond);

// One character typed into the input: one cell changes on screen.
void BM_OneCellChange(benchmark::State& state) {
  Scene s;
  size_t bytes = 0;
  bool add = true;
  for (auto _ : state) {
    if (add)
      s.input->insert("x");
    else
      s.input->on_key(KeyEvent{"backspace", 0});
    add = !add;
    bytes += s.frame().size();
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OneCellChange)->Unit(benchmark::kMicrosecond);

// Building the scene and drawing its first frame: the in-process part of a
// start-up with 2,000 blocks.
void BM_BuildAndFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    Scene s;
    benchmark::DoNotOptimize(s.canvas.at(0, 0));
  }
}
BENCHMARK(BM_BuildAndFirstFrame)->Unit(benchmark::kMillisecond);

// Reference for the figures above: copying one 200x60 frame of cells, the
// least any frame costs.
void BM_ReferenceFrameCopy(benchmark::State& state) {
  Scene s;
  Canvas copy(W, H);
  for (auto _ : state) {
    copy = s.canvas;
    benchmark::DoNotOptimize(copy.at(0, 0));
  }
}
BENCHMARK(BM_ReferenceFrameCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
