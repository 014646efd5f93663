#pragma once
// Rounding of display figures (colour channels, row shares, token counts)
// done with plain conversions. The program uses no other function of the
// maths library, and not linking it keeps one library fewer to load and
// bind at every start.
#include <cstdint>

namespace zelkor::rounding {

/// The nearest whole number, halves away from zero (as lround). `v` must be
/// within the range of a 64-bit integer.
inline int64_t nearest(double v) {
  auto whole = static_cast<int64_t>(v);  // towards zero, exact below 2^52
  double rest = v - static_cast<double>(whole);
  if (rest >= 0.5) return whole + 1;
  if (rest <= -0.5) return whole - 1;
  return whole;
}

/// The nearest whole number, halves to the even neighbour (as nearbyint in
/// the default rounding mode).
inline int64_t nearest_even(double v) {
  auto whole = static_cast<int64_t>(v);
  double rest = v - static_cast<double>(whole);
  if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) return whole + 1;
  if (rest < -0.5 || (rest == -0.5 && (whole & 1) != 0)) return whole - 1;
  return whole;
}

/// `v` modulo `m` for 0 <= v < 2m (as fmod over that range, exactly).
inline double wrap_once(double v, double m) { return v >= m ? v - m : v; }

}  // namespace zelkor::rounding
