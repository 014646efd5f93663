// A keystroke's frame while a 20 MB session is being saved, against the same
// keystrokes with no save, measured in the same run. The application runs
// headless in this process with the session resumed; a save is what a mode
// switch asks for (the turn's save points do the same). The stores:
//   none     no save at all: the reference
//   switch   the mode switch in a new conversation, which it does not save:
//            what the switch itself costs the loop (its notification, the
//            status bar), the floor for the arrival
//   discard  the mode switch in the long session with a store that drops
//            the save it is handed: the switch and the save's snapshot
//   worker   the file store the application uses (writes on its own thread)
//   inline   the same file written on the loop at each save (what saving
//            cost the loop before the store had its thread), for scale
// For each, the frame time of keystrokes typed while the save's write runs
// (from the key to its frame), and of a key that arrives at the moment the
// save is asked for (from that moment: the save's work on the loop counts).
//
//   session_save_bench [--samples N] [--megabytes M]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/models.h"
#include "core/settings.h"
#include "store/session.h"
#include "store/session_store.h"
#include "ui/app/app.h"

namespace {

using namespace zelkor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The file written on the calling thread at every save: the loop waits for
// the disk, as it did before the store had a thread.
class InlineStore : public store::SessionStore {
 public:
  void save(store::Session session) override { store::save(session); }
  void save_now(store::Session session) override { store::save(session); }
  std::optional<store::Session> load(std::string_view id) override { return store::load(id); }
  std::vector<store::SessionInfo> list() override { return store::list_infos(); }
  void remove(std::string_view id) override { store::delete_session(id); }
  void flush(std::function<void()> done) override { done(); }
  void wait_idle() override {}
};

// Takes every save and drops it: the mode switch's own work, without a
// save's, for the arrival figure's floor.
class DiscardStore : public InlineStore {
 public:
  void save(store::Session) override {}
};

struct Figures {
  std::vector<double> typing;   // keys typed while the write runs
  std::vector<double> arrival;  // a key arriving as the save is asked for
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// One key and the frame that shows it; milliseconds from `t0`.
double key_frame(ui::ZelkorApp& app, Clock::time_point t0) {
  uint64_t before = app.frame_count();
  app.feed_bytes("x");
  while (app.frame_count() == before) app.run_for(0.0002);
  return ms_since(t0);
}

// Lets the frame interval pass, so the next key's frame is drawn at once.
void settle(ui::ZelkorApp& app) { app.run_for(0.02); }

Figures measure(const std::string& kind, const std::string& session_id, int samples) {
  Settings settings;
  settings.model = "bench-model";
  settings.provider_url = "http://127.0.0.1:9/v1";  // refused at once: no models to wait for
  settings.provider_api_key = "k";
  // "switch": a new conversation, which a mode switch does not save.
  ui::ZelkorApp app(settings, kind == "switch" ? std::string() : session_id);
  std::atomic<int> writing{0};
  std::shared_ptr<store::SessionStore> inner;
  if (kind == "worker")
    inner = store::make_file_session_store([&](const store::Session&) { ++writing; });
  else if (kind == "discard" || kind == "switch")
    inner = std::make_shared<DiscardStore>();
  else
    inner = std::make_shared<InlineStore>();
  app.set_session_store(inner);
  app.start_headless(120, 40);
  while (!app.started()) app.run_for(0.01);
  settle(app);

  if (kind == "none") {
    // What a save costs the loop, in parts: the messages' shared file texts
    // (what save_session hands over), against building every message's
    // stored form anew (what a save did before the texts were kept).
    auto t0 = Clock::now();
    store::MessageTexts texts;
    texts.update(app.messages().size(), [&](size_t i) -> const auto& { return app.messages()[i].stored_form(); });
    double shared = ms_since(t0);
    t0 = Clock::now();
    std::vector<store::Json> dicts;
    for (const auto& m : app.messages()) dicts.push_back(m.to_dict());
    double to_dict = ms_since(t0);
    std::printf("loop's part of a save of %zu messages: their shared texts %.3f ms; built anew %.2f ms (%zu bytes a message)\n",
                texts.size(), shared, to_dict, sizeof(api::Message));
  }
  Figures f;
  const char* modes[] = {"plan", "build"};
  for (int i = 0; i < samples; ++i) {
    settle(app);
    if (kind == "none") {
      f.arrival.push_back(key_frame(app, Clock::now()));
      settle(app);
      for (int k = 0; k < 5; ++k) {
        f.typing.push_back(key_frame(app, Clock::now()));
        app.run_for(0.005);
      }
      continue;
    }
    // A key arrives as the save is asked for: it is handled after it.
    auto t0 = Clock::now();
    int writes_before = writing.load();
    app.action_open_modes(std::string(modes[i % 2]));
    f.arrival.push_back(key_frame(app, t0));
    // Keys typed while the write runs on the store's thread.
    if (kind == "worker") {
      while (writing.load() == writes_before) std::this_thread::yield();
      std::atomic<bool> done{false};
      app.session_store().flush([&] { done = true; });
      while (!done.load()) {
        f.typing.push_back(key_frame(app, Clock::now()));
        app.run_for(0.005);
      }
    } else if (kind == "discard" || kind == "switch") {
      settle(app);
      f.typing.push_back(key_frame(app, Clock::now()));
    } else {
      // The write was done on the loop, inside the save: nothing runs now.
      f.typing.push_back(key_frame(app, Clock::now()));
    }
  }
  app.exit(0);
  while (app.running()) app.run_for(0.01);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 40;
  int megabytes = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--samples") samples = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--megabytes") megabytes = std::atoi(argv[i + 1]);
  }
  fs::path data = fs::temp_directory_path() / ("zelkor-save-bench-" + std::to_string(getpid()));
  fs::create_directories(data);
  setenv("ZELKOR_DATA_DIR", data.c_str(), 1);
  setenv("ZELKOR_CATALOG_URL", "http://127.0.0.1:9/catalog", 1);
  setenv("ZELKOR_VERSION_URL", "http://127.0.0.1:9/version.txt", 1);

