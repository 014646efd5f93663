/*
 * Compares JSON and float output with exact strings, covering member order, spacing, non-ASCII
 * text and exponents.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace zelkor::json_text;

TEST(JsonText, SeparatorsAndEscapes) {
  auto v = nlohmann::ordered_json::parse(R"({"b": [1, 2.0, "é"], "a": {"x": null, "y": true}})");
  EXPECT_EQ(dumps(v), R"({"b": [1, 2.0, "\u00e9"], "a": {"x": null, "y": true}})");
  EXPECT_EQ(dumps(v, false), "{\"b\": [1, 2.0, \"é\"], \"a\": {\"x\": null, \"y\": true}}");
  // U+1F600 does not fit in one four-digit escape, so it becomes a surrogate pair.
  EXPECT_EQ(dumps(nlohmann::ordered_json("\xF0\x9F\x98\x80")), R"("\ud83d\ude00")");
  EXPECT_EQ(dump_file(v), "{\n  \"b\": [\n    1,\n    2.0,\n    \"é\"\n  ],\n  \"a\": {\n    \"x\": null,\n    \"y\": true\n  }\n}");
}

TEST(JsonText, FloatRepr) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{120.0, "120.0"}, {1.5, "1.5"}, {600.0, "600.0"}, {0.1, "0.1"}, {1e16, "1e+16"},
               {1e-7, "1e-07"},  {-2.5, "-2.5"}, {0.0, "0.0"},   {123456789.125, "123456789.125"}};
  // Whole values keep ".0", and exponents have a sign and at least two digits: 1e-7 gives "1e-07".
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.v), c.text);
}
