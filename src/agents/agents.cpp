/*
 * Holds the fixed table of agents and answers questions about it. AGENTS() builds the table on its
 * first call, and the other functions scan that one static vector, so the pointers they hand out
 * stay good until the program exits. get_agent finds an entry by name; get_agent_tools and
 * is_tool_allowed build on it and turn its null into an empty list and a refusal.
 */
#include "agents/agents.h"

#include <algorithm>

namespace zelkor::agents {

const std::vector<Agent>& AGENTS() {
  // A local static is initialised once, even when several threads call at the same time, and it is
  // const, so no entry moves afterwards.
  static const std::vector<Agent> table = [] {
    std::vector<Agent> t;
    auto add = [&](Agent a) { t.push_back(std::move(a)); };
    {
      Agent a;
      a.name = "build";
      a.mode = "primary";
      a.description = "Default agent - executes tools and edits files";
      a.tools = {"bash",      "read",      "write",    "edit",     "glob",      "grep", "apply_patch", "webfetch",
                 "websearch", "todowrite", "question", "task",     "set_title", "memory", "codeview"};
      // No rule here names bash or "*", so bash is allowed through the tool list; a listed tool
      // needs no "allow" rule of its own.
      a.permissions = {{"question", "allow"}, {"task", "allow"}, {"set_title", "allow"}};
      add(std::move(a));
    }
    {
      Agent a;
      a.name = "plan";
      a.mode = "primary";
      a.description = "Plan mode - read-only, cannot edit files";
      a.tools = {"read", "glob", "grep", "webfetch", "websearch", "todowrite", "question", "memory", "codeview"};
      // The denied tools are also missing from the list above. The rules outrank the list, so
      // adding one of them there would not make it runnable.
      a.permissions = {{"question", "allow"}, {"task", "deny"},        {"write", "deny"},
                       {"edit", "deny"},      {"apply_patch", "deny"}, {"bash", "deny"}};
      add(std::move(a));
    }
    {
      Agent a;
      a.name = "explore";
      a.mode = "subagent";
      a.description =
          "Fast agent specialized for exploring codebases. Use this when you need to quickly find files by "
          "patterns (eg. 'src/components/**/*.tsx'), search code for keywords (eg. 'API endpoints'), or answer "
          "questions about the codebase (eg. 'how do API endpoints work?').";
      a.tools = {"grep", "glob", "read", "webfetch", "websearch"};
      a.prompt_file = "explore";
      a.permissions = {{"grep", "allow"},      {"glob", "allow"},      {"read", "allow"},
                       {"webfetch", "allow"},  {"websearch", "allow"}, {"write", "deny"},
                       {"edit", "deny"},       {"apply_patch", "deny"}, {"bash", "deny"},
                       {"todowrite", "deny"},  {"task", "deny"}};
      add(std::move(a));
    }
    {
      Agent a;
      a.name = "general";
      a.mode = "subagent";
      a.description =
          "General-purpose agent for researching complex questions and executing multi-step tasks. Use this "
          "agent to delegate work that can be handled independently.";
      a.tools = {"bash", "read", "write", "edit", "glob", "grep", "apply_patch", "webfetch", "websearch", "question"};
      a.prompt_file = "general";
      a.permissions = {{"todowrite", "deny"}, {"task", "deny"}};
      add(std::move(a));
    }
    {
      Agent a;
      a.name = "title";
      a.mode = "primary";
      a.description = "Generates a short title for the session";
      a.prompt_file = "title";
      a.hidden = true;
      a.temperature = 0.5;
      a.permissions = {{"*", "deny"}};
      add(std::move(a));
    }
    {
      Agent a;
      a.name = "compaction";
      a.mode = "primary";
      a.description = "Summarizes conversation context to preserve recent edits";
      a.prompt_file = "compaction";
      a.hidden = true;
      a.permissions = {{"*", "deny"}};
      add(std::move(a));
    }
    return t;
  }();
  return table;
}

const Agent* get_agent(std::string_view name) {
  for (const auto& a : AGENTS())
    if (a.name == name) return &a;
  return nullptr;
}

std::vector<const Agent*> list_agents(bool include_hidden) {
  std::vector<const Agent*> out;
  for (const auto& a : AGENTS())
    if (include_hidden || !a.hidden) out.push_back(&a);
  return out;
}

std::vector<const Agent*> list_primary_agents() {
  std::vector<const Agent*> out;
  for (const auto& a : AGENTS())
    if (a.mode == "primary" && !a.hidden) out.push_back(&a);
  return out;
}

std::vector<const Agent*> list_subagents() {
  std::vector<const Agent*> out;
  for (const auto& a : AGENTS())
    if (a.mode == "subagent") out.push_back(&a);
  return out;
}

std::vector<std::string> get_agent_tools(std::string_view name) {
  const Agent* a = get_agent(name);
  return a ? a->tools : std::vector<std::string>{};
}

bool is_tool_allowed(std::string_view agent, std::string_view tool) {
  const Agent* a = get_agent(agent);
  if (!a) return false;
  const std::string* effect = nullptr;
  // No break on a match: a later rule overwrites the effect of an earlier one. For "plan", "bash"
  // ends on "deny" and is refused, while "read" matches no rule, leaves the pointer null and is
  // allowed by the tool list.
  for (const auto& rule : a->permissions)
    if (rule.tool == "*" || rule.tool == tool) effect = &rule.effect;
  if (effect) return *effect == "allow";
  return std::find(a->tools.begin(), a->tools.end(), tool) != a->tools.end();
}

}  // namespace zelkor::agents
