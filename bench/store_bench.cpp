// Session store and memory tool figures. Each case has a reference measured
// in the same run: raw reads/writes of the same bytes (the I/O floor) and the
// generic nlohmann path (what the store would cost without the fast reader
// and writer).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <sstream>

#include "core/atomic_file.h"
#include "core/json_text.h"
#include "store/session.h"
#include "tools/memory.h"

namespace fs = std::filesystem;
using namespace zelkor;
using Json = nlohmann::ordered_json;

// --- Allocation accounting, for the peak memory of a load -------------------
namespace {
std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};
void note_alloc(void* p) {
  if (!p) return;
  long long now = live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p) live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  note_alloc(p);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t a) {
  void* p = std::aligned_alloc(static_cast<size_t>(a), (n + static_cast<size_t>(a) - 1) / static_cast<size_t>(a) *
                                                           static_cast<size_t>(a));
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

fs::path data_dir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("zelkor-store-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Each group of cases keeps its sessions in a data directory of its own.
void use_dir(const char* group) {
  fs::path d = data_dir() / group;
  fs::create_directories(d);
  setenv("ZELKOR_DATA_DIR", d.c_str(), 1);
}

// A realistic message of about `bytes` bytes: prose, code, quotes, a little
// non-ASCII, and now and then a tool call.
Json message(int i, size_t bytes) {
  static const std::string chunk =
      "The function `parse_header` returns early when the \"magic\" bytes differ; fix it like this:\n"
      "    if (buf[0] != 0x7f) { return std::nullopt; }\t// naïve check\n";
  std::string text;
  while (text.size() < bytes) text += chunk;
  text.resize(bytes);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  text += " #" + std::to_string(i);
  switch (i % 4) {
    case 0: return Json{{"role", "user"}, {"content", text}};
    case 1:
      return Json{{"role", "assistant"},
                  {"content", text},
                  {"tool_calls", Json::array({Json{{"id", "call_" + std::to_string(i)},
                                                   {"type", "function"},
                                                   {"function", Json{{"name", "read"},
                                                                     {"arguments", R"({"filePath": "src/a.cpp"})"}}}}})},
                  {"tokens", 12345 + i}};
    case 2: return Json{{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i - 1)}, {"content", text}};
    default: return Json{{"role", "assistant"}, {"content", text}, {"reasoning_content", "thinking"}};
  }
}

store::Session make_session(const std::string& id, int messages, size_t bytes_each) {
  store::Session s = store::create_session("Bench - " + id);
  s.id = id;
  for (int i = 0; i < messages; ++i) s.messages.push_back(message(i, bytes_each));
  return s;
}

// The file's bytes in one read into a buffer of the right size.
std::string slurp(const fs::path& path) {
  std::string data(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

store::Session& big_session() {
  use_dir("big");
  static store::Session s = [] {
    store::Session b = make_session("big000000000", 5000, 4000);
    store::save(b);
    return b;
  }();
  return s;
}
fs::path big_file() { return store::get_sessions_dir() / (big_session().id + ".json"); }

// --- save --------------------------------------------------------------------

void BM_Save5000Messages(benchmark::State& state) {
  store::Session& s = big_session();
  for (auto _ : state) store::save(s);
  state.counters["MB"] = static_cast<double>(fs::file_size(big_file())) / 1e6;
}
BENCHMARK(BM_Save5000Messages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: writing the same bytes through the same atomic write.
void BM_Ref_WriteSameBytes(benchmark::State& state) {
  std::string text = store::session_file_text(big_session());
  fs::path path = store::get_sessions_dir() / "ref-write.json";
  for (auto _ : state) write_file_atomic(path, text);
  fs::remove(path);
}
BENCHMARK(BM_Ref_WriteSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the generic serializer for the same document.
void BM_Ref_NlohmannDump(benchmark::State& state) {
  store::Session& s = big_session();
  Json doc = Json::object();
  doc["id"] = s.id;
  doc["messages"] = Json(s.messages);
  for (auto _ : state) benchmark::DoNotOptimize(json_text::dump_file(doc));
}
BENCHMARK(BM_Ref_NlohmannDump)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- load --------------------------------------------------------------------

// A field of /proc/self/status, in bytes.
long long status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field)) * 1024;
  return 0;
}

void BM_Load5000Messages(benchmark::State& state) {
  big_session();
  for (auto _ : state) {
    auto s = store::load(big_session().id);
    if (!s) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Load5000Messages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: reading the file's bytes.
void BM_Ref_ReadSameFile(benchmark::State& state) {
  big_session();
  for (auto _ : state) benchmark::DoNotOptimize(slurp(big_file()));
}
BENCHMARK(BM_Ref_ReadSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: reading and parsing it with the generic parser.
void BM_Ref_NlohmannParse(benchmark::State& state) {
  big_session();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(slurp(big_file())));
}
BENCHMARK(BM_Ref_NlohmannParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- memory tool over 30 sessions of 2 MB ---------------------------------------

const std::vector<fs::path>& memory_files() {
  use_dir("memory");
  static std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    for (int i = 0; i < 30; ++i) {
      store::Session s = make_session("mem" + std::to_string(100000000 + i), 500, 4000);
      store::save(s);
      out.push_back(store::get_sessions_dir() / (s.id + ".json"));
    }
    return out;
  }();
  return files;
}

void BM_MemoryNoMatch30x2MB(benchmark::State& state) {
  memory_files();
  Json args = {{"query", "no such phrase anywhere"}};
  tools::ToolContext context;
  context.sessions_dir = store::get_sessions_dir();
  for (auto _ : state) {
    std::string out = tools::detail::_memory_execute(args, context).text;
    if (out.rfind("No matches", 0) != 0) state.SkipWithError("unexpected match");
  }
}
BENCHMARK(BM_MemoryNoMatch30x2MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ref_Read30Files(benchmark::State& state) {
  for (auto _ : state)
    for (const fs::path& f : memory_files()) benchmark::DoNotOptimize(slurp(f));
}
BENCHMARK(BM_Ref_Read30Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ref_NlohmannParse30Files(benchmark::State& state) {
  for (auto _ : state)
    for (const fs::path& f : memory_files()) benchmark::DoNotOptimize(Json::parse(slurp(f)));
}
BENCHMARK(BM_Ref_NlohmannParse30Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- list_all over 1,000 sessions of 50 KB -----------------------------------

const std::vector<fs::path>& list_files() {
  use_dir("list");
  static std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    for (int i = 0; i < 1000; ++i) {
      store::Session s = make_session("list" + std::to_string(10000000 + i), 25, 2000);
      store::save(s);
      out.push_back(store::get_sessions_dir() / (s.id + ".json"));
    }
    return out;
  }();
  return files;
}

void BM_ListAll1000x50KB(benchmark::State& state) {
  list_files();
  for (auto _ : state) {
    auto all = store::list_all();
    if (all.size() != 1000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_ListAll1000x50KB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ref_Read1000Files(benchmark::State& state) {
  for (auto _ : state)
    for (const fs::path& f : list_files()) benchmark::DoNotOptimize(slurp(f));
}
BENCHMARK(BM_Ref_Read1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a names-and-times listing would still have to do: read and validate
// every file (simdjson), without building the messages.
void BM_Ref_ValidateOnly1000Files(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const fs::path& f : list_files()) {
      simdjson::padded_string bytes;
      if (simdjson::padded_string::load(f.string()).get(bytes)) state.SkipWithError("read");
      simdjson::dom::element root;
      if (parser.parse(bytes).get(root)) state.SkipWithError("parse");
      benchmark::DoNotOptimize(root["name"]);
    }
  }
}
BENCHMARK(BM_Ref_ValidateOnly1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// peak_rss_x_file: resident memory added at the peak of one load, over the
// file size (what the limit is about). alloc_x_file: bytes allocated at the
// peak, counting address space the parser reserves but never touches.
// Runs last: it pins malloc's thresholds so big blocks always come from and
// go back to the system, and the high-water mark shows what one load adds.
void BM_LoadPeakMemory(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  malloc_trim(0);
  big_session();
  double size = static_cast<double>(fs::file_size(big_file()));
  long long worst_alloc = 0, worst_rss = 0;
  for (auto _ : state) {
    long long base = live_bytes.load();
    peak_bytes.store(base);
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the resident high-water mark
    long long rss_base = status_bytes("VmRSS:");
    auto s = store::load(big_session().id);
    benchmark::DoNotOptimize(s);
    worst_rss = std::max(worst_rss, status_bytes("VmHWM:") - rss_base);
    worst_alloc = std::max(worst_alloc, peak_bytes.load() - base);
    if (!s) state.SkipWithError("load failed");
  }
  state.counters["peak_rss_x_file"] = static_cast<double>(worst_rss) / size;
  state.counters["alloc_x_file"] = static_cast<double>(worst_alloc) / size;
}
BENCHMARK(BM_LoadPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  data_dir();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(data_dir());
  return 0;
}
