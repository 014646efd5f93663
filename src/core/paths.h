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

/// Creates the data directory when it is missing, with its missing parents.
/// It holds conversations and the API key, so a directory made here is
/// readable by its owner only (0700); one that exists keeps its modes.
/// The first form throws std::filesystem::filesystem_error.
std::filesystem::path create_data_dir();
void create_data_dir(std::error_code& ec);

/// The XDG configuration home: $XDG_CONFIG_HOME when it is an absolute
/// path, else ~/.config.
std::filesystem::path config_home();

/// The user's home directory: $HOME, else the password database's, else "/".
std::filesystem::path home_dir();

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

/// What `path` is when it is neither a regular file nor a folder, for
/// messages: "a character device", "a block device", "a FIFO", "a socket",
/// "a symbolic link that loops", "a symbolic link to nothing"; empty when it
/// is a file, a folder, or nothing at all.
std::string special_file_kind(const std::string& path);

}  // namespace zelkor::paths
