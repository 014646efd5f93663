/*
 * Checks how one argument is read from a JSON object as a string, a whole number, a number or a
 * boolean. A helper stores a value under the key k, runs a reader and turns its value, nothing or
 * exception into one text, so a table can set the readers side by side.
 */
#include "tools/arg_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelkor::tools {
namespace {

using Json = nlohmann::ordered_json;

// What each reader gives for one value under "k": its result as JSON (null
// for nothing), or the error text.
template <typename Read>
std::string outcome(Read read, const Json& value) {
  Json args = Json::object();
  // A discarded value stands for an absent key, so k is left out; a JSON null is stored, and must
  // read as nothing too.
  if (!value.is_discarded()) args["k"] = value;
  try {
    auto got = read(args, "k");
    return got ? Json(*got).dump() : "none";
  } catch (const std::invalid_argument& e) {
    return std::string("error: ") + e.what();
  }
}

// Whole numbers are cut toward zero, " 7.9 " to 7 and -2.5 to -2, and held within 9e18 either way,
// so 1e30 does not overflow 64 bits.
TEST(ArgRead, OnePolicyForEveryType) {
  const Json absent(Json::value_t::discarded);
  struct Case {
    Json value;
    const char* as_string;
    const char* as_int;
    const char* as_bool;
  };
  const Case cases[] = {
      {absent, "none", "none", "none"},
      {nullptr, "none", "none", "none"},
      {"50", "\"50\"", "50", "error: k must be true or false"},
      {" 7.9 ", "\" 7.9 \"", "7", "error: k must be true or false"},
      {"yes", "\"yes\"", "error: k must be a number", "true"},
      {"off", "\"off\"", "error: k must be a number", "false"},
      {-2.5, "\"-2.5\"", "-2", "true"},
      {0, "\"0\"", "0", "false"},
      {true, "\"True\"", "1", "true"},
      {1e30, "\"1e+30\"", "9000000000000000000", "true"},
      {-1e30, "\"-1e+30\"", "-9000000000000000000", "true"},
      {Json::array({1, "a"}), "\"[1, \\\"a\\\"]\"", "error: k must be a number", "error: k must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.is_discarded() ? "absent" : c.value.dump());
    EXPECT_EQ(outcome(string_arg, c.value), c.as_string);
    EXPECT_EQ(outcome(int_arg, c.value), c.as_int);
    EXPECT_EQ(outcome(bool_arg, c.value), c.as_bool);
  }
  EXPECT_EQ(outcome(number_arg, Json("1.5")), "1.5");
  EXPECT_EQ(outcome(number_arg, Json("x")), "error: k must be a number");
  EXPECT_FALSE(int_arg(Json::array({1}), "k"));  // arguments that are not an object hold nothing
}

}  // namespace
}  // namespace zelkor::tools
