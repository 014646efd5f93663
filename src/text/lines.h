#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::text {

/// Splits at every line boundary the way the rest of the system counts lines:
/// "\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", U+0085, U+2028 and
/// U+2029. Boundaries are dropped; a final boundary does not open an empty
/// line ("a\n" gives one line, "" gives none).
std::vector<std::string_view> split_lines(std::string_view text);

/// Length in bytes of the line boundary starting at text[pos], or 0 when none.
size_t line_boundary_at(std::string_view text, size_t pos);

/// Trims ASCII white space and the other characters that text tools treat as
/// white space (Unicode spaces included) from both ends.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);

/// Whether `cp` is white space for the text tools (ASCII and Unicode spaces,
/// line and paragraph separators).
bool is_space_cp(uint32_t cp);

/// Byte offset of the first white-space character (is_space_cp) at or after
/// `from`, or the text's size when there is none.
size_t find_space(std::string_view text, size_t from = 0);

/// "\r\n" and lone "\r" become "\n".
std::string normalize_newlines(std::string_view text);

/// ASCII lower-casing, enough for every comparison the system makes.
std::string ascii_lower(std::string_view text);

/// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
size_t code_points(std::string_view text);

/// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_sanitize(std::string_view text);
bool utf8_valid(std::string_view text);

/// The first `n` code points of UTF-8 text.
std::string_view utf8_prefix(std::string_view text, size_t n);

/// One line cut to `max_chars` code points, ending in `ellipsis` when cut.
std::string cut_line(std::string_view line, size_t max_chars, std::string_view ellipsis);

}  // namespace zelkor::text
