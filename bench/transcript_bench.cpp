// The transcript under the application's heaviest loads:
// - an answer streaming at 2,000 tokens/s (4 bytes a token) to 100 KB at the
//   end of a transcript of 100 blocks: the last second of it, with the
//   turn's re-render rule (at a line break or every 256 characters), the
//   auto-scroll every 0.05 s and a frame every 1/60 s drawn and diffed into
//   terminal bytes. "core_pct" is the share of one core that second costs
//   (CPU time of the thread);
//   the reference draws and writes the same text as plain lines through the
//   same renderer, with no transcript (same run);
// - one scroll frame (a page up or down, drawn and diffed) over a full
//   transcript of 100 blocks;
// - rebuilding a stored conversation of 200 and of 10,000 messages (the
//   blocks added, pruned, and the first frame), and the heap the display
//   keeps after 1,000 and 10,000 messages;
// - full-screen clears: counted in every frame's bytes ("clears" must be 0).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tui/renderer.h"
#include "ui/transcript/chat_area.h"

using namespace zelkor;
using namespace zelkor::ui;

namespace {

constexpr int WIDTH = 120, HEIGHT = 40;

// CPU time of this thread: the share of a core, whatever else the machine runs.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
constexpr int TOKENS_PER_SECOND = 2000, TOKEN_BYTES = 4, FPS = 60;
const TranscriptLook LOOK = TranscriptLook::for_depth(ColorDepth::TRUECOLOR);

// A model's answer of about `bytes`: paragraphs, a list, a table and code;
// with `html`, a tag the converter knows near its start (models mix some in).
std::string answer_text(size_t bytes, int seed, bool html = false) {
  std::string md = "## Step " + std::to_string(seed) + "\n\n";
  if (html) md += "A first line<br>and a second one.\n\n";
  for (int part = 0; md.size() < bytes; ++part) {
    md += "The change to `parser_" + std::to_string(part) +
          "` keeps the **header** read in one pass; the callers now take the offset it returns and "
          "the tests cover the empty input as well.\n\n";
    if (part % 4 == 1) md += "- one caller updated\n- another one left as it was\n\n";
    if (part % 6 == 2) md += "| file | lines |\n|---|---:|\n| a.cpp | 12 |\n| b.cpp | 40 |\n\n";
    if (part % 5 == 3) {
      md += "```cpp\n";
      for (int l = 0; l < 8; ++l) md += "auto v" + std::to_string(l) + " = parse(text, " + std::to_string(l) + ");\n";
      md += "```\n\n";
    }
  }
  return md;
}

// The texts of a stored conversation, made before any timing starts.
struct Stored {
  std::vector<std::string> prompts, answers, ids;
  Stored() {
    for (int i = 0; i < 64; ++i) {
      prompts.push_back("Please look at step " + std::to_string(i) + " of the parser change.");
      answers.push_back(answer_text(600, i));
    }
    for (int i = 0; i < 10000; ++i) ids.push_back(std::to_string(i));
  }
};
const Stored& stored() {
  static const Stored s;
  return s;
}

// What a stored conversation shows: a prompt, and an answer with a read, a
// bash block, its text and its footer (two blocks per exchange).
void add_exchange(ChatArea& area, int i) {
  const Stored& st = stored();
  const std::string& id = st.ids[static_cast<size_t>(i) % st.ids.size()];
  area.add_user_message(st.prompts[static_cast<size_t>(i) % st.prompts.size()]);
  ChatMessage* m = area.add_assistant_message("");
  m->add_tool_call(make_tool_call("r" + id, "read", R"({"filePath": "/src/parser.cpp", "offset": 10})"));
  m->add_tool_result("r" + id, "10\tint x;\n\n(End of file - total 120 lines)");
  m->add_tool_call(make_tool_call("b" + id, "bash", R"({"command": "ctest -R parser"})"));
  m->add_tool_result("b" + id, "100% tests passed, 0 tests failed out of 12\n\nTotal Test time = 0.4 sec");
  m->set_content(st.answers[static_cast<size_t>(i) % st.answers.size()]);
  m->set_footer("Build", "model", 0);
}

struct Frames {
  tui::Canvas canvas{WIDTH, HEIGHT};
  tui::Renderer renderer;
  size_t bytes = 0, clears = 0, count = 0;
  void draw(tui::Widget& root) {
    canvas.clear();
    root.render(canvas, tui::Rect{0, 0, WIDTH, HEIGHT}, tui::Style{});
    std::string out = renderer.render(canvas, tui::ColorDepth::TRUECOLOR);
    bytes += out.size();
    ++count;
    for (size_t p = out.find("\x1b[2J"); p != std::string::npos; p = out.find("\x1b[2J", p + 1)) ++clears;
  }
};

// A 100 KB answer cut before its last second of stream.
struct Stream {
  std::string before, second;
};
Stream make_stream(bool html) {
  std::string all = answer_text(100 * 1024, 0, html);
  size_t cut = all.size() - TOKENS_PER_SECOND * TOKEN_BYTES;
  return Stream{all.substr(0, cut), all.substr(cut)};
}
const Stream& stream(bool html = false) {
  static const Stream plain = make_stream(false), with_html = make_stream(true);
  return html ? with_html : plain;
}

void BM_StreamIntoTranscript(benchmark::State& state) {
  const Stream& s = stream(state.range(0) != 0);
  double seconds = 0;
  size_t clears = 0, updates = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChatArea area("chat-area", LOOK);
    for (int i = 0; i < 49; ++i) add_exchange(area, i);
    area.add_user_message("Now write it all up.");
    ChatMessage* m = area.add_assistant_message();
    m->new_segment();
    std::string text = s.before;
    m->set_content(text);
    Frames frames;
    frames.draw(area);  // the first frame clears the screen: not counted
    frames.clears = 0;
    state.ResumeTiming();
    double t0 = thread_seconds();
    size_t per_frame = TOKENS_PER_SECOND / FPS, buffered = 0, tokens = 0;
    for (size_t i = 0; i < s.second.size(); i += TOKEN_BYTES) {
      std::string_view token = std::string_view(s.second).substr(i, TOKEN_BYTES);
      text += token;
      buffered += token.size();
      if (token.find('\n') != std::string_view::npos || buffered >= 256) {
        m->set_content(text);
        buffered = 0;
        ++updates;
      }
      if (++tokens % per_frame == 0) {
        if (tokens % (per_frame * 3) == 0) area.scroll_to_bottom();
        if (tokens % (TOKENS_PER_SECOND * 15 / 100) == 0) m->tick_spinners();
        frames.draw(area);
      }
    }
    m->set_content(text);
    frames.draw(area);
    seconds += thread_seconds() - t0;
    clears += frames.clears;
  }
  state.counters["core_pct"] = 100.0 * seconds / static_cast<double>(state.iterations());
  state.counters["clears"] = static_cast<double>(clears);
  state.counters["updates"] = static_cast<double>(updates) / static_cast<double>(state.iterations());
}
// Arg 1: the answer holds HTML, so it goes through the converter.
BENCHMARK(BM_StreamIntoTranscript)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The reference: the same second of text, its last rows drawn as plain lines
// and written through the same renderer at the same frame rate.
void BM_StreamRawRendererReference(benchmark::State& state) {
  const Stream& s = stream();
  double seconds = 0;
  for (auto _ : state) {
    std::string text = s.before;
    Frames frames;
    tui::Widget none;
    frames.draw(none);
    double t0 = thread_seconds();
    size_t per_frame = TOKENS_PER_SECOND / FPS, tokens = 0;
    for (size_t i = 0; i < s.second.size(); i += TOKEN_BYTES) {
      text.append(std::string_view(s.second).substr(i, TOKEN_BYTES));
      if (++tokens % per_frame == 0) {
        frames.canvas.clear();
        // The last HEIGHT lines of the text, one per row.
        size_t end = text.size(), start = end;
        int rows = 0;
        while (start > 0 && rows < HEIGHT) {
          start = text.rfind('\n', start - 1);
          if (start == std::string::npos) {
            start = 0;
            break;
          }
          ++rows;
        }
        int y = 0;
        for (size_t p = start; p < end && y < HEIGHT; ++y) {
          size_t nl = text.find('\n', p);
          if (nl == std::string::npos) nl = end;
          tui::draw_spans(frames.canvas, 0, y, {{text.substr(p, nl - p), {}}}, {}, WIDTH);
          p = nl + 1;
        }
        benchmark::DoNotOptimize(frames.renderer.render(frames.canvas, tui::ColorDepth::TRUECOLOR));
      }
    }
    seconds += thread_seconds() - t0;
  }
  state.counters["core_pct"] = 100.0 * seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamRawRendererReference)->Unit(benchmark::kMillisecond)->Iterations(5);

