/*
 * Decodes numeric and named HTML character references into UTF-8. The outer loop copies text up to
 * the next "&" and hands over to decode_one(), which appends the decoded character, or the "&"
 * itself if no reference starts there, and returns the position to go on from. That position lies
 * beyond the "&", so the loop ends.
 */
#include "text/html.h"
// Character references.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "text/html_detail.h"
#include "text/utf8_scan.h"

namespace zelkor::text {
namespace html_detail {
namespace {

#include "text/html_entities.inc"



// Numeric references to 0x80..0x9F name windows-1252 characters, as they did
// in the pages that made browsers decode them so.
constexpr uint16_t WINDOWS_1252_C1[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// A binary search, so the table must be sorted by byte value. A ";" is part of the name compared.
const NamedCharRef* find_named(std::string_view name) {
  auto first = std::begin(NAMED_CHAR_REFS), last = std::end(NAMED_CHAR_REFS);
  auto it = std::lower_bound(first, last, name,
                             [](const NamedCharRef& r, std::string_view n) { return std::string_view(r.name) < n; });
  if (it != last && std::string_view(it->name) == name) return it;
  return nullptr;
}

}  // namespace

size_t decode_one(std::string_view s, size_t i, std::string& out) {
  size_t n = s.size();
  size_t j = i + 1;
  if (j < n && s[j] == '#') {
    size_t k = j + 1;
    bool hex = k < n && (s[k] == 'x' || s[k] == 'X');
    if (hex) ++k;
    size_t digits_start = k;
    uint32_t value = 0;
    bool too_big = false;
    while (k < n && (hex ? is_hex_digit(s[k]) : is_ascii_digit(s[k]))) {
      char c = s[k];
      // Setting bit 0x20 turns "F" into "f", which gives 15.
      uint32_t d = is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      if (!too_big) {
        value = value * (hex ? 16 : 10) + d;
        // Further digits are still consumed but no longer added, so the value cannot wrap around.
        if (value > 0x10FFFF) too_big = true;
      }
      ++k;
    }
    if (k == digits_start) {  // "&#" or "&#x" without digits: not a reference
      out += '&';
      return i + 1;
    }
    if (k < n && s[k] == ';') ++k;
    if (too_big || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
      utf8_append(out, 0xFFFD);
    } else if (value >= 0x80 && value <= 0x9F) {
      // "&#147;" is 0x93, entry 19 of the table, and becomes U+201C.
      utf8_append(out, WINDOWS_1252_C1[value - 0x80]);
    } else {
      utf8_append(out, value);
    }
    return k;
  }
  // Named: up to 32 name characters and an optional ";". The longest known
  // name wins; a legacy name may be followed by more letters ("&copy2024").
  size_t k = j;
  while (k < n && k - j < 32 && !is_html_space(s[k]) && s[k] != '<' && s[k] != '&' && s[k] != '#' &&
         s[k] != ';')
    ++k;
  if (k == j) {
    out += '&';
    return i + 1;
  }
  size_t end = (k < n && s[k] == ';') ? k + 1 : k;
  if (auto* r = find_named(s.substr(j, end - j))) {
    out += r->value;
    return end;
  }
  // Shortens the name from the right: "&copy2024" matches at "copy", and "2024" remains as text. A
  // name of one character skips the loop.
  for (size_t len = k - j - 1; len >= 2; --len) {
    if (auto* r = find_named(s.substr(j, len))) {
      out += r->value;
      return j + len;
    }
  }
  out += '&';
  return i + 1;
}

}  // namespace html_detail

std::string decode_char_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    i = html_detail::decode_one(text, amp, out);
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace zelkor::text
