/*
 * Checks similarity_ratio against hand-computed values and similarity_upper_bound against the
 * ratio itself.
 */
#include "text/similarity.h"

#include <gtest/gtest.h>

using zelkor::text::similarity_ratio;
using zelkor::text::to_u32;

TEST(Similarity, KnownRatios) {
  struct Case {
    const char* a;
    const char* b;
    // Twice the matched characters over both lengths: "read" and "reed" share "re" and "d", so
    // 2*3/8 = 0.75. Two empty texts count as equal.
    double ratio;
  } cases[] = {
      {"read", "reed", 0.75},
      {"", "", 1.0},
      {"abc", "", 0.0},
      {"abcd", "bcde", 0.75},
      // Blocks on both sides of the longest run count: "ab" + "yz".
      {"abXyz", "abQyz", 0.8},
      {"grep", "glob", 0.25},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.ratio) << c.a << " / " << c.b;
}

TEST(Similarity, UpperBoundNeverBelowRatio) {
  const char* texts[] = {"hello world", "world hello", "abcabc", "cbacba", "x", ""};
  // Pairs run in both orders, and 1e-12 absorbs rounding.
  for (auto a : texts)
    for (auto b : texts)
      EXPECT_GE(zelkor::text::similarity_upper_bound(to_u32(a), to_u32(b)) + 1e-12, similarity_ratio(a, b));
}