// A page up or down over a full transcript, drawn and diffed.
void BM_ScrollFrame(benchmark::State& state) {
  ChatArea area("chat-area", LOOK);
  for (int i = 0; i < 50; ++i) add_exchange(area, i);
  Frames frames;
  frames.draw(area);
  area.scroll_to_bottom(true);
  frames.draw(area);
  frames.clears = 0;
  size_t n = 0;
  for (auto _ : state) {
    // Up through the middle of the transcript and back down.
    if ((n++ / 20) % 2 == 0)
      area.user_scroll_up();
    else
      area.user_scroll_down();
    frames.draw(area);
  }
  state.counters["blocks"] = static_cast<double>(area.block_count());
  state.counters["clears"] = static_cast<double>(frames.clears);
}
BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMicrosecond);

// A stored conversation shown again, the prune that follows the refresh, and
// the first frame. `skip`: the blocks pruning would remove are skipped
// (skip_blocks) instead of added; else every block is added.
void rebuild(int messages, bool skip) {
  ChatArea area("chat-area", LOOK);
  int exchanges = messages / 2, first = 0;
  if (skip && messages > static_cast<int>(ChatArea::MAX_VISIBLE_WIDGETS)) {
    first = exchanges - static_cast<int>(ChatArea::MAX_VISIBLE_WIDGETS) / 2;
    area.skip_blocks(static_cast<size_t>(first) * 2);
  }
  for (int i = first; i < exchanges; ++i) add_exchange(area, i);
  area.scroll_to_bottom(true);
  area.prune();
  Frames frames;
  frames.draw(area);
  benchmark::DoNotOptimize(frames.bytes);
}

void BM_RebuildAddingEveryBlock(benchmark::State& state) {
  stored();
  for (auto _ : state) rebuild(static_cast<int>(state.range(0)), false);
}
BENCHMARK(BM_RebuildAddingEveryBlock)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RebuildSkippingPrunedBlocks(benchmark::State& state) {
  stored();
  for (auto _ : state) rebuild(static_cast<int>(state.range(0)), true);
}
BENCHMARK(BM_RebuildSkippingPrunedBlocks)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);

// The heap the display holds once a conversation of n messages is shown.
void BM_DisplayHeap(benchmark::State& state) {
  stored();
  size_t held = 0;
  for (auto _ : state) {
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    {
      ChatArea area("chat-area", LOOK);
      for (int i = 0; i < state.range(0) / 2; ++i) add_exchange(area, i);
      area.scroll_to_bottom(true);
      area.prune();
      Frames frames;
      frames.draw(area);
      held = mallinfo2().uordblks - before;
      benchmark::DoNotOptimize(frames.bytes);
    }
  }
  state.counters["heap_kib"] = static_cast<double>(held) / 1024.0;
}
BENCHMARK(BM_DisplayHeap)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
