// The prompt input's keystroke to frame, in process: one key typed (and one
// Backspace, so the draft keeps its size) at the end of a draft, handled and
// drawn as a frame of the whole screen (log, input, status bar) at 120x40.
// Drafts: empty (the reference, same run), 100 KB in lines of about 80
// columns (pasted code), and 100 KB in one line (pasted minified data).
// Target: under 2 ms a key with 100 KB, at most 3x the empty draft.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "tui/app.h"
#include "tui/scroll.h"
#include "tui/text.h"
#include "ui/widgets/chat_input.h"
#include "ui/widgets/status_bar.h"

using namespace zelkor;

namespace {

class InputApp : public tui::App {
 public:
  void compose(tui::Screen& main) override {
    auto* log = main.mount(std::make_unique<tui::ScrollView>("chat-area"));
    log->box.height = tui::Dim::fr(1);
    for (int i = 0; i < 200; ++i)
      log->mount(std::make_unique<tui::Text>("Block " + std::to_string(i) + " of the transcript stand-in.", tui::Style{}));
    auto* bottom = main.mount(std::make_unique<tui::Widget>("bottom-zone"));
    bottom->box.dock_bottom = true;
    input = bottom->mount(std::make_unique<ui::ChatInput>("chat-input", std::make_shared<ui::PromptHistory>()));
    auto* bar = bottom->mount(std::make_unique<ui::StatusBar>());
    bar->set_model_name("some-model");
  }
  void on_mount() override { input->focus(); }
  ui::ChatInput* input = nullptr;
};

std::string draft(int kind) {
  std::string d;
  if (kind == 0) return d;
  const std::string line = "    value_count = compute_the_next_value(previous_value, \"some text here\", 42);";
  while (d.size() < 100 * 1024) d += kind == 1 ? line + "\n" : line + " ";
  return d;
}

void BM_Keystroke(benchmark::State& state) {
  InputApp app;
  app.start_headless(120, 40);
  app.input->set_text(draft(static_cast<int>(state.range(0))));
  app.snapshot();
  for (auto _ : state) {
    app.feed_bytes("x");
    app.feed_bytes("\x7f");
  }
  state.SetItemsProcessed(state.iterations() * 2);
  // Seconds per key (Backspace included), shown with its unit prefix.
  state.counters["per_key"] =
      benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(state.range(0) == 0 ? "empty draft (reference)" : state.range(0) == 1 ? "100 KB in lines" : "100 KB, one line");
}

}  // namespace

BENCHMARK(BM_Keystroke)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
