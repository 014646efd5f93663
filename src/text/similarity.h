#pragma once
// The Ratcliff/Obershelp similarity ratio 2*M/T: M counts the elements of the
// matching blocks found by taking the longest common run (on ties, the one
// starting first in `a`, then first in `b`) and recursing on both sides of it.
// No element is treated as junk.
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::text {

/// Ratio over the Unicode code points of two UTF-8 texts, in [0, 1]. Two
/// empty texts give 1.
double similarity_ratio(std::string_view a, std::string_view b);

/// Ratio over code-point sequences (decode once when comparing one text
/// against many).
double similarity_ratio(const std::u32string& a, const std::u32string& b);

/// Cheap upper bound of similarity_ratio: the ratio of the multiset
/// intersection of both texts' code points. Never below the real ratio.
double similarity_upper_bound(const std::u32string& a, const std::u32string& b);

/// Number of matched elements M of the ratio above.
size_t matching_elements(const std::u32string& a, const std::u32string& b);

/// UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view cps);

}  // namespace zelkor::text
