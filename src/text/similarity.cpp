/*
 * Measures how alike two texts are, from 0 to 1, as twice the number of matched characters over
 * the sum of both lengths. matching_elements does the exact work by repeatedly taking the longest
 * common run and searching again on either side of it. similarity_upper_bound and LcsBound give
 * results that are never below the exact ratio for the same pair, so a caller can drop weak
 * candidates before paying for it. Everything compares code points, with to_u32 and to_utf8
 * converting at the edges.
 */
#include "text/similarity.h"

#include <algorithm>
#include <unordered_map>

namespace zelkor::text {
namespace {

struct Match {
  size_t i, j, size;
};

// Longest common run of a[alo:ahi] and b[blo:bhi]; earliest in a, then in b.
Match longest_match(const std::u32string& a, const std::u32string& b, size_t alo, size_t ahi, size_t blo, size_t bhi,
                    std::vector<size_t>& prev, std::vector<size_t>& cur) {
  Match best{alo, blo, 0};
  size_t width = bhi - blo;
  // Only prev needs clearing, since cur is written in full for each row before the swap. Both
  // buffers are sized for the whole of b, so any sub-range fits.
  std::fill(prev.begin(), prev.begin() + width + 1, 0);
  for (size_t i = alo; i < ahi; ++i) {
    cur[0] = 0;
    for (size_t j = blo; j < bhi; ++j) {
      size_t k = j - blo + 1;
      if (a[i] == b[j]) {
        // prev[k - 1] is the length of the run ending one character earlier in both texts. Slot 0
        // stays 0, so no run reaches back before blo.
        size_t len = prev[k - 1] + 1;
        cur[k] = len;
        // The strict comparison keeps the first of equally long runs, which gives the order
        // promised above.
        if (len > best.size) best = {i + 1 - len, j + 1 - len, len};
      } else {
        cur[k] = 0;
      }
    }
    std::swap(prev, cur);
  }
  return best;
}

}  // namespace

size_t matching_elements(const std::u32string& a, const std::u32string& b) {
  if (a.empty() || b.empty()) return 0;
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  size_t total = 0;
  struct Range {
    size_t alo, ahi, blo, bhi;
  };
  // An explicit stack replaces recursion, so long inputs cannot exhaust the call stack. For
  // "abxcd" and "abcd" the first run is "ab", the range to its right yields "cd", and the total is
  // 4.
  std::vector<Range> todo{{0, a.size(), 0, b.size()}};
  while (!todo.empty()) {
    Range r = todo.back();
    todo.pop_back();
    Match m = longest_match(a, b, r.alo, r.ahi, r.blo, r.bhi, prev, cur);
    if (m.size == 0) continue;
    total += m.size;
    if (r.alo < m.i && r.blo < m.j) todo.push_back({r.alo, m.i, r.blo, m.j});
    if (m.i + m.size < r.ahi && m.j + m.size < r.bhi) todo.push_back({m.i + m.size, r.ahi, m.j + m.size, r.bhi});
  }
  return total;
}

double similarity_ratio(const std::u32string& a, const std::u32string& b) {
  size_t t = a.size() + b.size();
  if (t == 0) return 1.0;
  // Not symmetric: "tide" against "diet" matches only "t" and gives 0.25, while "diet" against
  // "tide" matches "d" and "e" and gives 0.5.
  return 2.0 * static_cast<double>(matching_elements(a, b)) / static_cast<double>(t);
}

double similarity_ratio(std::string_view a, std::string_view b) { return similarity_ratio(to_u32(a), to_u32(b)); }

// Counts shared characters regardless of order, each one in b being used at most once. "tide" and
// "diet" share all four, so the bound is 1.0.
double similarity_upper_bound(const std::u32string& a, const std::u32string& b) {
  size_t t = a.size() + b.size();
  if (t == 0) return 1.0;
  std::unordered_map<char32_t, long> counts;
  for (char32_t c : b) ++counts[c];
  size_t common = 0;
  for (char32_t c : a) {
    auto it = counts.find(c);
    if (it != counts.end() && it->second > 0) {
      --it->second;
      ++common;
    }
  }
  return 2.0 * static_cast<double>(common) / static_cast<double>(t);
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The length test comes first, so the loop below never reads past the end of s.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a cut-off E2 82 gives two U+FFFD here but one in
      // utf8_sanitize.
      ++i;
    } else {
      out.push_back(c);
      i += len;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace zelkor::text

namespace zelkor::text {

LcsBound::LcsBound(std::u32string pattern) : pattern_(std::move(pattern)) {
  // Rounds up to whole 64-bit words: 64 characters need one, 65 need two.
  words_ = (pattern_.size() + 63) / 64;
  alphabet_.assign(pattern_.begin(), pattern_.end());
  // id_of searches by bisection, so the alphabet must be sorted and free of duplicates before the
  // first call to it below.
  std::sort(alphabet_.begin(), alphabet_.end());
  alphabet_.erase(std::unique(alphabet_.begin(), alphabet_.end()), alphabet_.end());
  masks_.assign(alphabet_.size() * words_, 0);
  for (int c = 0; c < 128; ++c) ascii_ids_[c] = id_of(static_cast<char32_t>(c));
  for (size_t i = 0; i < pattern_.size(); ++i) {
    size_t id = static_cast<size_t>(id_of(pattern_[i]));
    // masks_ holds one row of words_ words per distinct character, with a bit set wherever it
    // occurs in the pattern. With two words per row, position 70 of the character with id 2 is bit
    // 6 of masks_[5].
    masks_[id * words_ + i / 64] |= uint64_t{1} << (i % 64);
  }
}

int LcsBound::id_of(char32_t c) const {
  auto it = std::lower_bound(alphabet_.begin(), alphabet_.end(), c);
  if (it == alphabet_.end() || *it != c) return -1;
  return static_cast<int>(it - alphabet_.begin());
}

size_t LcsBound::lcs(std::u32string_view other) const { return run(other, SIZE_MAX).first; }

bool LcsBound::lcs_exceeds(std::u32string_view other, size_t needed) const { return run(other, needed).second; }

// Returns the length and whether it exceeds needed. SIZE_MAX means no threshold and a full run.
// After an early stop the length is only partial, so lcs_exceeds uses just the flag.
std::pair<size_t, bool> LcsBound::run(std::u32string_view other, size_t needed) const {
  if (pattern_.empty() || other.empty()) return {0, false};
  // V holds a 0 bit for every pattern position that ends a longest common
  // subsequence so far (Hyyro's formulation: V' = (V + (V & M)) | (V & ~M)),
  // the addition carrying across words. This runs once per candidate window,
  // so patterns of up to four words get a loop unrolled at compile time.
  auto count_zeros = [&](const uint64_t* v) {
    size_t zeros = 0;
    for (size_t w = 0; w < words_; ++w) {
      uint64_t word = v[w];
      size_t bits = (w + 1 == words_ && pattern_.size() % 64) ? pattern_.size() % 64 : 64;
      // Sets the bits past the end of the pattern so they are not counted as matches.
      if (bits < 64) word |= ~uint64_t{0} << bits;
      zeros += static_cast<size_t>(64 - __builtin_popcountll(word));
    }
    return zeros;
  };
  auto step = [&](uint64_t* v, const uint64_t* m, size_t words) {
    uint64_t carry = 0;
    for (size_t w = 0; w < words; ++w) {
      uint64_t x;
      uint64_t c1 = __builtin_add_overflow(v[w], v[w] & m[w], &x);
      uint64_t c2 = __builtin_add_overflow(x, carry, &x);
      carry = c1 | c2;
      // v[w] must still hold its old value here. For pattern "ab", reading "a" clears bit 0 and
      // reading "b" then clears bit 1, so two zeros give length 2.
      v[w] = x | (v[w] & ~m[w]);
    }
  };
  // With a threshold, the run stops as soon as the answer is known: the
  // length so far only grows, and each remaining character adds at most one.
  constexpr size_t CHECK_EVERY = 32;
  auto go = [&]<size_t W>(uint64_t* v) -> std::pair<size_t, bool> {
    // W of 0 selects the run-time word count; any other W must equal words_, because it also sets
    // the row stride in masks_.
    const size_t words = W ? W : words_;
    std::fill(v, v + words, ~uint64_t{0});
    const size_t n = other.size();
    for (size_t i = 0; i < n; ++i) {
      char32_t c = other[i];
      int id = c < 128 ? ascii_ids_[c] : id_of(c);
      // A character missing from the pattern would have an empty mask and leave V unchanged, so it
      // is skipped.
      if (id >= 0) step(v, &masks_[static_cast<size_t>(id) * words], words);
      if (needed != SIZE_MAX && (i + 1) % CHECK_EVERY == 0) {
        size_t so_far = count_zeros(v);
        if (so_far > needed) return {so_far, true};
        // With needed at 50 and 80 characters, a length of 30 after 64 can reach at most 46, so
        // the answer is already no.
        if (so_far + (n - i - 1) <= needed) return {so_far, false};
      }
    }
    size_t zeros = count_zeros(v);
    return {zeros, zeros > needed};
  };
  uint64_t small[4];
  switch (words_) {
    case 1: return go.template operator()<1>(small);
    case 2: return go.template operator()<2>(small);
    case 3: return go.template operator()<3>(small);
    case 4: return go.template operator()<4>(small);
    default: {
      std::vector<uint64_t> large(words_);
      return go.template operator()<0>(large.data());
    }
  }
}

// The runs counted by matching_elements lie in the same order in both texts and so form a common
// subsequence, which cannot be longer than the LCS. For "tide" and "diet" the LCS is 2 and the
// bound 0.5, tighter than the 1.0 of similarity_upper_bound.
double LcsBound::ratio_bound(std::u32string_view other) const {
  size_t t = pattern_.size() + other.size();
  if (t == 0) return 1.0;
  return 2.0 * static_cast<double>(lcs(other)) / static_cast<double>(t);
}

}  // namespace zelkor::text
