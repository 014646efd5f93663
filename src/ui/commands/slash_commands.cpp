#include "ui/commands/slash_commands.h"

#include <array>

#include "text/lines.h"

namespace zelkor::ui {
namespace {

using namespace std::string_view_literals;

constexpr std::array MODE_ALIASES{"modes"sv};
constexpr std::array MODEL_ALIASES{"models"sv, "mo"sv};
constexpr std::array PROVIDER_ALIASES{"endpoint"sv, "api"sv, "servidor"sv};
constexpr std::array SESSIONS_ALIASES{"session"sv, "resume"sv, "continue"sv};
constexpr std::array NEW_ALIASES{"nuevo"sv};
constexpr std::array CLEAR_ALIASES{"limpiar"sv};
constexpr std::array THEME_ALIASES{"themes"sv, "tema"sv};
constexpr std::array HELP_ALIASES{"ayuda"sv};
constexpr std::array COPY_ALIASES{"copiar"sv};
constexpr std::array SELECT_ALIASES{"seleccionar"sv};
constexpr std::array FILE_ALIASES{"folder"sv, "dir"sv, "archivo"sv, "carpeta"sv};
constexpr std::array EXIT_ALIASES{"quit"sv, "q"sv, "salir"sv};

const SlashCommand TABLE[] = {
    {"mode", "Switch mode: build/plan/chat (e.g. /mode plan)", "open_modes", MODE_ALIASES},
    {"model", "Select AI model", "open_models", MODEL_ALIASES},
    {"provider", "Configure API endpoint and key", "open_providers", PROVIDER_ALIASES},
    {"sessions", "Manage sessions: switch, new, delete", "open_sessions", SESSIONS_ALIASES},
    {"new", "Start a new session", "new_session", NEW_ALIASES},
    {"clear", "Clear the current chat", "clear_chat", CLEAR_ALIASES},
    {"theme", "Change the visual theme", "open_menu", THEME_ALIASES},
    {"help", "Show shortcuts and slash commands", "open_help", HELP_ALIASES},
    {"copy", "Copy a message to the clipboard", "copy", COPY_ALIASES},
    {"select", "Toggle mouse capture to select text with the mouse", "toggle_selection", SELECT_ALIASES},
    {"shell", "Run a shell command (e.g. /shell ls)", "shell", {}, true},
    {"file", "Select a file or folder (browser, Space to pick)", "file_ref", FILE_ALIASES, true},
    {"init", "Study the project and write or improve AGENTS.md", "init", {}},
    {"approval", "Ask before running tools that change things (on/off)", "toggle_approval", {}},
    {"approvals", "List and delete remembered approvals", "open_approvals", {}},
    {"undo", "Restore the files the last turn changed", "undo", {}},
    {"redo", "Re-apply what the last /undo restored", "redo", {}},
    {"checkpoints", "List this session's turns; restore to before one", "open_checkpoints", {}},
    {"mcp", "MCP servers: states, a server's tools (/mcp NAME), /mcp restart NAME", "mcp", {}},
    {"exit", "Exit Zelkor", "quit", EXIT_ALIASES},
};

// Words that are ordinary prompts when typed alone ("continue" right after
// the round limit is what users type to go on, "init a repository here" is a
// request, "mcp servers: how do they work?" a question; "undo the last
// commit" is a request too, and a prompt must never rewrite files by
// accident): they run their command only when written with the slash.
constexpr std::array SLASH_ONLY_WORDS{"continue"sv, "resume"sv, "init"sv, "mcp"sv, "undo"sv, "redo"sv, "checkpoints"sv};

bool names(const SlashCommand& c, std::string_view word) {
  if (c.name == word) return true;
  for (std::string_view a : c.aliases)
    if (a == word) return true;
  return false;
}

}  // namespace

const std::span<const SlashCommand> SLASH_COMMANDS{TABLE};

bool needs_slash(std::string_view word) {
  std::string lower = text::ascii_lower(word);
  for (std::string_view w : SLASH_ONLY_WORDS)
    if (w == lower) return true;
  return false;
}

const SlashCommand* builtin_command_for(std::string_view word) {
  std::string lower = text::ascii_lower(word);
  for (const SlashCommand& c : SLASH_COMMANDS)
    if (names(c, lower)) return &c;
  return nullptr;
}

const SlashCommand* find_slash_command(std::string_view name) {
  for (const SlashCommand& c : SLASH_COMMANDS)
    if (c.name == name) return &c;
  return nullptr;
}

std::optional<SlashMatch> match_slash_command(std::string_view submitted) {
  std::string_view t = text::strip(submitted);
  size_t cut = text::find_space(t, 0);
  std::string_view first = t.substr(0, cut);
  std::optional<std::string> argument;
  if (cut < t.size()) argument = std::string(text::strip(t.substr(cut)));
  bool slash = !first.empty() && first.front() == '/';
  std::string word = text::ascii_lower(first);
  word.erase(0, word.find_first_not_of('/') == std::string::npos ? word.size() : word.find_first_not_of('/'));
  if (word.empty()) return std::nullopt;
  for (const SlashCommand& c : SLASH_COMMANDS) {
    if (!names(c, word)) continue;
    if (!slash && needs_slash(word)) return std::nullopt;
    // "shell rm -rf build" typed as a request must not run: with an argument
    // the shell command needs its slash (the menu and a paste give it one).
    if (c.action == "shell" && argument && !slash) return std::nullopt;
    // "clear the warnings first" is a request; clearing it as a command would
    // empty the conversation and the next save would overwrite the stored one.
    if (c.action == "clear_chat" && argument && !slash) return std::nullopt;
    return SlashMatch{&c, std::move(argument), slash};
  }
  return std::nullopt;
}

}  // namespace zelkor::ui
