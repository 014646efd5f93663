// The layout helpers of styled text, apart from the Text widget so that the
// renderers that only produce lines (Markdown, code panels) can use them
// without the widget tree.
#include <algorithm>

#include "tui/text.h"
#include "tui/unicode.h"

namespace zelkor::tui {

std::string prepare_text(std::string_view raw, int* column) {
  std::string s = sanitize(raw);
  if (s.find('\t') == std::string::npos) {
    if (column) {
      size_t nl = s.rfind('\n');
      *column = nl == std::string::npos ? *column + display_width(s) : display_width(s.substr(nl + 1));
    }
    return s;
  }
  std::string out;
  int col = column ? *column : 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\t') {
      int n = 8 - col % 8;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      ++i;
    } else if (s[i] == '\n') {
      out += '\n';
      col = 0;
      ++i;
    } else {
      Grapheme g = next_grapheme(s, i);
      out.append(s, i, g.bytes);
      col += g.width;
      i += g.bytes;
    }
  }
  if (column) *column = col;
  return out;
}

std::vector<LineRange> wrap_text(std::string_view s, int width, bool wrap) {
  std::vector<LineRange> out;
  if (width < 1) width = 1;
  size_t para = 0;
  while (true) {
    size_t nl = s.find('\n', para);
    size_t pend = nl == std::string_view::npos ? s.size() : nl;
    if (!wrap) {
      out.push_back({static_cast<uint32_t>(para), static_cast<uint32_t>(pend), display_width(s.substr(para, pend - para))});
    } else {
      size_t line_start = para;
      bool any = false;
      int w = 0;
      size_t brk = std::string_view::npos;  // end of the last word that fits
      int brk_w = 0;
      size_t i = para;
      while (i < pend) {
        Grapheme g = next_grapheme(s, i);
        bool blank = s[i] == ' ' && g.bytes == 1;  // a blank under a combining mark shows
        if (blank && i > line_start && s[i - 1] != ' ') {
          brk = i;
          brk_w = w;
        }
        if (w + g.width > width && !blank) {
          if (brk != std::string_view::npos && brk > line_start) {
            out.push_back({static_cast<uint32_t>(line_start), static_cast<uint32_t>(brk), brk_w});
            i = brk;
          } else if (i == line_start) {
            // A character wider than the whole line still takes a line.
            i += g.bytes;
            out.push_back({static_cast<uint32_t>(line_start), static_cast<uint32_t>(i), g.width});
          } else {
            out.push_back({static_cast<uint32_t>(line_start), static_cast<uint32_t>(i), w});
          }
          while (i < pend && s[i] == ' ') ++i;
          line_start = i;
          any = true;
          w = 0;
          brk = std::string_view::npos;
          continue;
        }
        // Blanks past the edge stay on the line (they are not drawn).
        w += g.width;
        i += g.bytes;
      }
      // Trailing blanks beyond the width do not count.
      if (line_start < pend || !any)
        out.push_back({static_cast<uint32_t>(line_start), static_cast<uint32_t>(pend), std::min(w, width)});
    }
    if (nl == std::string_view::npos) break;
    para = nl + 1;
  }
  return out;
}

Style merge_style(const Style& base, const Style& over) {
  Style s = base;
  if (!over.fg.is_default()) s.fg = over.fg;
  if (!over.bg.is_default()) s.bg = over.bg;
  s.attrs |= over.attrs;
  return s;
}

}  // namespace zelkor::tui
