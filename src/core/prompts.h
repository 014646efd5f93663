#pragma once
// The prompt files: the model's instructions, one text file per purpose,
// installed with the program, loaded by name and kept in memory.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zelkor::prompts {

/// The directory the program's prompt files are read from: "prompts" beside
/// the executable (the build tree), else "../share/zelkor/prompts" relative
/// to it (an installed program). When neither exists, the first of the two.
std::filesystem::path prompts_dir();

/// The prompt files of one folder, each read on first use and kept for the
/// life of the value. Safe to use from several threads.
class PromptFolder {
 public:
  explicit PromptFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  PromptFolder(const PromptFolder&) = delete;
  PromptFolder& operator=(const PromptFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  /// The text of prompt `name` (without ".txt"), white space stripped at
  /// both ends. Throws std::runtime_error "Prompt no encontrado: {path}" when
  /// the file does not exist (nothing is kept then, so the next call looks
  /// again), and std::runtime_error when it cannot be read or is not UTF-8.
  std::string load(std::string_view name) const;

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string, std::less<>> cache_;
};

/// The program's prompts: PromptFolder::load on the installed folder
/// (prompts_dir()), kept for the life of the process.
std::string load_prompt(std::string_view name);

}  // namespace zelkor::prompts

namespace zelkor {
using prompts::load_prompt;
}
