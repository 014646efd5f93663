#include "tui/unicode.h"

#include <atomic>

#include "tui/escape_filter.h"

#include <utf8proc.h>

namespace zelkor::tui {

uint32_t control_replacement(uint32_t cp) {
  if (cp < 0x20) return cp == '\t' || cp == '\n' ? 0 : 0x2400 + cp;  // Control Pictures block
  if (cp == 0x7F) return 0x2421;                                       // SYMBOL FOR DELETE
  if (cp >= 0x80 && cp < 0xA0) return 0xFFFD;
  // Bidirectional embeddings, overrides and isolates reorder what follows
  // them: "txt.exe" can be made to read "exe.txt". They are shown, not obeyed.
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return 0xFFFD;
  return 0;
}

bool is_invisible(uint32_t cp) {
  if (cp < 0xA0) return false;
  // Zero-width characters, format characters and marks with nothing to sit
  // on: the terminal advances no column for them.
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)) == 0 && !control_replacement(cp);
}

namespace {

int cp_width(uint32_t cp) {
  if (cp < 0x7F) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w <= 0 ? 1 : (w > 2 ? 2 : w);
}

bool is_regional_indicator(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

std::atomic<ClusterWidths> g_cluster_widths{ClusterWidths::GRAPHEME};

// A spacing combining mark (the vowel signs of Indic scripts): part of its
// base's cluster for Unicode, a column of its own where terminals measure
// code points.
bool is_spacing_mark(uint32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_MC;
}

}  // namespace

void set_cluster_widths(ClusterWidths widths) { g_cluster_widths.store(widths, std::memory_order_relaxed); }
ClusterWidths cluster_widths() { return g_cluster_widths.load(std::memory_order_relaxed); }

Grapheme next_grapheme(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {};
  auto b = static_cast<unsigned char>(s[pos]);
  // Printable ASCII followed by ASCII (or the end) is a cluster on its own.
  if (b >= 0x20 && b < 0x7F && (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80))
    return {1, 1};
  uint32_t first;
  size_t n = decode_utf8(s, pos, &first);
  if (n == 0) return {1, 1};
  if (control_replacement(first) || first == '\t' || first == '\n') return {n, 1};
  const bool by_codepoint = cluster_widths() == ClusterWidths::CODEPOINTS;
  int width = by_codepoint && is_spacing_mark(first) ? 1 : is_invisible(first) ? 0 : cp_width(first);
  utf8proc_int32_t state = 0;
  uint32_t prev = first;
  size_t end = pos + n;
  bool emoji_presentation = false;
  while (end < s.size()) {
    uint32_t cp;
    size_t m = decode_utf8(s, end, &cp);
    if (m == 0 || control_replacement(cp) || cp == '\t' || cp == '\n') break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                         &state))
      break;
    // A terminal that measures code points gives this one its own columns.
    if (by_codepoint && ((!is_invisible(cp) && cp != 0xFE0F) || is_spacing_mark(cp))) break;
    if (cp == 0xFE0F) emoji_presentation = true;
    prev = cp;
    end += m;
  }
  // A flag (two regional indicators) and an emoji-presentation sequence take
  // two columns in the terminals we target.
  if (width == 1 && !by_codepoint && ((is_regional_indicator(first) && end - pos > n) || emoji_presentation))
    width = 2;
  return {end - pos, width};
}

std::string strip_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  EscapeFilter filter(false);
  filter.feed(s, out);
  filter.finish(out);
  return out;
}

int display_width(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    auto g = next_grapheme(s, i);
    w += g.width;
    i += g.bytes;
  }
  return w;
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = decode_utf8(s, i, &cp);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (uint32_t r = control_replacement(cp))
      append_utf8(out, r);
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view fit_width(std::string_view s, int width) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto g = next_grapheme(s, i);
    if (w + g.width > width) break;
    w += g.width;
    i += g.bytes;
  }
  return s.substr(0, i);
}

std::string truncate(std::string_view s, int width, std::string_view ellipsis) {
  if (width <= 0) return {};
  if (display_width(s) <= width) return std::string(s);
  int ew = display_width(ellipsis);
  if (ew > width) return std::string(fit_width(ellipsis, width));
  std::string out(fit_width(s, width - ew));
  out += ellipsis;
  return out;
}

size_t next_grapheme_end(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  return pos + next_grapheme(s, pos).bytes;
}

size_t prev_grapheme_start(std::string_view s, size_t pos) {
  if (pos == 0) return 0;
  if (pos > s.size()) pos = s.size();
  // Walk forward from a safe point: the start of the line, or far enough back
  // for any realistic cluster.
  size_t start = pos > 64 ? pos - 64 : 0;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t last = start;
  for (size_t i = start; i < pos;) {
    last = i;
    i += next_grapheme(s, i).bytes;
  }
  return last;
}

}  // namespace zelkor::tui
