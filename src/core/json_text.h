#pragma once
// Text forms of JSON that the program must reproduce exactly. nlohmann's own
// dump() uses "," and ":" separators; requests, tool-call arguments and error
// texts use ", " and ": ".
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace zelkor::json_text {

/// One line, ", " and ": " separators. With `ensure_ascii`, every character
/// outside ASCII is written as a \u escape (surrogate pairs above U+FFFF).
/// Invalid UTF-8 inside strings is replaced by U+FFFD, never thrown.
std::string dumps(const nlohmann::ordered_json& value, bool ensure_ascii = true);
std::string dumps(const nlohmann::json& value, bool ensure_ascii = true);
/// The same text appended to `out` (a large text written piece by piece).
void append(std::string& out, const nlohmann::ordered_json& value, bool ensure_ascii = true);

/// Appends `text` in quotes with the escapes the JSON library writes: the
/// quote, the backslash and the control characters (\n, \u001f), and DEL
/// when `escape_del` (as with ensure_ascii). Every other byte is copied as it
/// is: the caller makes sure the text is ASCII or valid UTF-8.
void append_quoted(std::string& out, std::string_view text, bool escape_del);

/// The form of the files the program writes: two-blank indentation, non-ASCII
/// characters unescaped, no line end after the closing bracket.
std::string dump_file(const nlohmann::ordered_json& value);

/// Shortest decimal text that reads back the same double, always with a
/// fraction or exponent: 120.0, 1.5, 1e-07, 1e+16.
std::string float_repr(double value);

}  // namespace zelkor::json_text
