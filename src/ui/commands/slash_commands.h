#pragma once
// The slash commands: the table the command menu lists and the matching of a
// submitted text to a command. Matching is pure, so the application and its
// tests share one rule.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkor::ui {

struct SlashCommand {
  std::string_view name;         ///< the command word
  std::string_view description;  ///< the line of the command menu
  std::string_view action;       ///< what runs: "shell", "open_modes", "file_ref", or an application action
  std::span<const std::string_view> aliases;  ///< other words that select the command
  bool needs_arg = false;        ///< takes an argument typed after it
};

/// In menu and matching order.
extern const std::span<const SlashCommand> SLASH_COMMANDS;

/// The command named `name` (not an alias); nullptr when there is none.
const SlashCommand* find_slash_command(std::string_view name);

/// The command whose name or alias is `word` in any case; nullptr when none.
const SlashCommand* builtin_command_for(std::string_view word);

/// Whether `word` (a name or alias) is also an ordinary prompt ("continue",
/// "resume", "init", "mcp"), so that it runs its command only when written
/// with the slash.
bool needs_slash(std::string_view word);

struct SlashMatch {
  const SlashCommand* command = nullptr;
  /// The text after the command word, trimmed; nothing when none followed.
  std::optional<std::string> argument;
  /// Whether the command word was written with a leading "/".
  bool slash = false;
};

/// What a submitted text runs, or nothing when it is a prompt. The first word
/// (lower case, leading "/" removed) must equal a command's name or one of
/// its aliases; the slash is optional and whatever follows is the argument,
/// with these exceptions: words that are ordinary prompts (needs_slash) run
/// only with the slash; and, to keep a request from destroying work, "shell"
/// followed by more text runs only as "/shell ...", and "clear"/"limpiar"
/// followed by more text is a prompt unless written with the slash.
std::optional<SlashMatch> match_slash_command(std::string_view text);

}  // namespace zelkor::ui
