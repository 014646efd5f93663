/*
 * Turns Markdown and source code into styled lines, keeps them per width, and draws the rows
 * inside the canvas clip. Measuring and drawing both go through the same cached layout, after the
 * code colours have been matched to the theme. Plain cached widgets lay out everything again after
 * a change. The Markdown view instead keeps the lines of its final blocks and renders again only
 * the text after them, so that appending to a long text stays cheap.
 */
#include "tui/markdown_view.h"

#include <algorithm>

#include "tui/app.h"

namespace zelkor::tui {

text::CodeColors code_colors_for(const Theme& theme) {
  return theme.dark ? text::CodeColors::DARK : text::CodeColors::LIGHT;
}

// The canvas theme wins while drawing. Measuring has no canvas and falls back to the app's theme,
// or to null without an app, in which case callers keep the current colours.
const Theme* RichLines::drawn_theme(const Canvas* canvas) const {
  if (canvas) return &canvas->theme();
  return app() ? &app()->theme() : nullptr;
}

// Two widths are kept and a third overwrites the older one. The returned reference holds only
// until its slot is refilled or changed() clears it.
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

void RichLines::count_layout() { ++layouts_; }

void RichLines::changed() {
  for (auto& e : cache_) {
    // Widths are clamped to at least 1 before lookup, so -1 can never match.
    e.width = -1;
    e.lines.clear();
  }
  refresh(true);
}

int RichLines::content_height(int content_width) {
  if (const Theme* t = drawn_theme(nullptr)) use_code_colors(code_colors_for(*t));
  return static_cast<int>(lines_for(content_width).size());
}

void RichLines::render_content(Canvas& canvas, Rect content, const Style& text_style) {
  // Must come before lines_for, because a colour change clears the cache that the reference points
  // into.
  use_code_colors(code_colors_for(*drawn_theme(&canvas)));
  const auto& lines = lines_for(content.w);
  Rect clip = canvas.clip();
  int first = std::max(0, clip.y - content.y);
  for (size_t i = static_cast<size_t>(first); i < lines.size(); ++i) {
    int y = content.y + static_cast<int>(i);
    if (y >= clip.bottom() || y >= content.bottom()) break;
    draw_spans(canvas, content.x, y, lines[i], text_style, content.right());
  }
}

MarkdownView::MarkdownView(std::string markdown, std::string id) : RichLines(std::move(id)) { update(std::move(markdown)); }

void MarkdownView::reset() {
  stable_ = 0;
  whole_ = false;
  for (auto& l : layouts_) l = Layout{};
}

void MarkdownView::update(std::string markdown) {
  if (markdown == markdown_) return;
  // What was final stays final only when the new text extends it.
  if (markdown.size() < stable_ || markdown.compare(0, stable_, markdown_, 0, stable_) != 0) reset();
  markdown_ = std::move(markdown);
  grown();
}

void MarkdownView::append(std::string_view more) {
  if (more.empty()) return;
  markdown_.append(more);
  grown();
}

void MarkdownView::grown() {
  // The scan resumes at the last cut, so text already final is not scanned again.
  if (!whole_) stable_ = markdown_stable_prefix(markdown_, stable_, &whole_);
  if (whole_) stable_ = 0;
  for (auto& l : layouts_) {
    // The tail's text has changed even when the cut has not moved.
    l.tail_ok = false;
    if (l.closed_end > stable_) l = Layout{};  // became whole
  }
  refresh(true);
}

void MarkdownView::set_unicode(bool unicode) {
  if (options_.unicode == unicode) return;
  options_.unicode = unicode;
  for (auto& l : layouts_) l = Layout{};
  refresh(true);
}

void MarkdownView::use_code_colors(text::CodeColors colors) {
  // Runs on every measure and draw, so without this return the layouts would be dropped each time.
  if (options_.code_colors == colors) return;
  // Every block is laid out again; what is final stays final.
  options_.code_colors = colors;
  for (auto& l : layouts_) l = Layout{};
  refresh(false);  // the same lines in other colours
}

// Joins both parts with one empty line that is stored in neither. With 3 closed and 2 tail lines,
// index 3 is the empty line and index 4 is tail[0].
const Spans& MarkdownView::Layout::line(size_t i) const {
  if (i < closed.size()) return closed[i];
  i -= closed.size();
  if (!closed.empty() && !tail.empty()) {
    static const Spans EMPTY;
    if (i == 0) return EMPTY;
    --i;
  }
  return tail[i];
}

MarkdownView::Layout& MarkdownView::layout_for(int width) {
  width = std::max(1, width);
  Layout* l = nullptr;
  for (auto& e : layouts_)
    if (e.width == width) l = &e;
  if (!l) {
    l = &layouts_[next_];
    next_ = 1 - next_;
    *l = Layout{};
    l->width = width;
  }
  // With closed_end at 100 and stable_ at 160, only bytes 100 to 159 are rendered and appended.
  if (l->closed_end < stable_) {
    // Blocks that became final since: laid out once, then kept.
    auto more = render_markdown(std::string_view(markdown_).substr(l->closed_end, stable_ - l->closed_end), width, options_);
    // Separately rendered pieces need the empty line that stands between blocks when the text is
    // rendered whole.
    if (!l->closed.empty() && !more.empty()) l->closed.emplace_back();
    l->closed.insert(l->closed.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    l->closed_end = stable_;
    l->tail_ok = false;
  }
  if (!l->tail_ok) {
    l->tail = render_markdown(std::string_view(markdown_).substr(stable_), width, options_);
    l->tail_ok = true;
    count_layout();
  }
  return *l;
}

StyledLines MarkdownView::lines_at(int width) {
  const Layout& l = layout_for(width);
  StyledLines out;
  out.reserve(l.size());
  for (size_t i = 0; i < l.size(); ++i) out.push_back(l.line(i));
  return out;
}

int MarkdownView::content_height(int content_width) {
  if (const Theme* t = drawn_theme(nullptr)) use_code_colors(code_colors_for(*t));
  return static_cast<int>(layout_for(content_width).size());
}

void MarkdownView::render_content(Canvas& canvas, Rect content, const Style& text_style) {
  use_code_colors(code_colors_for(*drawn_theme(&canvas)));
  const Layout& l = layout_for(content.w);
  Rect clip = canvas.clip();
  size_t n = l.size();
  for (size_t i = static_cast<size_t>(std::max(0, clip.y - content.y)); i < n; ++i) {
    int y = content.y + static_cast<int>(i);
    if (y >= clip.bottom() || y >= content.bottom()) break;
    draw_spans(canvas, content.x, y, l.line(i), text_style, content.right());
  }
}

CodePanel::CodePanel(std::string code, std::string language, CodePanelOptions options, std::string id)
    : RichLines(std::move(id)), code_(std::move(code)), language_(std::move(language)), options_(std::move(options)) {}

void CodePanel::update(std::string code, std::string language) {
  if (code == code_ && language == language_) return;
  code_ = std::move(code);
  language_ = std::move(language);
  changed();
}

void CodePanel::set_options(CodePanelOptions options) {
  // The colours of code follow the theme the panel is drawn in.
  options.code_colors = options_.code_colors;
  options_ = std::move(options);
  changed();
}

StyledLines CodePanel::layout(int width) { return render_code_panel(code_, language_, width, options_); }

void CodePanel::use_code_colors(text::CodeColors colors) {
  // Called on every measure and draw; only a real colour change may clear the cached lines.
  if (options_.code_colors == colors) return;
  options_.code_colors = colors;
  changed();
}

}  // namespace zelkor::tui
