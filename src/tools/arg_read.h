#pragma once
// Reading one parameter of a tool call's arguments.
//
// The dispatcher normalizes arguments before a tool runs: every parameter
// whose type the tool's schema declares already has that type (see
// normalize_tool_args). A caller that skips normalization (the user's shell
// escapes, internal callers, tests) gets the same reading, so one policy
// holds for every tool:
//  - `args` not an object, the parameter absent, or null: nothing;
//  - otherwise the value converted as normalization converts a value of the
//    reader's type ("50" reads as 50, "yes" and 1 as true, a whole-number
//    reader truncates toward zero; a float beyond the 64-bit range reads
//    as INT_ARG_MAX with its sign);
//  - a value that cannot be converted: std::invalid_argument "{key} must be
//    a number" ("true or false"), which the dispatcher answers as a failed
//    call. Every value has a text form, so `string_arg` always gives one.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::tools {

inline constexpr long long INT_ARG_MAX = 9'000'000'000'000'000'000;

std::optional<std::string> string_arg(const nlohmann::ordered_json& args, std::string_view key);
std::optional<long long> int_arg(const nlohmann::ordered_json& args, std::string_view key);
std::optional<double> number_arg(const nlohmann::ordered_json& args, std::string_view key);
std::optional<bool> bool_arg(const nlohmann::ordered_json& args, std::string_view key);

}  // namespace zelkor::tools
