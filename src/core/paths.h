#pragma once
// Where the program keeps its files. Every function looks the answer up again
// on each call, so a changed environment is seen at once.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelkor::paths {

/// Directory of the running executable, symbolic links resolved.
std::filesystem::path executable_dir();

/// True when "portable.txt" sits beside the executable.
bool is_portable();

/// The data directory: $ZELKOR_DATA_DIR (with "~" expanded, absolute, links
/// resolved), else "zelkordata" beside the executable in portable mode, else
/// the XDG configuration home's "zelkor-tui".
std::filesystem::path data_dir();

/// data_dir() / "config.json".
std::filesystem::path config_file();

/// The installed prompt files: "prompts" beside the executable (build tree),
/// else "../share/zelkor/prompts" relative to it (installed tree).
std::filesystem::path prompts_dir();

/// Expands a leading "~" (from $HOME, else the password database) or
/// "~user" the way shells do; a path naming an unknown user comes back as
/// written. Safe to call from several threads at once.
std::string expand_home(std::string_view path);
/// expand_home as a path.
std::filesystem::path expand_user(const std::string& path);

}  // namespace zelkor::paths
