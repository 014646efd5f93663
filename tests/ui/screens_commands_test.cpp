#include "ui/commands/slash_commands.h"

#include <gtest/gtest.h>

namespace zelkor::ui {
namespace {

TEST(SlashCommands, TableHoldsTheCommandsInMenuOrder) {
  std::vector<std::string> names;
  for (const auto& c : SLASH_COMMANDS) names.emplace_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mode", "model", "provider", "sessions", "new", "clear", "theme", "help",
                                             "copy", "select", "shell", "file", "init", "approval", "approvals",
                                             "undo", "redo", "checkpoints", "mcp", "exit"}));
  const SlashCommand* file = find_slash_command("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->action, "file_ref");
  EXPECT_TRUE(file->needs_arg);
  EXPECT_EQ(file->aliases.size(), 4u);
  EXPECT_EQ(find_slash_command("exit")->action, "quit");
  EXPECT_TRUE(find_slash_command("shell")->aliases.empty());
  EXPECT_EQ(find_slash_command("folder"), nullptr);  // an alias, not a name
}

TEST(SlashCommands, MatchingASubmittedText) {
  struct Case {
    const char* text;
    const char* command;  // nullptr: a prompt
    std::optional<std::string> argument;
  } cases[] = {
      {"mode plan", "mode", "plan"},
      {"/mode plan", "mode", "plan"},
      {"  //MODE   plan  ", "mode", "plan"},
      {"mo", "model", std::nullopt},
      // Words that are ordinary prompts need the slash; the others do not.
      {"continue", nullptr, std::nullopt},
      {"Continue with the tests", nullptr, std::nullopt},
      {"resume", nullptr, std::nullopt},
      {"/continue", "sessions", std::nullopt},
      // A prompt must never restore files by accident: these need the slash.
      {"undo the last commit", nullptr, std::nullopt},
      {"redo", nullptr, std::nullopt},
      {"/undo", "undo", std::nullopt},
      {"/checkpoints", "checkpoints", std::nullopt},
      {"/RESUME", "sessions", std::nullopt},
      {"session", "sessions", std::nullopt},
      {"help me with git", "help", "me with git"},  // whatever follows, as for every command
      {"q", "exit", std::nullopt},
      {"salir", "exit", std::nullopt},
      {"/hlep", nullptr, std::nullopt},              // no "unknown command": a prompt
      {"models?", nullptr, std::nullopt},            // exact words only
      {"modelo", nullptr, std::nullopt},             // no prefix matching
      {"///", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"mode\tplan", "mode", "plan"},
      {"mode\u00a0plan", "mode", "plan"},            // any white space splits
      // Requests that begin with "shell" or "clear" must not run or destroy.
      {"shell rm -rf build then rebuild", nullptr, std::nullopt},
      {"/shell ls -la", "shell", "ls -la"},
      {"shell", "shell", std::nullopt},              // usage notice
      {"clear the warnings first", nullptr, std::nullopt},
      {"limpiar todo", nullptr, std::nullopt},
      {"clear", "clear", std::nullopt},
      {"/clear now", "clear", "now"},
      {"file src/main.cpp", "file", "src/main.cpp"},
      // "mcp" is a word of questions too: the command takes the slash.
      {"mcp servers, how do they work?", nullptr, std::nullopt},
      {"/mcp", "mcp", std::nullopt},
      {"/mcp restart tracker", "mcp", "restart tracker"},
  };
  for (const auto& c : cases) {
    auto m = match_slash_command(c.text);
    if (!c.command) {
      EXPECT_FALSE(m.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(m->command->name, c.command) << c.text;
    EXPECT_EQ(m->argument, c.argument) << c.text;
  }
}

}  // namespace
}  // namespace zelkor::ui
