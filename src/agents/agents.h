#pragma once
// The agents: named roles for the model, each with the tools it is offered,
// the tools it may run and the prompt file that instructs it. The table is
// fixed at build time.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::agents {

struct Permission {
  std::string tool;    // a tool name, or "*" for every tool
  std::string effect;  // "allow" or "deny"
};

struct Agent {
  std::string name;
  std::string mode;  // "primary" or "subagent"
  std::string description;
  std::vector<std::string> tools;  // offered, in order
  std::string prompt;              // inline prompt text (unused)
  std::string prompt_file;         // prompt file name without extension, or empty
  bool hidden = false;             // runs automatically, never listed for the user
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::vector<Permission> permissions;  // read in order, the last match wins
};

/// Every agent in registration order: build, plan, explore, general, title,
/// compaction.
const std::vector<Agent>& AGENTS();

/// The agent of that name, or null.
const Agent* get_agent(std::string_view name);
/// All agents in registry order; hidden ones only when asked.
std::vector<const Agent*> list_agents(bool include_hidden = false);
/// Primary agents the user works with: build, plan.
std::vector<const Agent*> list_primary_agents();
/// Agents only the task tool starts: explore, general.
std::vector<const Agent*> list_subagents();
/// A copy of the agent's tool list; empty for an unknown agent.
std::vector<std::string> get_agent_tools(std::string_view name);

/// Whether the agent may run the tool (canonical name). The last permission
/// rule naming the tool or "*" decides; without one, the tool list does. An
/// unknown agent may run nothing.
bool is_tool_allowed(std::string_view agent, std::string_view tool);

}  // namespace zelkor::agents
