#pragma once
// The prompt files: the model's instructions, one text file per purpose,
// installed with the program, loaded by name and kept in memory.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelkor::prompts {

/// The directory the prompt files are read from: "prompts" beside the
/// executable (the build tree), else "../share/zelkor/prompts" relative to
/// it (an installed program), unless a test pointed it elsewhere. When
/// neither exists, the first of the two.
std::filesystem::path prompts_dir();

/// Points the loader at another directory (tests); an empty path restores
/// the default look-up. Does not empty the cache.
void set_prompts_dir(std::filesystem::path dir);

/// The text of prompt `name` (without ".txt"), white space stripped at both
/// ends, cached for the life of the process. Throws std::runtime_error
/// "Prompt no encontrado: {path}" when the file does not exist (nothing is
/// cached then), and std::runtime_error when it cannot be read or is not
/// UTF-8.
std::string load_prompt(std::string_view name);

/// Empties the cache (tests).
void clear_prompt_cache();

}  // namespace zelkor::prompts

namespace zelkor {
using prompts::load_prompt;
}
