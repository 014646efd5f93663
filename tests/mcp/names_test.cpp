#include "mcp/names.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zelkor::mcp {
namespace {

TEST(McpNames, MangledCutAndMadeUnique) {
  EXPECT_EQ(tool_name("github", "create_issue"), "mcp__github__create_issue");
  EXPECT_EQ(tool_name("fs", "read.file name/é"), "mcp__fs__read_file_name___");
  std::string tool(80, 't');
  std::string name = tool_name("srv", tool);
  ASSERT_EQ(name.size(), 64u);
  char hash[16];
  std::snprintf(hash, sizeof hash, "_%08x", static_cast<unsigned>(name_hash("srv", tool)));
  EXPECT_EQ(name, ("mcp__srv__" + tool).substr(0, 55) + hash);
  // A name of exactly 64 characters is kept whole.
  std::string fits(64 - 10, 'f');
  EXPECT_EQ(tool_name("srv", fits), "mcp__srv__" + fits);

  // "a.b" and "a_b" both mangle to the same name: the later gets the suffix.
  std::set<std::string> taken;
  EXPECT_EQ(unique_tool_name("s", "a_b", taken), "mcp__s__a_b");
  std::string second = unique_tool_name("s", "a.b", taken);
  std::snprintf(hash, sizeof hash, "_%08x", static_cast<unsigned>(name_hash("s", "a.b")));
  EXPECT_EQ(second, std::string("mcp__s__a_b") + hash);
  // Two long names whose first 55 characters agree differ by their hash.
  std::string a = unique_tool_name("srv", std::string(70, 'x') + "1", taken);
  std::string b = unique_tool_name("srv", std::string(70, 'x') + "2", taken);
  EXPECT_NE(a, b);
  EXPECT_LE(b.size(), 64u);
}

}  // namespace
}  // namespace zelkor::mcp
