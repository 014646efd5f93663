/*
 * Loads prompt texts by name through a map guarded by a mutex. A hit returns at once; a miss reads
 * the file, checks and strips it, and stores it as the last step, so a failed load caches nothing.
 * load_prompt sends every call to one shared PromptFolder.
 */
#include "core/prompts.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "text/lines.h"

namespace zelkor::prompts {

namespace fs = std::filesystem;

fs::path prompts_dir() { return paths::prompts_dir(); }

std::string PromptFolder::load(std::string_view name) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  }
  fs::path path = dir_ / (std::string(name) + ".txt");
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
  // The mutex is free during the file read, so two threads may load the same name at once; emplace
  // then keeps the first entry, and each caller returns the text it read.
  std::lock_guard lock(mutex_);
  cache_.emplace(std::string(name), text);
  return text;
}

std::string load_prompt(std::string_view name) {
  // The installed folder does not move while the program runs.
  static const PromptFolder installed(prompts_dir());
  return installed.load(name);
}

}  // namespace zelkor::prompts
