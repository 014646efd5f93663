#pragma once
// Fast strict UTF-8 checks for large texts (whole files): ASCII runs are
// skipped a block at a time, everything else is decoded strictly (no
// overlong forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::text {

/// Offset of the first byte that does not start a valid sequence, or
/// text.size() when the whole text is valid UTF-8.
size_t utf8_first_invalid(std::string_view text);

inline bool utf8_valid_fast(std::string_view text) { return utf8_first_invalid(text) == text.size(); }

/// Decodes the sequence at text[i]. Returns its length and sets *cp, or 0
/// when the bytes there are invalid or cut off by the end of the text.
size_t utf8_decode_at(std::string_view text, size_t i, uint32_t* cp);

/// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF,
/// which have no valid form, become U+FFFD.
void utf8_append(std::string& out, uint32_t cp);

}  // namespace zelkor::text
