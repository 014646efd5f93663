/*
 * Checks two fast text routines against slower, plainer ones: LcsBound against a full table, and
 * the quick UTF-8 scan against the strict check. Both use fixed cases plus random input. The
 * generators have fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "text/similarity.h"
#include "text/utf8_scan.h"
#include "text/lines.h"

using namespace zelkor::text;

namespace {

// Cell t[i][j] holds the longest common subsequence of the first i and first j characters. For
// "abc" and "ac" the last cell is 2.
size_t lcs_by_table(const std::u32string& a, const std::u32string& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

}  // namespace

// The bit-parallel LCS against the textbook table, for pattern lengths that
// take each of the unrolled word counts and the general loop, with
// characters beyond ASCII and characters the pattern lacks.
TEST(LcsBound, AgreesWithTheTableAndBoundsTheRatio) {
  std::mt19937 rng(5);
  const char32_t alphabet[] = {U'a', U'b', U'c', U' ', U'\n', U'\u00e9', U'\u20ac', U'\U0001F600', U'z'};
  auto random_text = [&](size_t n, size_t letters) {
    std::u32string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % letters];
    return s;
  };
  // 63, 64 and 65 lie around one 64-bit word, 256 and 257 around four.
  for (size_t len : {1, 5, 63, 64, 65, 130, 200, 256, 257, 400}) {
    for (int round = 0; round < 4; ++round) {
      // Patterns draw from the first eight letters and the other text from all nine, so z never
      // occurs in a pattern.
      std::u32string pattern = random_text(len, 8);
      LcsBound bound(pattern);
      std::u32string other = random_text(1 + rng() % 300, 9);
      size_t exact = lcs_by_table(pattern, other);
      EXPECT_EQ(bound.lcs(other), exact) << "pattern length " << len;
      // Subtracting (exact > 0) keeps the unsigned value from wrapping at zero. With exact 7, the
      // answer is true for 0, 3 and 6 and false for 7 and 8.
      for (size_t needed : {size_t{0}, exact / 2, exact - (exact > 0), exact, exact + 1, other.size()})
        EXPECT_EQ(bound.lcs_exceeds(other, needed), exact > needed) << len << " " << needed;
      // The small allowance absorbs floating-point rounding.
      EXPECT_GE(bound.ratio_bound(other) + 1e-12, similarity_ratio(pattern, other));
    }
  }
  EXPECT_EQ(LcsBound(U"").lcs(U"abc"), 0u);
  EXPECT_EQ(LcsBound(U"abc").lcs(U""), 0u);
}

TEST(Utf8Scan, FirstInvalidAgreesWithTheStrictCheck) {
  struct Case {
    std::string text;
    size_t first_invalid;
  } cases[] = {
      {"plain ascii text, long enough to take the eight-byte path", std::string::npos},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::string::npos},
      {"abcdefgh\xC0\xAF", 8},                  // overlong
      {"ab\xED\xA0\x80", 2},                    // surrogate
      {"\xF4\x90\x80\x80", 0},                  // above U+10FFFF
      {"12345678901234567\xE2\x82", 17},        // cut off at the end
      {"x\x80", 1},                             // stray continuation byte
  };
  for (const auto& c : cases) {
    // For valid text the scan returns the length, not npos.
    size_t want = c.first_invalid == std::string::npos ? c.text.size() : c.first_invalid;
    EXPECT_EQ(utf8_first_invalid(c.text), want) << c.text;
    EXPECT_EQ(utf8_valid_fast(c.text), utf8_valid(c.text)) << c.text;
  }
  std::mt19937 rng(9);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    size_t n = rng() % 40;
    // About two in three characters are lower-case letters; the others can be any byte.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(rng() % 3 ? 'a' + rng() % 26 : rng() % 256);
    ASSERT_EQ(utf8_valid_fast(s), utf8_valid(s)) << round;
  }
}
