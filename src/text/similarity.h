#pragma once
// The Ratcliff/Obershelp similarity ratio 2*M/T: M counts the elements of the
// matching blocks found by taking the longest common run (on ties, the one
// starting first in `a`, then first in `b`) and recursing on both sides of it.
// No element is treated as junk.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

namespace zelkor::text {

/// Length of the longest common subsequence of a fixed pattern and any number
/// of other texts, by the bit-parallel method (pattern length / 64 word
/// operations per character of the other text). The matching blocks of the
/// ratio form a common subsequence, so 2*lcs/T bounds the ratio from above
/// far more tightly than similarity_upper_bound.
class LcsBound {
 public:
  explicit LcsBound(std::u32string pattern);
  const std::u32string& pattern() const { return pattern_; }
  size_t lcs(std::u32string_view other) const;
  /// lcs(other) > needed, stopping early once the answer is certain.
  bool lcs_exceeds(std::u32string_view other, size_t needed) const;
  /// 2*lcs/T, never below similarity_ratio(pattern, other).
  double ratio_bound(std::u32string_view other) const;
  /// Word operations lcs(other) costs, for callers that budget their work.
  size_t cost(size_t other_length) const { return other_length * words_; }

 private:
  int id_of(char32_t c) const;
  /// The length (exact unless stopped early) and whether it exceeds `needed`.
  std::pair<size_t, bool> run(std::u32string_view other, size_t needed) const;
  std::u32string pattern_;
  size_t words_ = 0;
  std::vector<char32_t> alphabet_;        // sorted distinct code points of the pattern
  std::vector<uint64_t> masks_;           // alphabet_.size() * words_ bits: where each occurs
  int ascii_ids_[128];                    // id_of for ASCII, looked up once
};

}  // namespace zelkor::text
