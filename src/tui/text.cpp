#include "tui/text.h"

#include <algorithm>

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
        bool blank = s[i] == ' ';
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

int draw_spans(Canvas& canvas, int x, int y, const Spans& spans, const Style& base, int max_x) {
  for (const auto& sp : spans) {
    if (x >= max_x) break;
    x = canvas.text(x, y, sanitize(sp.text), merge_style(base, sp.style), max_x);
  }
  return x;
}

Text::Text(std::string id) : Widget(std::move(id)) {}
Text::Text(std::string text, Style style, std::string id) : Widget(std::move(id)) { update(std::move(text), style); }
Text::Text(Spans spans, std::string id) : Widget(std::move(id)) { update(std::move(spans)); }

void Text::update(std::string text, Style style) { update(Spans{{std::move(text), style}}); }

void Text::update(Spans spans) {
  text_.clear();
  runs_.clear();
  int col = 0;
  for (auto& sp : spans) {
    runs_.push_back({static_cast<uint32_t>(text_.size()), sp.style});
    text_ += prepare_text(sp.text, &col);
  }
  layout_w_ = -1;
  refresh(true);
}

void Text::set_lines(const std::vector<Spans>& lines) {
  Spans all;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line feeds inside a line would break the row structure: shown as symbols.
    for (const auto& sp : lines[i]) {
      std::string t = sp.text;
      for (size_t p = t.find('\n'); p != std::string::npos; p = t.find('\n', p)) t.replace(p, 1, "\u240a");
      all.push_back({std::move(t), sp.style});
    }
    if (i + 1 < lines.size()) all.push_back({"\n", {}});
  }
  update(std::move(all));
}

const std::vector<LineRange>& Text::lines_for(int width) {
  if (width != layout_w_ || wrap != layout_wrap_) {
    lines_ = text_.empty() ? std::vector<LineRange>{} : wrap_text(text_, width, wrap);
    layout_w_ = width;
    layout_wrap_ = wrap;
  }
  return lines_;
}

int Text::content_height(int w) { return static_cast<int>(lines_for(std::max(1, w)).size()); }

void Text::render_content(Canvas& canvas, Rect content, const Style& ts) {
  const auto& lines = lines_for(std::max(1, content.w));
  Rect clip = canvas.clip();
  for (size_t li = 0; li < lines.size(); ++li) {
    int y = content.y + static_cast<int>(li);
    if (y < clip.y) continue;
    if (y >= clip.bottom() || y >= content.bottom()) break;
    const LineRange& L = lines[li];
    std::string_view line(text_.data() + L.start, L.end - L.start);
    bool cut = !wrap && L.width > content.w;
    int lw = std::min(L.width, content.w);
    int x = content.x;
    if (box.align_h == Align::CENTER) x += std::max(0, (content.w - lw) / 2);
    if (box.align_h == Align::END) x += std::max(0, content.w - lw);
    int max_x = content.right();
    int ell_w = cut && use_ellipsis ? display_width(ellipsis) : 0;
    int text_max = max_x - ell_w;
    // Runs overlapping this line.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), L.start,
                               [](uint32_t v, const Run& r) { return v < r.start; });
    size_t ri = it == runs_.begin() ? 0 : static_cast<size_t>(it - runs_.begin() - 1);
    Style last = ts;
    for (; ri < runs_.size() && runs_[ri].start < L.end && x < text_max; ++ri) {
      uint32_t rs = std::max(runs_[ri].start, L.start);
      uint32_t re = ri + 1 < runs_.size() ? std::min(runs_[ri + 1].start, L.end) : L.end;
      if (re <= rs) continue;
      last = merge_style(ts, runs_[ri].style);
      x = canvas.text(x, y, line.substr(rs - L.start, re - rs), last, text_max);
    }
    if (ell_w) canvas.text(x, y, ellipsis, last, max_x);
  }
}

ListRow::ListRow(Spans label, bool selected, std::string id) : Text(std::move(id)), label_(std::move(label)) {
  wrap = false;
  use_ellipsis = true;
  selected_ = selected;
  rebuild();
}

ListRow::ListRow(std::string label, bool selected, std::string id)
    : ListRow(Spans{{std::move(label), {}}}, selected, std::move(id)) {}

void ListRow::set_selected(bool s) {
  if (s == selected_) return;
  selected_ = s;
  rebuild();
}

void ListRow::rebuild() {
  Spans spans;
  spans.push_back({selected_ ? MARKER : NO_MARKER, {}});
  spans.insert(spans.end(), label_.begin(), label_.end());
  box.background = selected_ ? Color::theme(ThemeSlot::PRIMARY, 0.15) : Color{};
  box.text.fg = selected_ ? Color::theme(ThemeSlot::PRIMARY) : Color{};
  update(std::move(spans));
}

bool ListRow::on_mouse(const MouseEvent& m) {
  if (m.kind == MouseEvent::PRESS && m.button == 0 && on_click) {
    auto cb = on_click;
    cb();
    return true;
  }
  return false;
}

}  // namespace zelkor::tui
