#pragma once
// Widgets that show rich text: a Markdown document and a panel of
// highlighted code. Both lay their text out once per width and keep it until
// the text or the theme's kind (dark or light, which decides the colours of
// code) changes, so redraws and scrolling cost only the drawing.
#include <string>
#include <vector>

#include "tui/markdown.h"
#include "tui/widget.h"

namespace zelkor::tui {

/// The colours code is highlighted in on a theme: light ones on a light theme.
text::CodeColors code_colors_for(const Theme& theme);

/// Styled lines drawn as they are, one per row, laid out by a subclass for a
/// width and cached for the last two widths used.
class RichLines : public Widget {
 public:
  using Widget::Widget;
  int content_height(int content_width) override;
  void render_content(Canvas& canvas, Rect content, const Style& text_style) override;
  /// The lines for a content width (laid out when not cached).
  const StyledLines& lines_for(int width);
  /// How many times the lines were laid out (for tests and measurements).
  int layouts() const { return layouts_; }

 protected:
  virtual StyledLines layout(int width) = 0;
  /// Drops the cached layouts and asks for a new frame.
  void changed();
  /// For subclasses that cache their own layouts: counts one.
  void count_layout();
  /// The theme the widget is drawn in: the canvas's while drawing, the
  /// application's when mounted, none otherwise.
  const Theme* drawn_theme(const Canvas* canvas) const;
  /// Called with the code colours of the theme the widget is laid out or
  /// drawn in, before its lines are used: a subclass whose lines depend on
  /// them drops what it laid out when they changed.
  virtual void use_code_colors(text::CodeColors) {}

 private:
  struct Entry {
    int width = -1;
    StyledLines lines;
  };
  Entry cache_[2];
  int next_ = 0;
  int layouts_ = 0;
};

/// A Markdown document. A document that grows at its end (a streamed
/// answer) is laid out incrementally: blocks that more text can no longer
/// change keep their lines, and only the open tail is parsed again. The
/// lines are the same as a full render's.
class MarkdownView : public RichLines {
 public:
  explicit MarkdownView(std::string markdown = {}, std::string id = {});
  std::string_view type_name() const override { return "Markdown"; }
  /// Replaces the document; nothing happens when the text is the same.
  /// Cheapest when the new text extends the old one.
  void update(std::string markdown);
  /// Adds text at the end: what a streamed answer calls for each fragment.
  void append(std::string_view more);
  const std::string& markdown() const { return markdown_; }
  /// ASCII borders and bullets instead of Unicode ones.
  void set_unicode(bool unicode);
  /// The lines at a width (laid out when needed).
  StyledLines lines_at(int width);

  int content_height(int content_width) override;
  void render_content(Canvas& canvas, Rect content, const Style& text_style) override;

 protected:
  StyledLines layout(int width) override { return lines_at(width); }
  void use_code_colors(text::CodeColors colors) override;

 private:
  /// The lines for one width: the final part up to closed_end, and the tail.
  struct Layout {
    int width = -1;
    size_t closed_end = 0;
    StyledLines closed, tail;
    bool tail_ok = false;
    size_t size() const { return closed.size() + tail.size() + (!closed.empty() && !tail.empty()); }
    const Spans& line(size_t i) const;
  };
  Layout& layout_for(int width);
  void reset();
  /// Finds the new final part and drops what the change made stale.
  void grown();

  std::string markdown_;
  MarkdownOptions options_;
  size_t stable_ = 0;    ///< text before this offset is final
  bool whole_ = false;   ///< the text must be rendered whole
  Layout layouts_[2];
  int next_ = 0;
};

/// Highlighted code with line numbers in a titled box; lines are cut at the
/// right edge, never wrapped.
class CodePanel : public RichLines {
 public:
  CodePanel(std::string code, std::string language, CodePanelOptions options = {}, std::string id = {});
  std::string_view type_name() const override { return "CodePanel"; }
  void update(std::string code, std::string language);
  const CodePanelOptions& options() const { return options_; }
  void set_options(CodePanelOptions options);

 protected:
  StyledLines layout(int width) override;
  void use_code_colors(text::CodeColors colors) override;

 private:
  std::string code_, language_;
  CodePanelOptions options_;
};

}  // namespace zelkor::tui
