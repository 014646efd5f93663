// How calls of MCP tools are shown: "{server} · {tool}" from what the server
// listed (its control characters dropped), its own icon, the arguments in one
// cut line, the result as a block.
#include <gtest/gtest.h>

#include <string>

#include "tools/presentation.h"

namespace zelkor::tools {
namespace {

TEST(McpPresentation, NamesIconsAndLabels) {
  const DisplayChars chars;
  // What the server listed, escape sequences and C1 controls left out.
  set_mcp_tool_display("mcp__tracker__find_issue", "tracker", "find\x1b[31missue\xc2\x9b");
  EXPECT_EQ(tool_display_name("mcp__tracker__find_issue"), "tracker \u00b7 find[31missue");
  // Not listed (a stored session's call): split at the first "__".
  EXPECT_EQ(tool_display_name("mcp__docs__search__v2"), "docs \u00b7 search__v2");
  EXPECT_EQ(tool_display_name("mcp__"), "mcp__");
  EXPECT_EQ(tool_display_name("mcp__nosplit"), "mcp__nosplit");
  EXPECT_EQ(tool_display_name("read"), "Read");

  EXPECT_TRUE(is_mcp_tool("mcp__docs__search"));
  EXPECT_FALSE(is_mcp_tool("mcp__"));
  EXPECT_FALSE(is_mcp_tool("read"));
  EXPECT_TRUE(is_block_tool("mcp__docs__search"));
  EXPECT_NE(tool_icon("mcp__docs__search", chars), tool_icon("unknown", chars));

  struct Case {
    std::string arguments;
    std::string label;
  } cases[] = {
      {R"({"query": "open bugs", "limit": 5})", R"({"limit":5,"query":"open bugs"})"},
      {"{}", ""},
      {"not json", ""},
      {R"({"text": "line one\nline two"})", R"({"text":"line one\nline two"})"},  // one line: escaped
      {R"({"text": ")" + std::string(200, 'x') + R"("})", R"({"text":")" + std::string(71, 'x') + "\u2026"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_header_label("mcp__docs__search", c.arguments, chars), c.label) << c.arguments;
}

}  // namespace
}  // namespace zelkor::tools
