/*
 * Follows tool arguments from raw model text to a value that fits the tool's schema.
 * parse_tool_arguments repairs and parses the text; normalize_tool_args also maps parameter names
 * and converts values by the schema found in a ToolTable. Both answer with an ArgsResult that
 * holds a value or an error text telling the model how to call again. Values are mostly compared
 * as dumped JSON, so key order and number form count too. The helpers for names, types, schema
 * text and close matches are also tested on their own.
 */
#include "tools/args.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/json_text.h"
#include "fake_tools.h"
#include "tools/todowrite.h"

using namespace zelkor::tools::detail;
using namespace zelkor::tools;
using zelkor::json_text::dumps;

namespace {

class Args : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::register_fake_tools(table_);
    register_todowrite_tool(table_);
  }
  // The raw text is passed as a JSON string and not parsed here, so normalize_tool_args has to do
  // the parsing itself. Value and error come back as one text, which lets a table compare either.
  std::string normalized(std::string_view tool, std::string_view raw) const {
    ArgsResult r = normalize_tool_args(table_, tool, Json(std::string(raw)));
    return r.ok() ? dumps(r.value) : *r.error;
  }
  ToolTable table_;
};

// The "ERR " prefix keeps a failure from being mistaken for a value in the table below.
std::string parsed_text(std::string_view raw) {
  ArgsResult r = parse_tool_arguments("read", raw);
  return r.ok() ? dumps(r.value) : "ERR " + *r.error;
}

}  // namespace

TEST_F(Args, ParseAndRepair) {
  // Repair goes only so far. Missing closing brackets are added, but an open string is not closed,
  // since its end cannot be known. Of two equal keys the last one wins. Empty input means no
  // arguments and gives {}. A bare 5 or a list passes here, because refusing what is not an object
  // is left to normalize_tool_args.
  struct Case {
    std::string raw;
    std::string expected;
  } cases[] = {
      {"", "{}"},
      {"   \n ", "{}"},
      {R"({"filePath": "a.txt"})", R"({"filePath": "a.txt"})"},
      // prose dropped, quotes swapped, trailing comma removed
      {"Sure! {'filePath': 'a.txt', 'limit': 5,} hope this helps", R"({"filePath": "a.txt", "limit": 5})"},
      {R"({command: "ls"})", R"({"command": "ls"})"},
      {R"({ command : "ls", b_2:1})", R"({"command": "ls", "b_2": 1})"},
      {R"({"a": undefined})", R"({"a": null})"},
      {R"({"a": NaN})", R"({"a": null})"},
      {R"({"a": True, "b": False, "c": None})", R"({"a": true, "b": false, "c": null})"},
      {R"({"a": [1, 2)", R"({"a": [1, 2]})"},
      {R"({"a": {"b": "c)", "ERR"},  // an unterminated string stays unterminated
      {"[1, 2,]", "[1, 2]"},
      {"[1, 2", "[1, 2]"},
      {"5", "5"},
      {R"("text")", R"("text")"},
      {R"({"a": 1, "a": 2})", R"({"a": 2})"},
      // the quote swap breaks the inner quotes: only the literal reader gets it
      {R"({'msg': 'say "hi"'})", R"({"msg": "say \"hi\""})"},
      {R"({'a': (1, 2), 'b': 'x' "y", 'c': -3.5e1, 'd': [None, True,],})",
       R"({"a": [1, 2], "b": "xy", "c": -35.0, "d": [null, true]})"},
      {R"({'a': 'it\'s', 'b': '\u00e9\x41\n'})", R"({"a": "it's", "b": "\u00e9A\n"})"},
      {"{1: 2}", "ERR"},                                        // keys must be text
      {"{1, 2}", "ERR"},                                        // a set has no JSON form
      {"null", "ERR"},
      {"hello world", "ERR"},
      {std::string("{\"a\": \"\xff\"}"), "{\"a\": \"\\ufffd\"}"},  // invalid UTF-8 replaced
  };
  for (const auto& c : cases) {
    std::string got = parsed_text(c.raw);
    // For failures just the prefix is compared; the wording has its own test below.
    if (c.expected == "ERR")
      EXPECT_EQ(got.substr(0, 4), "ERR ") << c.raw << " -> " << got;
    else
      EXPECT_EQ(got, c.expected) << c.raw;
  }
}

