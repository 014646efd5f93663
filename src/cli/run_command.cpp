#include "cli/run_command.h"

#include <filesystem>

#include "agents/custom_commands.h"
#include "agents/instructions.h"
#include "core/prompts.h"
#include "text/lines.h"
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
  // "/init" as in the application: the request to write AGENTS.md, in
  // build mode.
  std::string_view first = std::string_view(prompt).substr(0, text::find_space(prompt));
  if (first == "/init") {
    std::error_code ec;
    try {
      out.text = agents::init_request(load_prompt("init"), std::filesystem::current_path(ec),
                                      std::string_view(prompt).substr(first.size()));
      out.mode = "build";
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }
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
