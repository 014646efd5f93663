/*
 * Checks the agent table through its lookup functions: which tools an agent may use, which agents
 * a listing returns and in what order, and a few fields of single agents. The expected values are
 * written out in full, so a change to a listed permission or to the order of the agents has to be
 * mirrored here.
 */
#include "agents/agents.h"

#include <gtest/gtest.h>

using namespace zelkor::agents;

namespace {
// Keeps the order of the input, so the comparisons below pin the order of a listing as well as its
// members.
std::vector<std::string> names(const std::vector<const Agent*>& agents) {
  std::vector<std::string> out;
  for (const Agent* a : agents) out.push_back(a->name);
  return out;
}
}  // namespace

// Unknown names are refused on both sides: build may use bash and task but gets false for
// "nonsense", and the unknown agent "nobody" gets false for read.
TEST(Agents, Permissions) {
  struct Case {
    const char* agent;
    const char* tool;
    bool allowed;
  } cases[] = {
      {"build", "bash", true},      {"build", "task", true},        {"build", "set_title", true},
      {"build", "nonsense", false},
      {"plan", "task", false},      {"plan", "set_title", false},   {"plan", "question", true},
      {"plan", "read", true},       {"plan", "bash", false},        {"plan", "write", false},
      {"explore", "todowrite", false}, {"explore", "memory", false}, {"explore", "codeview", false},
      {"explore", "grep", true},    {"explore", "bash", false},
      {"general", "todowrite", false}, {"general", "bash", true},   {"general", "task", false},
      {"general", "question", true},
      {"title", "read", false},     {"title", "*", false},          {"compaction", "bash", false},
      {"nobody", "read", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tool_allowed(c.agent, c.tool), c.allowed) << c.agent << " " << c.tool;
}

// The hidden agents title and compaction appear only when list_agents gets true. The default
// listing is the primary agents followed by the subagents.
TEST(Agents, Listings) {
  EXPECT_EQ(names(list_agents()), (std::vector<std::string>{"build", "plan", "explore", "general"}));
  EXPECT_EQ(names(list_agents(true)),
            (std::vector<std::string>{"build", "plan", "explore", "general", "title", "compaction"}));
  EXPECT_EQ(names(list_primary_agents()), (std::vector<std::string>{"build", "plan"}));
  EXPECT_EQ(names(list_subagents()), (std::vector<std::string>{"explore", "general"}));
  EXPECT_TRUE(get_agent_tools("nobody").empty());
  EXPECT_EQ(get_agent_tools("explore"), (std::vector<std::string>{"grep", "glob", "read", "webfetch", "websearch"}));
  EXPECT_EQ(get_agent("nobody"), nullptr);
  const Agent* title = get_agent("title");
  ASSERT_TRUE(title);
  EXPECT_TRUE(title->hidden);
  EXPECT_EQ(title->temperature, 0.5);
  EXPECT_EQ(title->prompt_file, "title");
  EXPECT_TRUE(title->tools.empty());
  EXPECT_EQ(get_agent("build")->prompt_file, "");
  EXPECT_EQ(get_agent("general")->prompt_file, "general");
}
