#include "agents/modes.h"

#include "agents/agents.h"

namespace zelkor::agents {

const std::vector<Mode>& MODES() {
  static const std::vector<Mode> modes = {
      {"build", "Default mode - can execute commands and edit files", get_agent_tools("build")},
      {"plan", "Plan mode - read-only, cannot edit files", get_agent_tools("plan")},
      {"chat", "Chat mode - web search only, no file access", {"webfetch", "websearch", "codeview"}},
  };
  return modes;
}

const Mode& get_mode(std::string_view name) {
  for (const auto& m : MODES())
    if (m.name == name) return m;
  // The fallback is whichever mode stands first in the table, so "build" must stay there.
  return MODES().front();
}

Mode mode_rule(std::string_view name) {
  // Works on a copy, since the name is changed and the table is shared.
  Mode rule = get_mode(name);
  rule.name = std::string(name);
  return rule;
}

tools::Json get_tool_definitions_for_mode(const tools::ToolTable& tools, std::string_view mode) {
  return tools.get_tool_definitions(get_mode(mode).tools);
}

}  // namespace zelkor::agents
