// The session-dependent tools as the registry sees them.
#include <gtest/gtest.h>

#include <regex>

#include "store/session.h"
#include "store/temp_data_dir.h"
#include "tools/registry.h"
#include "tools/set_title.h"

using namespace zelkor;
using namespace zelkor::store;

using SessionTools = zelkor::testing::TempDataDir;

TEST_F(SessionTools, RegisteredWithTheirSchemas) {
  const tools::ToolTable table = tools::build_tool_table();
  const tools::ToolRecord* memory = table.find_tool("memory");
  ASSERT_NE(memory, nullptr);
  EXPECT_TRUE(memory->takes_abort);
  // rfind with position 0 can match only at the very start, so this checks a prefix and leaves the
  // rest of the description free.
  EXPECT_EQ(memory->description.rfind("Search previous Zelkor sessions for relevant context.", 0), 0u);
  EXPECT_EQ(memory->parameters["required"], Json::array({"query"}));
  std::vector<std::string> names;
  for (auto it = memory->parameters["properties"].begin(); it != memory->parameters["properties"].end(); ++it)
    names.push_back(it.key());
  // The order counts too: the schema must list its parameters as declared. Json has to keep
  // insertion order for this, since sorted keys would begin with end_line.
  EXPECT_EQ(names, (std::vector<std::string>{"query", "session_id", "start_line", "end_line", "max_results"}));
  EXPECT_EQ(memory->parameters["properties"]["max_results"]["type"], "integer");
  EXPECT_EQ(memory->parameters["additionalProperties"], false);
}

TEST_F(SessionTools, SetTitleWithSessionIdRenamesTheStoredSession) {
  tools::ToolContext context;
  // Plugs the store's own function into the hook, so the calls below reach stored sessions.
  context.rename_session = set_session_title;
  auto set_title = [&](const Json& args) { return tools::detail::_set_title_execute(args, context).text; };
  Session s = create_session("old name");
  save(s);
  std::string answer = set_title(Json{{"title", "  Fix the tests  "}, {"session_id", s.id}});
  EXPECT_EQ(answer, "Title updated to: " + default_session_name(s.created_at) + " - Fix the tests");
  // Loads the session again, because s is a copy that still holds the old name.
  EXPECT_EQ(load(s.id)->name, default_session_name(s.created_at) + " - Fix the tests");
  EXPECT_EQ(set_title(Json{{"title", "T"}, {"session_id", "nosuchsession"}}),
            "Error: session not found: nosuchsession");
  // An id shaped like a path gets the same answer as an unknown one.
  EXPECT_EQ(set_title(Json{{"title", "T"}, {"session_id", "../../etc/passwd"}}),
            "Error: session not found: ../../etc/passwd");
  // A long title is cut before it becomes part of the name.
  std::string answer_long = set_title(Json{{"title", std::string(100, 'x')}, {"session_id", s.id}});
  // The default name takes 16 characters; the title is cut to 77 plus three dots, 80 in all.
  EXPECT_TRUE(std::regex_match(answer_long, std::regex("Title updated to: .{16} - x{77}\\.\\.\\."))) << answer_long;
}
