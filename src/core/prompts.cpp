#include "core/prompts.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "text/lines.h"

namespace zelkor::prompts {
namespace {

namespace fs = std::filesystem;

std::mutex mutex;
std::map<std::string, std::string, std::less<>> cache;
fs::path override_dir;

}  // namespace

fs::path prompts_dir() {
  {
    std::lock_guard lock(mutex);
    if (!override_dir.empty()) return override_dir;
  }
  return paths::prompts_dir();
}

void set_prompts_dir(fs::path dir) {
  std::lock_guard lock(mutex);
  override_dir = std::move(dir);
}

std::string load_prompt(std::string_view name) {
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  fs::path path = prompts_dir() / (std::string(name) + ".txt");
  std::error_code ec;
  if (!fs::exists(path, ec)) throw std::runtime_error("Prompt no encontrado: " + path.string());
  if (fs::is_directory(path, ec)) throw std::runtime_error("Cannot read prompt " + path.string() + ": Is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read prompt " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read prompt " + path.string() + ": " + std::strerror(errno));
  std::string content = buf.str();
  if (!text::utf8_valid(content)) throw std::runtime_error("Prompt " + path.string() + " is not valid UTF-8");
  std::string text(text::strip(content));
  std::lock_guard lock(mutex);
  cache.emplace(std::string(name), text);
  return text;
}

void clear_prompt_cache() {
  std::lock_guard lock(mutex);
  cache.clear();
}

}  // namespace zelkor::prompts
