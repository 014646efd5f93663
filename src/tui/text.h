#pragma once
// Styled text: runs of text with a style each, wrapped at word boundaries
// and aligned. Text is sanitized when it is set, so nothing a model, a tool
// or a file says can reach the terminal as a control sequence.
#include <string>
#include <vector>

#include "tui/widget.h"

namespace zelkor::tui {

/// A run of text in one style. DEFAULT colours inherit from the widget.
struct Span {
  std::string text;
  Style style;
  friend bool operator==(const Span&, const Span&) = default;
};
using Spans = std::vector<Span>;

/// A line break position: byte range [start, end) of one display line and
/// its width in columns.
struct LineRange {
  uint32_t start = 0, end = 0;
  int width = 0;
};

/// Splits sanitized text at "\n" and wraps each paragraph to `width`
/// columns, at blanks where possible (the blanks at a break are dropped),
/// else inside a word. Without `wrap`, lines are only split at "\n".
std::vector<LineRange> wrap_text(std::string_view text, int width, bool wrap = true);

/// Expands tabs to the next multiple of 8 columns and sanitizes.
std::string prepare_text(std::string_view text, int* column = nullptr);

class Text : public Widget {
 public:
  explicit Text(std::string id = {});
  Text(std::string text, Style style, std::string id = {});
  Text(Spans spans, std::string id = {});
  std::string_view type_name() const override { return "Static"; }

  void update(std::string text, Style style = {});
  void update(Spans spans);
  /// Pre-styled lines, one Spans per line (what a Markdown or code renderer
  /// produces). Usually with wrap = false, so each line stays one row.
  void set_lines(const std::vector<Spans>& lines);
  /// The text shown, without styles.
  const std::string& plain() const { return text_; }

  bool wrap = true;
  /// Without wrapping, a line too long for the width ends in this mark.
  std::string ellipsis = "\u2026";
  bool use_ellipsis = false;

  int content_height(int content_width) override;
  void render_content(Canvas& canvas, Rect content, const Style& text_style) override;

 private:
  struct Run {
    uint32_t start;
    Style style;
  };
  const std::vector<LineRange>& lines_for(int width);

  std::string text_;
  std::vector<Run> runs_;
  int layout_w_ = -1;
  bool layout_wrap_ = true;
  std::vector<LineRange> lines_;
};

/// Draws `spans` on one row from x, up to max_x; inherits DEFAULT colours
/// from `base`. Returns the column after the text.
int draw_spans(Canvas& canvas, int x, int y, const Spans& spans, const Style& base, int max_x = 1 << 30);

/// Combines a span's style with the inherited one.
Style merge_style(const Style& base, const Style& over);

/// A row of a list: " > " before the selected row, three blanks before the
/// others; the selected row is drawn in the primary colour over a 15 % tint of
/// it. Its label may carry styles of its own.
class ListRow : public Text {
 public:
  ListRow(Spans label, bool selected = false, std::string id = {});
  ListRow(std::string label, bool selected = false, std::string id = {});
  std::string_view type_name() const override { return "ListRow"; }
  void set_selected(bool selected);
  bool selected() const { return selected_; }
  /// Runs when the row is clicked.
  std::function<void()> on_click;
  bool on_mouse(const MouseEvent& m) override;

  static inline const std::string MARKER = " > ";
  static inline const std::string NO_MARKER = "   ";

 private:
  void rebuild();
  Spans label_;
  bool selected_ = false;
};

}  // namespace zelkor::tui