  // A long conversation: turns of a prompt, an answer with text and a tool
  // call, and its 8 KB result.
  store::Session s = store::create_session("2026-01-02 03:04 - Long work", "bench-model");
  s.messages.push_back(api::Message::system("instructions").to_dict());
  std::string output(8000, 'o');
  for (size_t bytes = 0, turn = 0; bytes < static_cast<size_t>(megabytes) << 20; ++turn) {
    std::string id = "call_" + std::to_string(turn);
    s.messages.push_back(api::Message::user("step " + std::to_string(turn) + " please").to_dict());
    s.messages.push_back(api::Message::assistant_with_calls("Looking at part " + std::to_string(turn) + ".",
                                                            {{id, "read", R"({"filePath": "src/a.cpp"})"}}, 1000)
                             .to_dict());
    s.messages.push_back(api::Message::tool(id, output).to_dict());
    s.messages.push_back(api::Message::make(api::RoleKind::assistant, "Done with part " + std::to_string(turn)).to_dict());
    bytes += output.size() + 300;
  }
  store::save(s);
  double file_mb = static_cast<double>(fs::file_size(store::get_sessions_dir() / (s.id + ".json"))) / (1 << 20);
  std::printf("session file: %.1f MB, %zu messages; %d saves per store; load average %s", file_mb, s.messages.size(),
              samples, [] {
                static char buf[64] = {0};
                if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
                  if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
                  std::fclose(f);
                }
                return buf;
              }());

  std::printf("%-8s %14s %14s %16s %16s\n", "store", "typing p50 ms", "typing p95 ms", "arrival p50 ms",
              "arrival p95 ms");
  double ref_typing = 0, ref_arrival = 0;
  for (const char* kind : {"none", "switch", "discard", "worker", "inline"}) {
    Figures f = measure(kind, s.id, samples);
    double t95 = percentile(f.typing, 0.95), a95 = percentile(f.arrival, 0.95);
    if (std::string(kind) == "none") {
      ref_typing = t95;
      ref_arrival = a95;
    }
    std::printf("%-8s %14.2f %14.2f %16.2f %16.2f   (p95 vs none: typing %.2fx, arrival %.2fx; %zu typing samples)\n",
                kind, percentile(f.typing, 0.5), t95, percentile(f.arrival, 0.5), a95, ref_typing > 0 ? t95 / ref_typing : 0,
                ref_arrival > 0 ? a95 / ref_arrival : 0, f.typing.size());
  }
  fs::remove_all(data);
  return 0;
}
