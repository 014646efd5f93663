#pragma once
// The quoted form: how error texts and results show a value to the model.
// A text is enclosed in single quotes (double quotes when it holds a single
// quote and no double quote); backslashes, the enclosing quote and
// non-printable characters are escaped; printable non-ASCII stays as it is.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace zelkor::text {

/// The quoted form of a text. Bytes that are not valid UTF-8 are written as
/// \xNN so the result is always valid UTF-8.
std::string quoted(std::string_view text);

/// The text form of a value: a text as it is, whole numbers in decimal,
/// fractions in the shortest form that reads back the same ("5.0"), truth
/// values as True/False, null as None, lists and objects with their members
/// in quoted form ("['a', 1]", "{'k': True}").
/// With `max_bytes`, writing stops once the output reaches that size (the
/// caller cuts it further), so a huge or deeply nested value costs little.
std::string value_text(const nlohmann::ordered_json& value, size_t max_bytes = std::string::npos);

/// The quoted form of a value: texts quoted, numbers and the other scalars
/// as their text form, lists and objects as in value_text.
std::string quoted_value(const nlohmann::ordered_json& value, size_t max_bytes = std::string::npos);

}  // namespace zelkor::text
