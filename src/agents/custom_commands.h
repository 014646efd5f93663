#pragma once
// Custom commands: prompts the user keeps as Markdown files, run as
// "/{name} ARGS". The project's live in ".zelkor/commands/" under the project
// root, the user's own in the configuration folder's "commands/"; a file
// "{name}.md" is the command "{name}", one in a sub-folder "{folder}:{name}".
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/project_files.h"

namespace zelkor::agents {

/// Command files larger than this are listed but cannot run.
inline constexpr size_t COMMAND_FILE_LIMIT = 256 * 1024;

struct CustomCommand {
  std::string name;         ///< "review", "git:commit"
  std::string description;  ///< from the front matter; may be empty
  std::string mode;         ///< "build", "plan", "chat", or empty: the current mode
  std::string body;         ///< the prompt, front matter removed
  std::filesystem::path file;
  bool global = false;      ///< from the user's configuration folder
  /// Why the command cannot run (unreadable, too large, a bad front matter);
  /// empty when it can.
  std::string error;
  /// What another command of the same name that wins is called ("/help",
  /// "the project's /review"); empty when this one is the one that runs.
  std::string hidden_by;
  /// The body names $ARGUMENTS or one of $1 to $9.
  bool takes_arguments() const;
  /// The line that describes it: the description, else the body's first line.
  std::string summary() const;
};

/// Whether a name belongs to a built-in command (which hides custom ones),
/// and the built-in's own name for the notice.
using BuiltinLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The command files of a project and of the user, looked at again at each
/// scan (new, edited and removed files are seen at once) and read again only
/// when a file changed. Not for several threads at once.
class CommandCatalog {
 public:
  explicit CommandCatalog(BuiltinLookup builtin = {}) : builtin_(std::move(builtin)) {}

  /// The commands for `cwd`, sorted by name, a project command before the
  /// global one of the same name; hidden ones are listed with `hidden_by`.
  const std::vector<CustomCommand>& scan(const std::filesystem::path& cwd);
  const std::vector<CustomCommand>& scan();
  /// The command that runs as "/{name}" after the last scan; nullptr when none.
  const CustomCommand* find(std::string_view name) const;
  const std::vector<CustomCommand>& commands() const { return commands_; }

 private:
  struct Cached {
    FileStamp stamp;
    int64_t ctime_ns = 0;
    bool read = false;  ///< the file was read (else `command.error` says why not)
    CustomCommand command;
  };
  void walk(const std::filesystem::path& dir, const std::string& prefix, bool global, int depth);
  void add(const std::filesystem::path& file, std::string name, bool global);

  /// While the project's folder is walked: the folder its links must stay in.
  std::filesystem::path project_;

  BuiltinLookup builtin_;
  std::vector<CustomCommand> commands_;
  std::map<std::string, Cached, std::less<>> cache_;
  size_t files_seen_ = 0;
};

/// The user's command folder. The project's is ".zelkor/commands" under the
/// project root (under the working directory without one).
std::filesystem::path user_commands_dir();

/// Whether `name` may name a command file or folder: [A-Za-z0-9_-]+.
bool valid_command_word(std::string_view name);

/// A command file's text split into its front matter ("---" lines around
/// "key: value" lines; `description` and `mode` are read, other keys left
/// alone) and its body. Sets `command.error` for a mode it does not know.
void parse_command_file(std::string_view text, CustomCommand& command);

/// The words of `args` as a shell splits them: blanks separate, single
/// quotes keep everything, double quotes keep all but \" \\ \$ \`, a
/// backslash outside quotes keeps the next character. A quote without its
/// partner is an ordinary character ("don't" is one word).
std::vector<std::string> split_shell_words(std::string_view args);

/// The body with "$ARGUMENTS" replaced by `args` (trimmed) and "$1" to "$9"
/// by its words (nothing for a missing word). A body without any of these
/// gets the arguments after a blank line, so that they are never lost.
std::string expand_command(const std::string& body, std::string_view args);

/// A submitted "/{name} ARGS" that names a custom command.
struct CommandCall {
  const CustomCommand* command = nullptr;
  std::string arguments;  ///< trimmed
  /// What the transcript shows: "/{name}" and the arguments after a blank.
  std::string display;
};
/// The custom command `text` calls after the catalog's last scan; nothing
/// for a text that does not begin with "/" and a known name.
std::optional<CommandCall> match_custom_command(const CommandCatalog& catalog, std::string_view text);

}  // namespace zelkor::agents
