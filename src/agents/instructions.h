#pragma once
// Project instructions: the AGENTS.md files the user keeps for the model, in
// the user's configuration folder and from the project root down to the
// working directory, given to the model as blocks of its system message.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/project_files.h"

namespace zelkor::agents {

inline constexpr const char* INSTRUCTIONS_FILE_NAME = "AGENTS.md";
/// A file longer than this is cut at a line end before it.
inline constexpr size_t INSTRUCTION_FILE_LIMIT = 32 * 1024;
/// The files' contents together: a file that no longer fits is left out.
inline constexpr size_t INSTRUCTIONS_TOTAL_LIMIT = 64 * 1024;

/// The instructions in effect for one working directory.
struct Instructions {
  /// The files whose blocks are in `text`, as shown ("~/.config/zelkor/AGENTS.md",
  /// "../AGENTS.md", "AGENTS.md"), outermost first.
  std::vector<std::string> paths;
  /// One block per file, "Instructions from {path}:\n\n{content}", separated
  /// by a blank line, with the notes of cut and left-out files; empty when no
  /// file holds anything.
  std::string text;
  bool empty() const { return text.empty(); }
};

/// The files that count for `cwd`, outermost first: the global one, then
/// every AGENTS.md from the project root down to `cwd` (only `cwd`'s own
/// when there is no root). Each path is absolute. `project`, when given, is
/// set to the folder the project's files must stay in (the root, or `cwd`).
std::vector<std::filesystem::path> instruction_candidates(const std::filesystem::path& cwd,
                                                          std::filesystem::path* project = nullptr);

/// Reads the instruction files and keeps what it read: a file whose size,
/// modification time and inode are unchanged costs one lstat and is not
/// read again. A file that cannot be read (no permission, a folder, a FIFO,
/// a dangling link, a link out of the project) is skipped with one debug-log
/// line, written again only when the file changes. Not for several threads
/// at once.
class InstructionReader {
 public:
  /// The instructions for `cwd` as the files are now.
  Instructions read(const std::filesystem::path& cwd);
  /// The same for the current working directory.
  Instructions read();

 private:
  struct Entry {
    FileProbe::Kind kind = FileProbe::MISSING;  ///< what the last look found
    FileStamp stamp;
    int64_t ctime_ns = 0;
    bool readable = false;  ///< a regular file that was read
    std::string reason;     ///< why it was skipped, when it was
    std::string content;  ///< the text as it goes into the block (cut when long)
    off_t size = 0;       ///< the file's whole size
    bool cut = false;
  };
  /// `bound`: the folder a link may lead into (none: anywhere).
  const Entry& look(const std::filesystem::path& file, const std::filesystem::path* bound);

  std::map<std::string, Entry, std::less<>> cache_;
};

/// What /init sends: the prompt file's text with "{root}" made the project
/// root of `cwd` (`cwd` itself without one), and the user's `note` after a
/// blank line when there is one.
std::string init_request(std::string prompt, const std::filesystem::path& cwd, std::string_view note);

/// `prompt` followed by a blank line and the instructions, or `prompt`
/// alone when there are none. The environment block follows this.
std::string with_instructions(const std::string& prompt, const std::string& instructions);

/// A system message's content with its instructions replaced by `instructions`
/// (added when it has none, removed when `instructions` is empty): the text
/// between the prompt and the environment block ("\n\n<env>\n") is the old
/// instructions. A content without an environment block comes back unchanged.
std::string replace_instructions(const std::string& system_content, const std::string& instructions);

}  // namespace zelkor::agents
