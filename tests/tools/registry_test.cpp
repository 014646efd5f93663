/*
 * Covers two separate pieces: the tool table, which finds tools under the loosely written names
 * models send and keeps them in a fixed order, and the merging of streamed tool-call fragments.
 * Fragments are collected in a map keyed by index, finalize_tool_calls turns that map into an
 * ordered list with ids filled in, and to_tool_calls converts the list into records. The table
 * tests share a fixture; the merging tests need none.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include "api/models.h"
#include "core/json_text.h"
#include "fake_tools.h"
#include "tools/codeview.h"

using namespace zelkor::tools;
using zelkor::json_text::dumps;

namespace {

// Gives each test its own table, so tools added or replaced in one test do not reach the next.
class Registry : public ::testing::Test {
 protected:
  // Registers websearch and codeview after the fake tools, deliberately out of the table's final
  // order, which the ordering test relies on.
  void SetUp() override {
    fakes::register_fake_tools(table_);
    table_.register_abort_tool("websearch", "fake",
                               Json::parse(R"({"type":"object","properties":{"query":{"type":"string"}}})"), nullptr,
                               true);
    register_codeview_tool(table_);
  }
  ToolTable table_;
};

}  // namespace

TEST_F(Registry, TolerantNameResolution) {
  struct Case {
    const char* given;
    const char* found;  // nullptr: no tool
  } cases[] = {
      {"read", "read"},           {"Read", "read"},           {" read ", "read"},
      {"functions.read", "read"}, {"tools.READ", "read"},     {"mcp__read", "read"},
      {"function.read", "read"},  {"tool.Grep", "grep"},      {"function.x.read", nullptr},
      {"reed", nullptr},          {"", nullptr},              {"functions.", nullptr},
  };
  for (const auto& c : cases) {
    const ToolRecord* t = table_.find_tool(c.given);
    if (c.found) {
      ASSERT_NE(t, nullptr) << c.given;
      EXPECT_EQ(t->name, c.found) << c.given;
    } else {
      EXPECT_EQ(t, nullptr) << c.given;
    }
  }
  EXPECT_EQ(table_.resolve_tool_name(" Read"), "read");
  // An unknown name comes back as given, where find_tool would return nullptr.
  EXPECT_EQ(table_.resolve_tool_name("nope"), "nope");
}

TEST_F(Registry, TableFollowsTheFixedOrderWhateverTheRegistrationOrder) {
  // Registered above in the order bash, read, write, edit, glob, grep,
  // webfetch, memory, websearch, codeview; a late tool slots into its place.
  table_.register_abort_tool("todowrite", "fake", Json::object(), nullptr, false);
  table_.register_abort_tool("zz_extra", "fake", Json::object(), nullptr, false);
  std::vector<std::string> names;
  for (const auto& t : table_.records()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "read", "write", "edit", "glob", "grep", "webfetch", "websearch",
                                             "todowrite", "codeview", "memory", "zz_extra"}));
  // Registering a name again replaces it in place.
  table_.register_abort_tool("read", "second", Json::object(), nullptr, false);
  // Index 1 is where read stood before; the new description there and the unchanged size show that
  // no second entry was added.
  EXPECT_EQ(table_.records()[1].description, "second");
  EXPECT_EQ(table_.records().size(), names.size());
}

// The return value is true for the fragment that opens a new index and false for later ones, even
// when they bring more arguments.
TEST(Accumulate, FragmentsMergeIntoCalls) {
  ToolCallMap calls;
  EXPECT_TRUE(accumulate_tool_call(
      calls, Json::parse(R"({"index": 0, "id": "c1", "function": {"name": "read", "arguments": "{\"filePa"}})")));
  EXPECT_FALSE(accumulate_tool_call(calls, Json::parse(R"({"index": 0, "function": {"arguments": "th\": \"a\"}"}})")));
  // Empty names and ids do not overwrite; names are not concatenated.
  EXPECT_FALSE(accumulate_tool_call(calls, Json::parse(R"({"index": 0, "id": "", "function": {"name": ""}})")));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(calls[0].name, "read");
  // The two pieces join inside a key: {"filePa followed by th": "a"} gives the complete object.
  EXPECT_EQ(calls[0].arguments, R"({"filePath": "a"})");

  // An object replaces the text; other values are appended as JSON.
  EXPECT_TRUE(accumulate_tool_call(calls, Json::parse(R"({"index": 1, "id": 7, "function": {"name": "x", "arguments": "junk"}})")));
  accumulate_tool_call(calls, Json::parse(R"({"index": 1, "function": {"arguments": {"a": "é"}}})"));
  // The earlier junk is gone, and é is written as an ASCII escape. The numeric id 7 has become
  // text.
  EXPECT_EQ(calls[1].arguments, R"({"a": "\u00e9"})");
  EXPECT_EQ(calls[1].id, "7");
  accumulate_tool_call(calls, Json::parse(R"({"index": 1, "function": {"arguments": [1, true]}})"));
  // The joined text is no longer valid JSON; merging does not parse or check what it collects.
  EXPECT_EQ(calls[1].arguments, R"({"a": "\u00e9"}[1, true])");
  accumulate_tool_call(calls, Json::parse(R"({"index": 1, "function": {"name": "y", "arguments": null}})"));
  EXPECT_EQ(calls[1].name, "y");

  // No index means 0; no function object leaves the name empty.
  ToolCallMap bare;
  // Opening a call takes neither an index nor a name, only a fragment for an index not seen yet.
  EXPECT_TRUE(accumulate_tool_call(bare, Json::parse(R"({"id": "z"})")));
  EXPECT_EQ(bare[0].name, "");
  EXPECT_EQ(bare[0].to_json()["function"]["arguments"], "");
}

// Fragments arrive for indexes 2, 0 and 1 and come out as a, m, b. Missing ids become call_0 and
// call_2, while the id that was sent stays.
TEST(Accumulate, FinalizeOrdersByIndexAndFillsIds) {
  ToolCallMap calls;
  accumulate_tool_call(calls, Json::parse(R"({"index": 2, "function": {"name": "b"}})"));
  accumulate_tool_call(calls, Json::parse(R"({"index": 0, "function": {"name": "a"}})"));
  accumulate_tool_call(calls, Json::parse(R"({"index": 1, "id": "keep", "function": {"name": "m"}})"));
  auto done = finalize_tool_calls(calls);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].id, "call_0");
  EXPECT_EQ(done[1].id, "keep");
  EXPECT_EQ(done[2].id, "call_2");
  auto records = to_tool_calls(done);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].name, "b");
  EXPECT_EQ(records[2].id, "call_2");
  EXPECT_EQ(calls[0].id, "");  // the round's map is left as it was
}
