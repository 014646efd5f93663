#include "cli/run_command.h"

#include "agents/custom_commands.h"
#include "ui/commands/slash_commands.h"

namespace zelkor::cli {

RunPrompt resolve_run_prompt(const std::string& prompt) {
  RunPrompt out;
  out.text = prompt;
  if (!prompt.starts_with('/')) return out;
  // The same names run as in the application: a built-in slash command's
  // name hides a custom one there, so it does here.
  agents::CommandCatalog catalog([](std::string_view name) -> std::optional<std::string> {
    if (const ui::SlashCommand* c = ui::builtin_command_for(name)) return std::string(c->name);
    return std::nullopt;
  });
  catalog.scan();
  std::optional<agents::CommandCall> call = agents::match_custom_command(catalog, prompt);
  if (!call) return out;  // an unknown "/name" is a prompt like any other
  const agents::CustomCommand& command = *call->command;
  if (!command.error.empty()) {
    out.error = "/" + command.name + ": " + command.error;
    return out;
  }
  out.text = agents::expand_command(command.body, call->arguments);
  if (!command.mode.empty()) out.mode = command.mode;
  return out;
}

}  // namespace zelkor::cli
