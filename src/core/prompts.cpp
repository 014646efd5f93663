/*
 * Reads prompt files by name and serves repeated requests from a cache. One mutex guards both the
 * cache and the directory override, and it is held just for those short accesses, not while a file
 * is read. A text already cached wins over a changed directory until clear_prompt_cache is called.
 */
#include "core/prompts.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "text/lines.h"

namespace zelkor::prompts {
namespace {

namespace fs = std::filesystem;

std::mutex mutex;
// The transparent std::less<> lets find take a string_view without building a string first.
std::map<std::string, std::string, std::less<>> cache;
fs::path override_dir;

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path(ec);
  return exe.parent_path();
}

}  // namespace

fs::path prompts_dir() {
  {
    std::lock_guard lock(mutex);
    if (!override_dir.empty()) return override_dir;
  }
  fs::path exe_dir = executable_dir();
  fs::path beside = exe_dir / "prompts";
  std::error_code ec;
  if (fs::is_directory(beside, ec)) return beside;
  fs::path installed = (exe_dir / ".." / "share" / "zelkor" / "prompts").lexically_normal();
  if (fs::is_directory(installed, ec)) return installed;
  return beside;
}

void set_prompts_dir(fs::path dir) {
  std::lock_guard lock(mutex);
  override_dir = std::move(dir);
}

std::string load_prompt(std::string_view name) {
  {
    // This lock must end before prompts_dir runs: that function takes the same non-recursive
    // mutex, and holding it here would deadlock.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  fs::path path = prompts_dir() / (std::string(name) + ".txt");
  std::error_code ec;
  if (!fs::exists(path, ec)) throw std::runtime_error("Prompt no encontrado: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read prompt " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read prompt " + path.string() + ": " + std::strerror(errno));
  std::string content = buf.str();
  if (!text::utf8_valid(content)) throw std::runtime_error("Prompt " + path.string() + " is not valid UTF-8");
  std::string text(text::strip(content));
  // Another thread may have loaded the same prompt meanwhile; emplace then keeps the first entry,
  // and this call still returns the text it read itself.
  std::lock_guard lock(mutex);
  cache.emplace(std::string(name), text);
  return text;
}

void clear_prompt_cache() {
  std::lock_guard lock(mutex);
  cache.clear();
}

}  // namespace zelkor::prompts
