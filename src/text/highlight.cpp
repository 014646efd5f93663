// The highlighter's front. The engine sits on Qt and KSyntaxHighlighting,
// whose libraries cost start-up time and memory in every process that links
// them; it lives in a module of its own (libzelkor_highlight.so) that is
// loaded the first time code is highlighted. Without the module, code is
// shown plain.
#include "text/highlight.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/debuglog.h"
#include "text/highlight_module.h"

namespace zelkor::text {
namespace {

constexpr const char* MODULE_FILE = "libzelkor_highlight.so";

std::mutex g_load_mutex;
bool g_tried = false;                              // guarded by g_load_mutex
std::atomic<const HighlightModule*> g_module{nullptr};

// The folder of the running executable, with a trailing slash; empty when
// unknown.
std::string executable_dir() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  auto slash = buf.rfind('/');
  return slash == std::string::npos ? std::string() : buf.substr(0, slash + 1);
}

const HighlightModule* open_module(const std::string& path) {
  // Every symbol resolved now: a module whose libraries lack one (a partial
  // upgrade) is refused here and code stays plain, rather than ending the
  // program at the first block it colours.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    log(std::string("highlight module not loaded: ") + (why ? why : path), debuglog::Level::DEBUG);
    return nullptr;
  }
  using Entry = const HighlightModule* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, ZELKOR_HIGHLIGHT_MODULE_ENTRY));
  const HighlightModule* m = entry ? entry() : nullptr;
  if (!m || m->version != HIGHLIGHT_MODULE_VERSION || m->size != sizeof(HighlightModule)) {
    // A module of another build: its types may not match ours.
    log("[highlight_module] " + path + " does not match this program", debuglog::Level::WARNING);
    dlclose(handle);
    return nullptr;
  }
  // The module stays loaded for the life of the process.
  log("highlight module loaded: " + path, debuglog::Level::DEBUG);
  return m;
}

// ZELKOR_HIGHLIGHT_MODULE names the module file and is then the only place
// looked at. Otherwise: beside the executable, in ../lib/zelkor as installed,
// and in the build tree the program was built in.
const HighlightModule* find_module() {
  if (const char* forced = std::getenv("ZELKOR_HIGHLIGHT_MODULE")) return open_module(forced);
  std::string dir = executable_dir();
  if (!dir.empty()) {
    if (auto m = open_module(dir + MODULE_FILE)) return m;
    if (auto m = open_module(dir + "../lib/zelkor/" + MODULE_FILE)) return m;
  }
#ifdef ZELKOR_HIGHLIGHT_MODULE_PATH
  if (auto m = open_module(ZELKOR_HIGHLIGHT_MODULE_PATH)) return m;
#endif
  log("[highlight_module] no highlighting module found; code is shown plain", debuglog::Level::WARNING);
  return nullptr;
}

const HighlightModule* module() {
  if (auto m = g_module.load(std::memory_order_acquire)) return m;
  std::lock_guard lock(g_load_mutex);
  if (!g_tried) {
    g_tried = true;
    g_module.store(find_module(), std::memory_order_release);
  }
  return g_module.load(std::memory_order_acquire);
}

std::vector<HighlightedLine> plain_lines(std::string_view code) {
  std::vector<HighlightedLine> lines;
  for (auto line : split_code_lines(code)) lines.push_back({std::string(line), {}});
  return lines;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::string resolve_language(std::string_view language) {
  if (blank(language)) return {};
  auto m = module();
  return m ? m->resolve_language(language) : std::string();
}

std::vector<HighlightedLine> highlight(std::string_view code, std::string_view language, CodeColors colors) {
  // Code without a language needs no engine.
  if (blank(language)) return plain_lines(code);
  auto m = module();
  return m ? m->highlight(code, language, colors) : plain_lines(code);
}

CodeTheme code_theme(CodeColors colors) {
  auto m = g_module.load(std::memory_order_acquire);
  return m ? m->code_theme(colors) : default_code_theme(colors);
}

bool highlighter_loaded() {
  auto m = g_module.load(std::memory_order_acquire);
  return m && m->loaded();
}

std::string highlighter_engine() {
  auto m = module();
  return m ? m->engine() : std::string();
}

void preload_highlighter() {
  if (auto m = module()) m->preload();
}

}  // namespace zelkor::text
