/*
 * Finds white space and line ends in UTF-8 text, and cuts, counts, checks and cleans such text by
 * whole characters. Most functions step through the bytes with utf8_decode_at and treat a length
 * of 0 as a byte that starts no character; each then skips it, stops there or replaces it.
 * Functions that return a string_view point into the caller's text, which must outlive the result.
 */
#include "text/lines.h"

#include <cstdint>

#include "text/utf8_scan.h"

namespace zelkor::text {

bool is_space_cp(uint32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case 0x1c: case 0x1d: case 0x1e: case 0x1f: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not white space here.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns the byte offset of the first space at or after `from`, or the size of the text when
// there is none. Bytes that do not decode are passed over.
size_t find_space(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8_decode_at(s, i, &cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_space_cp(cp)) return i;
    i += n;
  }
  return s.size();
}

std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // Skips the second half of a CRLF pair so that it gives one newline: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the byte length of the line end at i, or 0 when there is none. The caller must keep i
// below the size. CRLF counts as one end of 2 bytes, U+0085 takes 2 bytes, and U+2028 and U+2029
// take 3.
size_t line_boundary_at(std::string_view t, size_t i) {
  unsigned char c = static_cast<unsigned char>(t[i]);
  switch (c) {
    case '\n': case '\v': case '\f': case 0x1c: case 0x1d: case 0x1e:
      return 1;
    case '\r':
      return (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
    case 0xC2:
      return (i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) ? 2 : 0;
    case 0xE2:
      if (i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80) {
        auto c2 = static_cast<unsigned char>(t[i + 2]);
        if (c2 == 0xA8 || c2 == 0xA9) return 3;
      }
      return 0;
    default:
      return 0;
  }
}

std::vector<std::string_view> split_lines(std::string_view t) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < t.size()) {
    size_t b = line_boundary_at(t, i);
    if (b) {
      out.push_back(t.substr(start, i - start));
      i += b;
      start = i;
    } else {
      ++i;
    }
  }
  // A final line end adds no empty line: "a\n\nb\n" gives "a", "" and "b", and an empty text gives
  // no lines.
  if (start < t.size()) out.push_back(t.substr(start));
  return out;
}

std::string_view lstrip(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    uint32_t cp;
    size_t n = utf8_decode_at(t, i, &cp);
    // The length is tested first because cp is not known to be set when nothing decodes.
    if (!n || !is_space_cp(cp)) break;
    i += n;
  }
  return t.substr(i);
}

std::string_view rstrip(std::string_view t) {
  size_t end = t.size();
  while (end > 0) {
    // step back to the start of the previous sequence
    size_t j = end - 1;
    while (j > 0 && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80 && end - j < 4) --j;
    uint32_t cp;
    size_t n = utf8_decode_at(t, j, &cp);
    // The character must fill the bytes up to `end` exactly. Otherwise the tail is broken UTF-8
    // and is kept.
    if (n != end - j || !is_space_cp(cp)) break;
    end = j;
  }
  return t.substr(0, end);
}

std::string_view strip(std::string_view t) { return rstrip(lstrip(t)); }

std::string ascii_lower(std::string_view t) {
  std::string s(t);
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

size_t code_points(std::string_view t) {
  size_t n = 0;
  for (size_t i = 0; i < t.size();) {
    uint32_t cp;
    size_t k = utf8_decode_at(t, i, &cp);
    // Each byte that does not decode counts as one, so the loop always moves on.
    i += k ? k : 1;
    ++n;
  }
  return n;
}

bool utf8_valid(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    uint32_t cp;
    size_t k = utf8_decode_at(t, i, &cp);
    if (!k) return false;
    i += k;
  }
  return true;
}

namespace {
// Length of the maximal prefix of an ill-formed sequence at t[i] (at least 1):
// a truncated character counts as one error, as text decoders do.
size_t invalid_run(std::string_view t, size_t i) {
  auto b = static_cast<unsigned char>(t[i]);
  size_t len = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
  if (len == 0) return 1;
  size_t n = 1;
  for (; n < len && i + n < t.size(); ++n) {
    auto c = static_cast<unsigned char>(t[i + n]);
    unsigned char lo = 0x80, hi = 0xBF;
    // The second byte has a narrower range after some lead bytes, which shuts out overlong forms,
    // surrogates and values above U+10FFFF. For E2 82 41 the run is 2 bytes, and the letter A
    // survives.
    if (n == 1) {
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (c < lo || c > hi) break;
  }
  return n;
}
}  // namespace

std::string utf8_sanitize(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    uint32_t cp;
    size_t k = utf8_decode_at(t, i, &cp);
    if (k) {
      out.append(t.substr(i, k));
      i += k;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_run(t, i);
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view t, size_t n) {
  size_t i = 0;
  while (i < t.size() && n > 0) {
    uint32_t cp;
    size_t k = utf8_decode_at(t, i, &cp);
    i += k ? k : 1;
    --n;
  }
  return t.substr(0, i);
}

// The ellipsis comes on top of the limit: "abcdef" cut to 3 with "..." gives "abc...".
std::string cut_line(std::string_view line, size_t max_chars, std::string_view ellipsis) {
  // A cheap test first: a line of at most max_chars bytes has at most as
  // many code points.
  if (line.size() <= max_chars) return std::string(line);
  std::string_view head = utf8_prefix(line, max_chars);
  if (head.size() == line.size()) return std::string(line);
  std::string out(head);
  out += ellipsis;
  return out;
}

}  // namespace zelkor::text
