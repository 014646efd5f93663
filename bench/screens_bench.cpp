// Pickers and dialogs: opening the session picker over many stored sessions,
// the file picker over a folder of 100,000 entries, and a key to its frame.
// Each figure has its reference in the same run: reading the same session
// bytes raw, and `ls -f | sort` of the same folder.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "store/session.h"
#include "tui/app.h"
#include "ui/screens/command_menu.h"
#include "ui/screens/file_picker.h"
#include "ui/screens/list_pickers.h"

namespace fs = std::filesystem;
using namespace zelkor;

namespace {

// A data directory with `count` sessions of about `bytes` each, made once.
fs::path session_dir(int count, size_t bytes) {
  // The count and size are part of the name, so each pair of arguments keeps its own directory,
  // and a change of either builds a new one.
  fs::path dir = fs::temp_directory_path() / ("zelkor-bench-sessions-" + std::to_string(count) + "-" +
                                              std::to_string(bytes));
  ::setenv("ZELKOR_DATA_DIR", dir.c_str(), 1);
  // The environment variable is set before this early return, because the store calls made later
  // need it for a reused directory as well.
  if (fs::exists(dir / "done")) return dir;
  // Without the marker, an earlier run stopped partway; its leftovers are removed so that they
  // don't add to the count.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Ten messages share the size: 50,000 bytes give chunks of 5,000. Titles, roles and JSON come on
  // top, hence "about".
  std::string chunk(bytes / 10, 'w');
  for (int i = 0; i < count; ++i) {
    store::Session s = store::create_session("2025-01-02 10:30 - Session " + std::to_string(i));
    for (int m = 0; m < 10; ++m)
      s.messages.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", chunk}});
    store::save(s);
  }
  // Written last, so the marker exists only once the loop has run to its end.
  std::ofstream(dir / "done") << "";
  return dir;
}

fs::path big_folder() {
  fs::path dir = fs::temp_directory_path() / "zelkor-bench-100k";
  if (fs::exists(dir / "zz-done")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  // 7919 shares no factor with 100,000, so the products modulo 100,000 never repeat and the files
  // are created out of numeric order: i = 1 makes file-7919, i = 13 makes file-2947. Every 50th
  // entry is a directory instead, 2,000 in all, leaving 98,000 empty files.
  for (int i = 0; i < 100000; ++i) {
    std::string name = "file-" + std::to_string((i * 7919) % 100000);
    if (i % 50 == 0) fs::create_directory(dir / ("dir-" + std::to_string(i)));
    else std::ofstream(dir / name);
  }
  std::ofstream(dir / "zz-done");
  return dir;
}

double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The snapshot belongs to the measured work: callers time the push and the first drawing together.
void open_and_draw(tui::App& app, std::unique_ptr<tui::Screen> screen) {
  app.push_screen(std::move(screen));
  app.snapshot();
}

void BM_SessionPickerOpen(benchmark::State& state) {
  fs::path dir = session_dir(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  double picker = 0, raw = 0;
  long long held = 0;
  int n = 0;
  for (auto _ : state) {
    // Reference: every session file read whole, nothing parsed.
    raw += seconds_of([&] {
      size_t total = 0;
      for (const auto& e : fs::directory_iterator(dir / "sessions")) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        total += text.size();
      }
      benchmark::DoNotOptimize(total);
    });
    // A new App for each iteration, started outside the timing, so no earlier picker is on its
    // stack.
    tui::App app;
    app.start_headless(100, 30);
    // Taken after the App has started, so its own setup isn't counted as the picker's memory.
    size_t before = mallinfo2().uordblks;
    picker += seconds_of([&] {
      // The session list is built inside the timed call, so reading the store counts towards
      // opening.
      open_and_draw(app, std::make_unique<ui::SessionPickerScreen>(store::list_infos(), ""));
    });
    // The App is still alive here, so what the open screen keeps is included. The casts to signed
    // let a shrinking heap give a negative difference rather than wrap.
    held += static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(before);
    ++n;
  }
  state.counters["open_ms"] = picker / n * 1000;
  state.counters["raw_read_ms"] = raw / n * 1000;
  state.counters["ratio"] = picker / raw;
  state.counters["held_kib"] = static_cast<double>(held / n) / 1024.0;
}
// Both cases hold about 50 MB of message text, as 1,000 small sessions or 50 large ones, which
// separates the cost per file from the cost per byte.
BENCHMARK(BM_SessionPickerOpen)->Args({1000, 50000})->Args({50, 1000000})->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FilePickerOpen(benchmark::State& state) {
  fs::path dir = big_folder();
  double picker = 0, ls = 0;
  int n = 0;
  for (auto _ : state) {
    // With -f, ls lists in directory order, so sort does the only sorting, by byte value under
    // LC_ALL=C.
    std::string cmd = "cd '" + dir.string() + "' && ls -f | LC_ALL=C sort > /dev/null";
    ls += seconds_of([&] { benchmark::DoNotOptimize(std::system(cmd.c_str())); });
    tui::App app;
    app.start_headless(100, 30);
    picker += seconds_of([&] { open_and_draw(app, std::make_unique<ui::FilePickerScreen>(dir.string())); });
    ++n;
  }
  state.counters["open_ms"] = picker / n * 1000;
  state.counters["ls_sort_ms"] = ls / n * 1000;
  state.counters["ratio"] = picker / ls;
}
BENCHMARK(BM_FilePickerOpen)->Iterations(5)->Unit(benchmark::kMillisecond);

// A key to its frame, in the file picker over 100,000 entries and in the
// command menu.
void BM_KeyToFrame(benchmark::State& state) {
  tui::App app;
  app.start_headless(100, 30);
  bool files = state.range(0) == 0;
  if (files) app.push_screen(std::make_unique<ui::FilePickerScreen>(big_folder().string()));
  else app.push_screen(std::make_unique<ui::CommandMenuScreen>());
  // Draws the opened screen before the loop, keeping that first frame out of the key timings.
  app.snapshot();
  tui::KeyEvent down{"down", 0}, up{"up", 0};
  double move = 0, filter = 0;
  int n = 0;
  for (auto _ : state) {
    // Down and up form a pair that undoes itself, so the iterations don't wander down the list;
    // half the pair's time is the figure for one key.
    move += seconds_of([&] {
      app.feed(down);
      app.feed(up);
    }) / 2;
    // The backspace takes the typed letter out again, so the filter doesn't grow; the figure
    // averages narrowing and widening the list.
    filter += seconds_of([&] {
      app.feed_bytes("e");
      app.feed(tui::KeyEvent{"backspace", 0});
    }) / 2;
    ++n;
  }
  state.counters["move_ms"] = move / n * 1000;
  state.counters["filter_key_ms"] = filter / n * 1000;
}
// Argument 0 measures the file picker, 1 the command menu.
BENCHMARK(BM_KeyToFrame)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
