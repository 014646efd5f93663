#include "tui/markdown_view.h"

#include <algorithm>


namespace zelkor::tui {

const StyledLines& RichLines::lines_for(int width) {
  width = std::max(1, width);
  for (auto& e : cache_)
    if (e.width == width) return e.lines;
  Entry& e = cache_[next_];
  next_ = 1 - next_;
  e.width = width;
  e.lines = layout(width);
  ++layouts_;
  return e.lines;
}

void RichLines::changed() {
  for (auto& e : cache_) {
    e.width = -1;
    e.lines.clear();
  }
  refresh(true);
}

int RichLines::content_height(int content_width) { return static_cast<int>(lines_for(content_width).size()); }

void RichLines::render_content(Canvas& canvas, Rect content, const Style& text_style) {
  const auto& lines = lines_for(content.w);
  Rect clip = canvas.clip();
  int first = std::max(0, clip.y - content.y);
  for (size_t i = static_cast<size_t>(first); i < lines.size(); ++i) {
    int y = content.y + static_cast<int>(i);
    if (y >= clip.bottom() || y >= content.bottom()) break;
    draw_spans(canvas, content.x, y, lines[i], text_style, content.right());
  }
}

MarkdownView::MarkdownView(std::string markdown, std::string id) : RichLines(std::move(id)), markdown_(std::move(markdown)) {}

void MarkdownView::update(std::string markdown) {
  if (markdown == markdown_) return;
  markdown_ = std::move(markdown);
  changed();
}

void MarkdownView::set_unicode(bool unicode) {
  if (options_.unicode == unicode) return;
  options_.unicode = unicode;
  changed();
}

StyledLines MarkdownView::layout(int width) { return render_markdown(markdown_, width, options_); }

CodePanel::CodePanel(std::string code, std::string language, CodePanelOptions options, std::string id)
    : RichLines(std::move(id)), code_(std::move(code)), language_(std::move(language)), options_(std::move(options)) {}

void CodePanel::update(std::string code, std::string language) {
  if (code == code_ && language == language_) return;
  code_ = std::move(code);
  language_ = std::move(language);
  changed();
}

void CodePanel::set_options(CodePanelOptions options) {
  options_ = std::move(options);
  changed();
}

StyledLines CodePanel::layout(int width) { return render_code_panel(code_, language_, width, options_); }

}  // namespace zelkor::tui
