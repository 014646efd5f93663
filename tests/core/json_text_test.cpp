#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

using namespace zelkor::json_text;

TEST(JsonText, SeparatorsAndEscapes) {
  auto v = nlohmann::ordered_json::parse(R"({"b": [1, 2.0, "é"], "a": {"x": null, "y": true}})");
  EXPECT_EQ(dumps(v), R"({"b": [1, 2.0, "\u00e9"], "a": {"x": null, "y": true}})");
  EXPECT_EQ(dumps(v, false), "{\"b\": [1, 2.0, \"é\"], \"a\": {\"x\": null, \"y\": true}}");
  // U+1F600 does not fit in one four-digit escape, so it becomes a surrogate pair.
  EXPECT_EQ(dumps(nlohmann::ordered_json("\xF0\x9F\x98\x80")), R"("\ud83d\ude00")");
  EXPECT_EQ(dump_file(v), "{\n  \"b\": [\n    1,\n    2.0,\n    \"é\"\n  ],\n  \"a\": {\n    \"x\": null,\n    \"y\": true\n  }\n}");
}

// Strings and scalars are written as the library writes them, byte for byte,
// whichever way the writer takes (plain ASCII, escapes, DEL, non-ASCII,
// invalid UTF-8), as values and as keys.
TEST(JsonText, StringsAndScalarsAsTheLibraryWritesThem) {
  using J = nlohmann::ordered_json;
  const std::string strings[] = {"",
                                 "plain text",
                                 "quote \" and backslash \\ and slash /",
                                 "\b\f\n\r\t",
                                 std::string("nul \0 and \x01\x1f", sizeof "nul \0 and \x01\x1f" - 1),
                                 "del \x7f",
                                 "é and \xE2\x86\x92",
                                 "\xF0\x9F\x98\x80",
                                 "bad \xC3( and \xFF end",
                                 "cut \xE2\x82",
                                 "ünïcode\nwith \"escapes\""};
  for (const auto& s : strings)
    for (bool ascii : {true, false}) {
      std::string lib = J(s).dump(-1, ' ', ascii, J::error_handler_t::replace);
      EXPECT_EQ(dumps(J(s), ascii), lib) << s;
      J object;
      object[s] = 1;
      EXPECT_EQ(dumps(object, ascii), "{" + lib + ": 1}") << s;
    }
  const J scalars[] = {J(0), J(-42), J(INT64_MIN), J(UINT64_MAX), J(true), J(false), J(nullptr)};
  for (const auto& v : scalars) EXPECT_EQ(dumps(v), v.dump());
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

// A long text quoted into a buffer of its own (a stored message, a request
// body's member) is held for as long as the conversation: its line ends
// and tabs must not make the buffer grow to twice the text.
TEST(JsonText, AQuotedTextKeepsNoDoubledBuffer) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "     " + std::to_string(i) + "\tline of a file with \"quotes\"\n";
  std::string out = "{\"content\": ";
  append_quoted(out, text, true);
  EXPECT_EQ(out, "{\"content\": " + dumps(nlohmann::ordered_json(text)));
  EXPECT_LT(out.capacity(), out.size() + out.size() / 4);
}
