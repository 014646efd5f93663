/*
 * Reads single parameters out of a tool call's arguments as a wanted type. Each reader passes a
 * one-member schema to read(), which hands the value to the converter used by normalize_tool_args,
 * then unpacks the result. Absent and null values give nothing, and a value that cannot be
 * converted throws std::invalid_argument.
 */
#include "tools/arg_read.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/args.h"

namespace zelkor::tools {
namespace {

// The value under `key` converted to `type` the way normalization does;
// nothing when absent or null.
std::optional<Json> read(const Json& args, std::string_view key, const Json& schema, const char* wanted) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  std::optional<Json> v = detail::_coerce_value(schema, *it);
  if (!v) throw std::invalid_argument(std::string(key) + " must be " + wanted);
  return v;
}

const Json& schema_of(const char* type) {
  static const Json string{{"type", "string"}}, integer{{"type", "integer"}}, number{{"type", "number"}},
      boolean{{"type", "boolean"}};
  std::string_view t = type;
  return t == "string" ? string : t == "integer" ? integer : t == "number" ? number : boolean;
}

// Clamps before the cast, because casting a double outside the range of long long is undefined.
// INT_ARG_MAX lies a little below the type's limit.
long long held(double d) {
  if (d >= static_cast<double>(INT_ARG_MAX)) return INT_ARG_MAX;
  if (d <= -static_cast<double>(INT_ARG_MAX)) return -INT_ARG_MAX;
  return static_cast<long long>(d);
}

}  // namespace

std::optional<std::string> string_arg(const Json& args, std::string_view key) {
  auto v = read(args, key, schema_of("string"), "a string");
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

std::optional<long long> int_arg(const Json& args, std::string_view key) {
  auto v = read(args, key, schema_of("integer"), "a number");
  if (!v) return std::nullopt;
  // Whole numbers pass the converter unchanged, so one above the signed range can arrive here. It
  // is compared as unsigned first, since a plain cast could turn it negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    return u > static_cast<unsigned long long>(INT_ARG_MAX) ? INT_ARG_MAX : static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  return held(v->get<double>());  // a float too large for a 64-bit whole number
}

std::optional<double> number_arg(const Json& args, std::string_view key) {
  auto v = read(args, key, schema_of("number"), "a number");
  if (!v) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> bool_arg(const Json& args, std::string_view key) {
  auto v = read(args, key, schema_of("boolean"), "true or false");
  if (!v) return std::nullopt;
  return v->get<bool>();
}

}  // namespace zelkor::tools
