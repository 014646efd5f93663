#pragma once
// Files the user keeps for the model beside a project and in the user's
// configuration folder (instructions, command files): where the project
// starts, how a path is shown, and a read that never blocks on a special file.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelkor::agents {

/// The nearest folder from `cwd` upward (`cwd` included) that holds ".git",
/// a folder or a file (a worktree or submodule); nothing when none does.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& cwd);

/// The current directory, or "." when it cannot be read (removed under us).
std::filesystem::path working_dir();

/// The project root above `cwd`, or `cwd` itself outside any project.
std::filesystem::path project_root_or(const std::filesystem::path& cwd);

/// The program's folder in the user's configuration home:
/// $XDG_CONFIG_HOME/zelkor, by default ~/.config/zelkor.
std::filesystem::path user_config_dir();

/// `file` as the user reads it: with `from_home`, "~/…" when it lies under
/// the home folder and absolute otherwise; else relative to `cwd`
/// ("AGENTS.md", "../AGENTS.md").
std::string display_path(const std::filesystem::path& file, const std::filesystem::path& cwd, bool from_home);

/// What identifies a file's content without reading it.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// One look at a path: one lstat for a missing path or a regular file, a
/// stat more behind a symbolic link.
struct FileProbe {
  enum Kind {
    MISSING,  ///< nothing there
    REGULAR,  ///< a regular file (perhaps behind links)
    OTHER,    ///< there, but not to be read: `reason` says what it is
  } kind = MISSING;
  FileStamp stamp;     ///< REGULAR and OTHER
  bool link = false;   ///< the path itself is a symbolic link
  /// The last change of the file's status: a file that could not be read is
  /// tried again once its permissions change.
  int64_t ctime_ns = 0;
  std::string reason;  ///< OTHER: "a folder", "a FIFO", "a dangling link", a system error…
};
FileProbe probe_file(const std::filesystem::path& path);

/// Whether `file`, its links resolved, lies inside `folder` (resolved too).
/// A project's files may link to one another, never out of the project: a
/// cloned repository must not make the program read the user's other files.
bool resolves_inside(const std::filesystem::path& file, const std::filesystem::path& folder);

/// The reason given for a link that leads out of the project.
inline constexpr const char* LINK_OUT_OF_PROJECT = "a link to a file outside the project";

/// The first `limit` bytes of a regular file, read without ever blocking: the
/// file is opened with O_NONBLOCK and anything but a regular file is refused.
struct FileRead {
  bool ok = false;
  std::string bytes;   ///< at most limit + 1 bytes: one more tells that the file is longer
  off_t size = 0;      ///< the file's size when opened
  FileStamp stamp;     ///< as opened
  std::string reason;  ///< when not ok: why ("Permission denied", "a FIFO"…)
};
FileRead read_regular_file(const std::filesystem::path& path, size_t limit);

/// File text made fit for a prompt: a leading byte-order mark dropped, line
/// ends made "\n", invalid UTF-8 replaced by U+FFFD.
std::string prompt_text(std::string_view bytes);

}  // namespace zelkor::agents
