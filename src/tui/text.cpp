/*
 * Lays out and draws styled text, and builds selectable list rows on top of it. Text::update()
 * joins the spans into one string, text_, and records in runs_ the byte offset where each style
 * starts. lines_for() wraps that string on demand and keeps the result until the text, the width
 * or the wrap mode changes. Measuring and drawing both use it, so they agree on the rows. ListRow
 * keeps its own label and feeds Text a new set of spans whenever its selection changes.
 */
#include "tui/text.h"

#include <algorithm>

#include "tui/unicode.h"

namespace zelkor::tui {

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
    // The offset is taken before the append, so it marks where this span begins. Starts never
    // decrease, which the binary search in render_content() relies on.
    runs_.push_back({static_cast<uint32_t>(text_.size()), sp.style});
    text_ += prepare_text(sp.text, &col);
  }
  // No caller here asks for a width below 1, so -1 forces a new layout.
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
    // A separator goes between lines but not after the last, so no empty row is added at the end.
    if (i + 1 < lines.size()) all.push_back({"\n", {}});
  }
  update(std::move(all));
}

const std::vector<LineRange>& Text::lines_for(int width) {
  // Comparing wrap here means that code setting this field need not reset the layout itself.
  if (width != layout_w_ || wrap != layout_wrap_) {
    lines_ = text_.empty() ? std::vector<LineRange>{} : wrap_text(text_, width, wrap);
    layout_w_ = width;
    layout_wrap_ = wrap;
  }
  return lines_;
}

// Empty text has no lines and so a height of 0.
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
    // Room for the ellipsis is set aside before the text is drawn: in 10 columns, a one-cell
    // ellipsis leaves 9 for the text. It then follows the last piece drawn, in that piece's style.
    int text_max = max_x - ell_w;
    // Runs overlapping this line.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), L.start,
                               [](uint32_t v, const Run& r) { return v < r.start; });
    // Steps back to the run that covers the line's first byte. With runs starting at 0, 4 and 9
    // and a line of bytes 6 to 12, this is run 1, which draws 6 to 9 before run 2 draws 9 to 12.
    size_t ri = it == runs_.begin() ? 0 : static_cast<size_t>(it - runs_.begin() - 1);
    Style last = ts;
    for (; ri < runs_.size() && runs_[ri].start < L.end && x < text_max; ++ri) {
      uint32_t rs = std::max(runs_[ri].start, L.start);
      uint32_t re = ri + 1 < runs_.size() ? std::min(runs_[ri + 1].start, L.end) : L.end;
      // An empty span starts where the next one does and has nothing to draw.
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
  // Assigned directly, because set_selected() returns early when the value is unchanged and the
  // first rebuild() would be skipped.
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
  // label_ stays free of the marker, so repeated rebuilds do not pile markers up.
  spans.insert(spans.end(), label_.begin(), label_.end());
  box.background = selected_ ? Color::theme(ThemeSlot::PRIMARY, 0.15) : Color{};
  box.text.fg = selected_ ? Color::theme(ThemeSlot::PRIMARY) : Color{};
  update(std::move(spans));
}

bool ListRow::on_mouse(const MouseEvent& m) {
  if (m.kind == MouseEvent::PRESS && m.button == 0 && on_click) {
    // Calls a copy, so the callback may replace on_click or destroy this row; no member is used
    // afterwards.
    auto cb = on_click;
    cb();
    return true;
  }
  return false;
}

}  // namespace zelkor::tui
