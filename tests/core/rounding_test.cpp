#include "core/rounding.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zelkor;

// The plain conversions must agree with the maths library's functions they
// replace, at the halves, just below them and on both sides of zero.
TEST(Rounding, AgreesWithTheLibraryFunctions) {
  const double cases[] = {0.0,  0.5,  1.5,  2.5,   -0.5,   -1.5, -2.5, 0.49999999999999994,
                          1.25, 2.75, 254.5, 255.0, 127.49, 1e15 + 0.5, -1e15 - 0.5, 3.5000000000000004,
                          -0.0, 7.0,  -7.0, 12345.5};
  for (double v : cases) {
    EXPECT_EQ(rounding::nearest(v), std::lround(v)) << v;
    EXPECT_EQ(rounding::nearest_even(v), static_cast<int64_t>(std::nearbyint(v))) << v;
  }
}

TEST(Rounding, WrapOnceIsTheRemainderOverTwoPeriods) {
  const double cases[][2] = {{0.0, 6.0}, {5.0, 6.0}, {6.0, 6.0}, {7.0, 6.0}, {11.999, 6.0}, {30.0, 360.0}, {389.5, 360.0}};
  for (const auto& c : cases) EXPECT_EQ(rounding::wrap_once(c[0], c[1]), std::fmod(c[0], c[1])) << c[0];
}
