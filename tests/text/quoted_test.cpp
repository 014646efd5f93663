/*
 * Compares the quoted text forms of strings and JSON values with exact expected output. The forms
 * follow Python literals: single quotes unless the text holds a single quote and no double one,
 * and True, False and None for JSON's words. value_text leaves a top-level string bare and quotes
 * nested ones, while quoted_value quotes the top level too.
 */
#include "text/quoted.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
using zelkor::text::quoted_form;
using zelkor::text::quoted_value;
using zelkor::text::value_text;

TEST(QuotedForm, Texts) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"\xc2\xa0", "'\\xa0'"},          // no-break space: a separator
      {"\xc2\x85", "'\\x85'"},          // next line: a control
      {"\xe2\x80\x8b", "'\\u200b'"},    // zero-width space: format
      {"\xe2\x80\xa8", "'\\u2028'"},    // line separator
      {"\xee\x80\x80", "'\\ue000'"},    // private use
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},  // language tag: format
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xf0\x9f\x98\x80'"},  // printable non-ASCII stays
      {"\xff", "'\\xff'"},              // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
}

TEST(QuotedForm, ValueTexts) {
  Json v = Json::parse(R"([1, "a", true, null, 1.5, 5.0, {"k": "it's"}, []])");
  EXPECT_EQ(value_text(v), "[1, 'a', True, None, 1.5, 5.0, {'k': \"it's\"}, []]");
  EXPECT_EQ(value_text(Json("plain")), "plain");
  EXPECT_EQ(value_text(Json(false)), "False");
  EXPECT_EQ(quoted_value(Json("pdf")), "'pdf'");
  EXPECT_EQ(quoted_value(Json(5)), "5");
  EXPECT_EQ(quoted_value(Json(2.5)), "2.5");
}

TEST(QuotedForm, BoundedOutputStopsEarlyOnHugeValues) {
  // 100,000 nested lists: a bounded text form must not walk them all.
  Json deep = Json::array();
  // Moving the value in keeps each round cheap; copying the whole nest every time would make the
  // loop quadratic.
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  std::string t = value_text(deep, 50);
  // The bound is loose by ten bytes, so the text may run slightly past the limit of 50.
  EXPECT_LE(t.size(), 60u);
  EXPECT_EQ(t.substr(0, 5), "[[[[[");
}
