// The file tools as the dispatcher sees them: registered with their schemas,
// reached with the argument names and types models actually send.
#include "file_test_fixture.h"
#include "tools/args.h"
#include "tools/dispatch.h"
#include "tools/file_ops.h"
#include "tools/registry.h"

namespace zelkor::tools::testing {
namespace {

// Runs calls through the dispatcher inside the fresh working directory that FileToolTest sets up,
// so a relative path such as notes/a.txt lands in the temporary folder.
class FileToolsDispatch : public FileToolTest {
 protected:
  // The tools:: qualifier is needed: this member hides the free function of the same name, and an
  // unqualified call would find only the two-argument member.
  std::string execute_tool(std::string_view name, const Json& args) { return tools::execute_tool(table_, name, args).text; }
  const ToolRecord* find_tool(std::string_view name) const { return table_.find_tool(name); }
  // Built with the fixture object, so before SetUp changes the working directory.
  const ToolTable table_ = build_tool_table();
};

TEST_F(FileToolsDispatch, RegisteredInTableOrderWithStrictSchemas) {
  std::vector<std::string> names;
  for (const auto& t : table_.records()) names.push_back(t.name);
  // Other tools may stand between these four; only their order relative to each other is checked.
  std::vector<std::string> file_tools;
  for (const auto& n : names)
    if (n == "read" || n == "write" || n == "edit" || n == "apply_patch") file_tools.push_back(n);
  EXPECT_EQ(file_tools, (std::vector<std::string>{"read", "write", "edit", "apply_patch"}));
  for (const char* name : {"read", "write", "edit", "apply_patch"}) {
    const ToolRecord* tool = find_tool(name);
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_EQ(tool->parameters["additionalProperties"], false) << name;
    // The name is wrapped in std::string because comparing two char pointers would compare
    // addresses, not text.
    EXPECT_EQ(tool->takes_abort, std::string(name) == "read") << name;
  }
  EXPECT_TRUE(find_tool("edit")->description.starts_with("Performs exact string replacements in files."));
  EXPECT_EQ(format_schema(find_tool("edit")->parameters),
            "filePath (string, required), oldString (string, required), newString (string, required), replaceAll "
            "(boolean, optional)");
}

TEST_F(FileToolsDispatch, ModelStyleArguments) {
  // Misnamed parameters, numbers as text, booleans as words: all repaired
  // before the executors run.
  EXPECT_EQ(execute_tool("write", Json::parse(R"({"file_path": "notes/a.txt", "content": "x = 1\nx = 1\n"})")),
            "Created file successfully: notes/a.txt");
  // Offset 2 with limit 1 gives just the second line, which is also the last, hence the
  // end-of-file note.
  std::string page = execute_tool("Read", Json::parse(R"({"path": "notes/a.txt", "offset": "2", "limit": "1"})"));
  EXPECT_NE(page.find("<content>\n2: x = 1\n(End of file - total 2 lines)\n</content>"), std::string::npos) << page;
  // Both lines change, so the count is 2, yet the diff shows the identical change once.
  EXPECT_EQ(execute_tool("edit", Json::parse(R"({"path": "notes/a.txt", "old_string": "x = 1", "new_string": "y", "replace_all": "yes"})")),
            "Edited notes/a.txt successfully\nReplacements: 2\n```diff\n-x = 1\n+y\n```");
  EXPECT_EQ(get("notes/a.txt"), "y\ny\n");
  // The patch gives no context and the file holds y twice; only the first is replaced, leaving z
  // then y.
  std::string patched = execute_tool(
      "apply_patch", Json::parse(R"({"patch_text": "*** Begin Patch\n*** Update File: notes/a.txt\n-y\n+z\n*** End Patch"})"));
  EXPECT_TRUE(patched.starts_with("Applied patch sequentially:\nM notes/a.txt\n")) << patched;
  EXPECT_EQ(get("notes/a.txt"), "z\ny\n");
  // Failures the executors throw come back as the dispatcher's error text.
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(execute_tool("write", Json::parse(R"({"filePath": "folder", "content": "x"})")),
            "Error executing write: Is a directory: folder");
  // No file named a exists, yet the answer is about the missing parameter: arguments are checked
  // before the file is touched.
  EXPECT_TRUE(execute_tool("edit", Json::parse(R"({"filePath": "a", "oldString": "x"})")).starts_with(
      "Error: invalid tool call 'edit' - missing required parameter 'newString'."));
}

}  // namespace
}  // namespace zelkor::tools::testing
