/*
 * Checks the JSON repair helpers one by one on exact text, then the strict parse_json() and the
 * tolerant repair_json() that yields a parsed value. The helper cases also fix what each rewrite
 * must leave alone, so a wider pattern in one of them shows up here.
 */
#include "text/json_repair.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace zelkor::text;
using namespace zelkor::text::detail;

TEST(JsonRepair, TextRewrites) {
  EXPECT_EQ(_strip_trailing_commas("[1, 2, ]"), "[1, 2]");
  // The comma and the newline after it go, but the space before the comma stays.
  EXPECT_EQ(_strip_trailing_commas("{\"a\": 1 ,\n}"), "{\"a\": 1 }");
  EXPECT_EQ(_strip_trailing_commas("a, b"), "a, b");
  EXPECT_EQ(_strip_trailing_commas("{\"t\": \"x,}\"}"), "{\"t\": \"x}\"}");  // inside strings as well
  EXPECT_EQ(_normalize_literals("NaN Infinity -Infinity undefined None True False"),
            "null null -null null null true false");
  // Letters, digits and underscores next to a literal make it part of a longer word, which stays
  // as it is.
  EXPECT_EQ(_normalize_literals("NoneType xTrue True_ False1 _None"), "NoneType xTrue True_ False1 _None");
  EXPECT_EQ(_normalize_literals("[True,None]"), "[true,null]");
  EXPECT_EQ(_quote_bare_keys("{a: 1, b_2 : 2}"), "{\"a\": 1, \"b_2\": 2}");
  EXPECT_EQ(_quote_bare_keys("{\n  a:1}"), "{\n  \"a\":1}");
  EXPECT_EQ(_quote_bare_keys("{\"a\": 1}"), "{\"a\": 1}");
  // A name right after '[' is not taken for a key; in the cases above, keys follow '{' or a comma.
  EXPECT_EQ(_quote_bare_keys("[a:1]"), "[a:1]");
  EXPECT_EQ(_quote_bare_keys("{9a: 1}"), "{9a: 1}");
  EXPECT_EQ(_swap_quotes("{'a': 'b'}"), "{\"a\": \"b\"}");
}

TEST(JsonRepair, CompleteJson) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a": [1, 2)", R"({"a": [1, 2]})"},
      {R"({"a": "x})", R"({"a": "x}})"},          // unterminated string: the brace inside it does not count
      {R"({"a": "\"[", "b": ()", R"({"a": "\"[", "b": ()})"},
      {"(", "()"},
      {"{]", "{]}"},                               // a mismatched closer is ignored
      {"[{}", "[{}]"},
      {"", ""},
  };
  // Missing closers are added innermost first: {"a": [1, 2 gets ']' and then '}'.
  for (const auto& c : cases) EXPECT_EQ(_complete_json(c.in), c.out) << c.in;
}

TEST(JsonRepair, DepthBoundAndRepairOrder) {
  std::string deep(MAX_JSON_DEPTH, '[');
  deep += std::string(MAX_JSON_DEPTH, ']');
  EXPECT_TRUE(parse_json(deep));
  EXPECT_FALSE(parse_json("[" + deep + "]"));  // one level past the bound
  EXPECT_FALSE(parse_json("{'a': 1}"));
  auto dumped = [](std::string_view text) {
    auto v = repair_json(text);
    // A JSON string would be dumped with its quotes, so a bare "nothing" can only mean that no
    // value came back.
    return v ? v->dump() : "nothing";
  };
  // Needs several repairs at once: the prose around the object dropped, quotes swapped, True
  // lowered and two trailing commas removed.
  EXPECT_EQ(dumped("Here you go: {'a': True, 'b': [1, 2,],} thanks"), R"({"a":true,"b":[1,2]})");
  EXPECT_EQ(dumped(R"({"a": [1, 2)"), R"({"a":[1,2]})");
  EXPECT_FALSE(repair_json("just prose"));
  EXPECT_FALSE(repair_json("  "));
}
