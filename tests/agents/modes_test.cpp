/*
 * Checks which tools a mode gives an agent, at two levels: the names a mode lists, and the
 * definitions a tool table yields for that mode. The fixture fills one table from the fake tools,
 * a fake websearch and the real codeview tool, and the definition tests query that table. The
 * plain tests read the mode entries without a table.
 */
#include "agents/modes.h"

#include <gtest/gtest.h>

#include "tools/codeview.h"
#include "tools/fake_tools.h"

using namespace zelkor::agents;
using zelkor::tools::Json;

using zelkor::tools::fakes::names_of;

namespace {

namespace tools = zelkor::tools;

class ModeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::fakes::register_fake_tools(table_);
    table_.register_abort_tool("websearch", "fake",
                               Json::parse(R"({"type":"object","properties":{"query":{"type":"string"}}})"), nullptr,
                               true);
    tools::register_codeview_tool(table_);
  }
  tools::ToolTable table_;
};

}  // namespace

TEST_F(ModeTools, DefinitionsPerMode) {
  EXPECT_EQ(names_of(get_tool_definitions_for_mode(table_, "chat")),
            (std::vector<std::string>{"webfetch", "websearch", "codeview"}));
  EXPECT_EQ(names_of(get_tool_definitions_for_mode(table_, "plan")),
            (std::vector<std::string>{"read", "glob", "grep", "webfetch", "websearch", "codeview", "memory"}));
  EXPECT_EQ(names_of(get_tool_definitions_for_mode(table_, "nonsense")), names_of(table_.get_tool_definitions()));
  Json def = get_tool_definitions_for_mode(table_, "chat")[2];
  EXPECT_EQ(def["type"], "function");
  EXPECT_EQ(def["function"]["parameters"]["additionalProperties"], false);
  EXPECT_EQ(def["function"]["parameters"]["required"], Json::parse(R"(["code"])"));
}

TEST(Modes, TakenFromTheAgents) {
  ASSERT_EQ(MODES().size(), 3u);
  EXPECT_EQ(get_mode("plan").tools, (std::vector<std::string>{"read", "glob", "grep", "webfetch", "websearch",
                                                              "todowrite", "question", "memory", "codeview"}));
  EXPECT_EQ(get_mode("chat").description, "Chat mode - web search only, no file access");
  EXPECT_EQ(get_mode("build").tools.size(), 15u);
  // Compares addresses: an unknown name must return the build entry itself, not an equal copy.
  EXPECT_EQ(&get_mode("whatever"), &get_mode("build"));
}