TEST_F(Args, ParseErrorTextQuotesTheFirst300Characters) {
  ArgsResult r = parse_tool_arguments("Read", "hello world");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error,
            "Error: could not parse the arguments of tool 'Read'. Raw arguments received: 'hello world'. "
            "Arguments must be a single valid JSON object (e.g. {\"param\": \"value\"}). Call the tool again with "
            "correctly formatted JSON.");
  // 402 characters in all. The error quotes the first 300, which are the x and 299 of the y, and
  // the check includes the closing quote to show that the cut is exact.
  std::string long_garbage = "x" + std::string(400, 'y') + "'";
  r = parse_tool_arguments("read", long_garbage);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->find("received: 'x" + std::string(299, 'y') + "'. Arguments"), std::string::npos);
}

// Input nested this deep would exhaust the stack of a reader that recurses without a limit, so
// depth must end in an error text, even where the brackets are balanced. The text of null bytes
// needs its explicit length, since a plain literal would stop at the first one.
TEST_F(Args, HostileInputGivesAnErrorText) {
  std::string cases[] = {
      std::string(100000, '['),
      std::string(100000, '{'),
      std::string(50000, '(') + "'",
      std::string(20000, '[') + std::string(20000, ']'),  // valid JSON, but far too deep
      "{'a': " + std::string(10000, '[') + "}",
      std::string("\0\0\0", 3),
  };
  for (const auto& raw : cases) {
    ArgsResult r = parse_tool_arguments("read", raw);
    EXPECT_FALSE(r.ok()) << raw.substr(0, 20);
  }
  // A deep value handed over already parsed is refused too.
  Json deep = Json::array();
  // Each round wraps the value in one more array. Moving it avoids copying the whole nesting again
  // every time.
  for (int i = 0; i < 5000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_FALSE(normalize_tool_args(table_, "read", deep).ok());
}

TEST(ArgsRewrites, SnakeCase) {
  EXPECT_EQ(_to_snake("filePath"), "file_path");
  EXPECT_EQ(_to_snake("contextMaxCharacters"), "context_max_characters");
  EXPECT_EQ(_to_snake("FilePath"), "file_path");
  EXPECT_EQ(_to_snake("session_id"), "session_id");
  // An underscore goes before every capital except the first character, so a run of capitals is
  // split letter by letter.
  EXPECT_EQ(_to_snake("URL"), "u_r_l");
}

// Conversion to integer cuts toward zero and accepts surrounding spaces, commas and single
// underscores, so "1_000.7" gives 1000 while "1__0" fails. Booleans take words such as yes and
// off, and an empty text counts as false. For array and object, a text is parsed as JSON; an
// object found in a text becomes a list of one, but an object given directly is refused for an
// array. Without a type the value passes unchanged.
TEST(ArgsCoercion, ByDeclaredType) {
  struct Case {
    const char* type;
    const char* value;     // JSON
    const char* expected;  // JSON, or nullptr when conversion fails
  } cases[] = {
      {"string", R"({"a": "é"})", R"("{\"a\": \"é\"}")"},
      {"string", "[1, 2]", R"("[1, 2]")"},
      {"string", "5", R"("5")"},
      {"string", "5.0", R"("5.0")"},
      {"string", "true", R"("True")"},
      {"string", "null", "null"},
      {"integer", "true", "1"},
      {"integer", "2.9", "2"},
      {"integer", "-2.9", "-2"},
      {"integer", R"(" 1,000 ")", "1000"},
      {"integer", R"("1_000.7")", "1000"},
      {"integer", R"("1e3")", "1000"},
      {"integer", R"("")", nullptr},
      {"integer", R"("abc")", nullptr},
      {"integer", R"("inf")", nullptr},
      {"integer", R"("1__0")", nullptr},
      {"integer", "[1]", nullptr},
      {"number", "7", "7"},
      {"number", R"("2.5")", "2.5"},
      {"number", R"("50")", "50.0"},
      {"number", "false", "0"},
      {"number", "{}", nullptr},
      {"boolean", R"(" Yes ")", "true"},
      {"boolean", R"("off")", "false"},
      {"boolean", R"("")", "false"},
      {"boolean", R"("maybe")", nullptr},
      {"boolean", "0", "false"},
      {"boolean", "0.5", "true"},
      {"boolean", "[]", nullptr},
      {"array", R"(" [1] ")", "[1]"},
      {"array", R"("{\"a\": 1}")", R"([{"a": 1}])"},
      {"array", R"("1")", nullptr},
      {"array", R"("[1,")", nullptr},
      {"array", R"({"a": 1})", nullptr},
      {"object", R"("{\"a\": 1}")", R"({"a": 1})"},
      {"object", R"("[1]")", nullptr},
      {"object", "[1]", nullptr},
      {nullptr, "[1]", "[1]"},  // no type: unchanged
  };
  for (const auto& c : cases) {
    Json schema = Json::object();
    if (c.type) schema["type"] = c.type;
    auto got = _coerce_value(schema, Json::parse(c.value));
    std::string label = std::string(c.type ? c.type : "none") + " <- " + c.value;
    if (!c.expected) {
      // The message is built just when the check fails, so got is not dereferenced while it is
      // empty.
      EXPECT_FALSE(got.has_value()) << label << " gave " << dumps(*got);
    } else {
      ASSERT_TRUE(got.has_value()) << label;
      // The false keeps é as it is instead of escaping it, on both sides of the comparison.
      EXPECT_EQ(dumps(*got, false), dumps(Json::parse(c.expected), false)) << label;
      // Compares the stored kind as well as the text: for number, the text "50" must become the
      // float 50.0 while a plain 7 stays an integer.
      EXPECT_EQ(got->is_number_float(), Json::parse(c.expected).is_number_float()) << label;
    }
  }
}

// The schema decides the spelling: old_string becomes oldString for edit, while maxResults becomes
// max_results for memory. An alias can depend on the tool, as glob means pattern for the glob tool
// but include for grep. A name that fits nothing is dropped, and a "functions." prefix on the tool
// name is accepted. When two keys lead to one parameter, the earlier one is kept.
TEST_F(Args, NormalizeMapsNamesAndTypes) {
  struct Case {
    const char* tool;
    const char* raw;
    const char* expected;
  } cases[] = {
      {"edit", R"({"path": "a", "old_string": "x", "newString": "y"})",
       R"({"filePath": "a", "oldString": "x", "newString": "y"})"},
      {"edit", R"({"FilePath": "a", "old": "x", "new": "y", "replace_all": "yes"})",
       R"({"filePath": "a", "oldString": "x", "newString": "y", "replaceAll": true})"},
      {"read", R"({"file-path": "a", "LIMIT": "5"})", R"({"filePath": "a", "limit": 5})"},
      {"bash", R"({"cmd": "ls", "command": "pwd"})", R"({"command": "ls"})"},  // the first wins
      {"grep", R"({"pattern": "x", "glob": "*.c"})", R"({"pattern": "x", "include": "*.c"})"},
      {"glob", R"({"glob": "*.c", "path": "src"})", R"({"pattern": "*.c", "path": "src"})"},
      // bash has no filePath: "path" reaches it through the global table, unconverted
      {"bash", R"({"command": "ls", "path": 5})", R"({"command": "ls", "filePath": 5})"},
      {"read", R"({"filePath": "a", "bogus": 1})", R"({"filePath": "a"})"},
      {"memory", R"({"search": "q", "max_results": "1,000"})", R"({"query": "q", "max_results": 1000})"},
      {"memory", R"({"query": "q", "maxResults": 2.9})", R"({"query": "q", "max_results": 2})"},
      {"functions.read", R"({"filePath": "a"})", R"({"filePath": "a"})"},
      {"todowrite", R"({"todos": "{\"content\": \"x\", \"status\": \"pending\"}"})",
       R"({"todos": [{"content": "x", "status": "pending"}]})"},
      {"webfetch", R"({"url": "u", "format": "html"})", R"({"url": "u", "format": "html"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.tool, c.raw), c.expected) << c.tool << " " << c.raw;
}

// Each expected text is compared as a prefix, so a case may stop before the list of valid
// parameters. An empty newString is reported as missing, just as null is for filePath. Values are
// quoted in Python style, such as True or ['a', 1], and the type names int, str and list follow
// suit.
TEST_F(Args, NormalizeErrors) {
  struct Case {
    const char* tool;
    const char* raw;
    const char* expected;
  } cases[] = {
      {"memory", R"({"query": "q", "max_results": "abc"})",
       "Error: invalid value for parameter 'max_results' of tool 'memory': 'abc'. Expected integer. Valid "
       "parameters: query (string, required), session_id (string, optional), start_line (integer, optional), "
       "end_line (integer, optional), max_results (integer, optional). Call the tool again with a valid value."},
      {"edit", R"({"filePath": "a", "oldString": "x", "newString": "y", "replaceAll": "maybe"})",
       "Error: invalid value for parameter 'replaceAll' of tool 'edit': 'maybe'. Expected boolean. Valid "
       "parameters: filePath (string, required), oldString (string, required), newString (string, required), "
       "replaceAll (boolean, optional). Call the tool again with a valid value."},
      {"edit", R"({"filePath": "a", "oldString": "x", "newString": ""})",
       "Error: invalid tool call 'edit' - missing required parameter 'newString'. Valid parameters: filePath "
       "(string, required), oldString (string, required), newString (string, required), replaceAll (boolean, "
       "optional). Call the tool again with the correct parameters."},
      {"read", "{}",
       "Error: invalid tool call 'read' - missing required parameter 'filePath'. Valid parameters: filePath "
       "(string, required), offset (integer, optional), limit (integer, optional). Call the tool again with the "
       "correct parameters."},
      {"read", R"({"filePath": null})", "Error: invalid tool call 'read' - missing required parameter 'filePath'."},
      {"webfetch", R"({"url": "u", "format": "pdf"})",
       "Error: invalid value 'pdf' for parameter 'format' of tool 'webfetch'. Must be one of: 'text', "
       "'markdown', 'html'. Call the tool again with a valid value."},
      {"read", "5",
       "Error: arguments for tool 'read' must be a JSON object with named parameters, got int: 5. Valid "
       "parameters: filePath (string, required), offset (integer, optional), limit (integer, optional)."},
      {"read", "2.5", "Error: arguments for tool 'read' must be a JSON object with named parameters, got float: 2.5."},
      {"read", "true", "Error: arguments for tool 'read' must be a JSON object with named parameters, got bool: True."},
      {"read", R"(["a", 1])",
       "Error: arguments for tool 'read' must be a JSON object with named parameters, got list: ['a', 1]."},
      {"todowrite", R"({"todos": {"content": "x"}})",
       "Error: invalid value for parameter 'todos' of tool 'todowrite': \"{'content': 'x'}\". Expected array."},
      {"reed", "{}", "Unknown tool: 'reed'. Available tools: bash, edit, glob, grep, memory, read, todowrite, webfetch, "
                     "write. Did you mean: read?"},
  };
  for (const auto& c : cases) {
    std::string got = normalized(c.tool, c.raw);
    EXPECT_EQ(got.substr(0, std::strlen(c.expected)), c.expected) << c.tool << " " << c.raw;
  }
  // A string argument is cut at 200 characters before it is quoted.
  std::string got = normalized("read", "\"" + std::string(300, 'a') + "\"");
  // ". Valid" directly after the 200 letters shows that nothing further was quoted.
  EXPECT_NE(got.find("got str: " + std::string(200, 'a') + ". Valid"), std::string::npos) << got;
}

// The first call starts from text and the second from the finished object, so a value that is
// already converted must pass through untouched. On the way 1 becomes "1", true becomes "True" and
// 0 becomes false, each by the declared type of its parameter.
TEST_F(Args, NormalizingTwiceChangesNothing) {
  ArgsResult once = normalize_tool_args(table_, "edit", Json(R"({"path": "a", "old": 1, "new": true, "replaceAll": 0})"));
  ASSERT_TRUE(once.ok()) << *once.error;
  ArgsResult twice = normalize_tool_args(table_, "edit", once.value);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(dumps(twice.value), dumps(once.value));
  EXPECT_EQ(dumps(once.value), R"({"filePath": "a", "oldString": "1", "newString": "True", "replaceAll": false})");
}

TEST(ArgsSchemaText, LabelsAndLists) {
  // A schema without a type is labelled "any"; an empty enum, two checks below, adds no list of
  // choices.
  EXPECT_EQ(schema_label(Json::parse(R"({"enum": ["text", "markdown", "html"]})")),
            "any (one of: 'text', 'markdown', 'html')");
  EXPECT_EQ(schema_label(Json::parse(R"({"type": "string", "enum": ["explore", "general"]})")),
            "string (one of: 'explore', 'general')");
  EXPECT_EQ(schema_label(Json::parse(R"({"type": "string", "enum": []})")), "string");
  EXPECT_EQ(format_schema(Json::parse(R"({"type": "object"})")), "(no parameters)");
  EXPECT_EQ(format_schema(Json::parse(R"({"type": "object", "properties": {}})")), "(no parameters)");
}

TEST(ArgsCloseMatches, RatioThenLaterNameFirst) {
  // Only the names matter here, so the tools get empty schemas and no handler; none of them is
  // called.
  ToolTable table;
  for (const char* n : {"ab", "ba", "abc", "read", "ready", "reads", "bread"})
    table.register_tool(n, "", Json::object(), nullptr, false);
  // "a" against "ab" and "ba": 2*1/3 each, so the later name comes first;
  // "abc" (0.5) stays below the cut-off.
  EXPECT_EQ(close_tool_matches(table, "a"), (std::vector<std::string>{"ba", "ab"}));
  // At most three, best first: read (1.0), then the 0.889 ties with the
  // alphabetically later name first; "bread" (also 0.889) is cut.
  EXPECT_EQ(close_tool_matches(table, "read"), (std::vector<std::string>{"read", "ready", "reads"}));
  EXPECT_TRUE(close_tool_matches(table, "zzz").empty());
  // The names are listed in alphabetical order, not in the order of registration. With no close
  // match the "Did you mean" ending is left out.
  EXPECT_EQ(unknown_tool_message(table, "zzz"), "Unknown tool: 'zzz'. Available tools: ab, abc, ba, bread, read, reads, ready.");
}

TEST_F(Args, RandomGarbageAlwaysGivesAValueOrAnErrorText) {
  // Fragments models really produce, shuffled into random texts.
  const char* pieces[] = {"{", "}", "[", "]", "(", ")", ",", ":", "'", "\"", "\\", " ", "\n", "a", "filePath",
                          "True", "None", "NaN", "-", "1", ".5", "e9", "u'", "#", "\xc3\xa9", "\xff", "0x", "_"};
  // The fixed seed makes a run repeat the same texts, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string raw;
    // From 0 to 39 pieces; 0 gives the empty text, which parses to an object without arguments.
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) raw += pieces[rng() % std::size(pieces)];
    ArgsResult parsed = parse_tool_arguments("read", raw);
    if (!parsed.ok()) {
      // rfind with position 0 looks at the start alone, so this is a prefix test that does not
      // search the whole text.
      EXPECT_EQ(parsed.error->rfind("Error: could not parse", 0), 0u) << raw;
      continue;
    }
    // Reached only with a parsed value, which may still be a list, a number or an object without
    // filePath; those must end in an error text as well.
    ArgsResult norm = normalize_tool_args(table_, "read", parsed.value);
    if (!norm.ok()) {
      EXPECT_EQ(norm.error->rfind("Error: ", 0), 0u) << raw;
    }
  }
}
