#pragma once
// Text entry: a multi-line text area that grows with its content, and a
// one-line input with optional masking.
#include <functional>
#include <string>
#include <vector>

#include "tui/line_editor.h"
#include "tui/widget.h"

namespace zelkor::tui {

/// A position in a text area: row (0-based line) and column (code points).
struct Location {
  int row = 0, column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

class TextArea : public Widget {
 public:
  explicit TextArea(std::string id = {});
  std::string_view type_name() const override { return "TextArea"; }
  bool is_type(std::string_view t) const override { return t == "TextArea" || Widget::is_type(t); }

  std::string text() const;
  /// Replaces the text; the cursor goes to the end.
  void set_text(std::string_view text);
  void clear() { set_text(""); }
  /// Inserts at the cursor (line breaks allowed); the cursor follows it.
  void insert(std::string_view text);

  int line_count() const { return static_cast<int>(lines_.size()); }
  const std::string& line(int row) const { return lines_[static_cast<size_t>(row)]; }
  Location cursor() const;
  /// Moves the cursor, clamped to the text.
  void set_cursor(Location where);
  bool cursor_at_first_row() const { return row_ == 0; }
  bool cursor_at_last_row() const { return row_ + 1 == line_count(); }
  /// The same for the rows as shown, with long lines wrapped at the width of
  /// the last draw: Up and Down move inside a wrapped line before leaving it.
  bool cursor_at_first_visual_row();
  bool cursor_at_last_visual_row();

  std::string placeholder;
  /// Content rows shown: the wrapped text, between these bounds.
  int min_rows = 1, max_rows = 12;
  /// Called after every change of the text.
  std::function<void()> on_change;

  bool on_key(const KeyEvent& key) override;
  bool on_paste(const std::string& text) override;
  bool on_mouse(const MouseEvent& mouse) override;
  int content_height(int content_width) override;
  void render_content(Canvas& canvas, Rect content, const Style& text_style) override;

 protected:
  void changed();

 private:
  struct Segment {
    int row;
    uint32_t start, end;
  };
  const std::vector<Segment>& segments(int width);
  /// Index of the visual segment holding the cursor, and the cursor's column in it.
  size_t cursor_segment(int width, int* x);
  void move_vertical(int delta);
  /// An editing key the line could not act on: cross the line break.
  void at_line_edge(const KeyEvent& key);
  void join_previous();
  void join_next();

  std::vector<std::string> lines_{""};
  int row_ = 0;
  size_t byte_ = 0;  ///< cursor offset in lines_[row_]
  int preferred_x_ = -1;
  int scroll_ = 0;   ///< first visual row shown
  int seg_w_ = -1;
  std::vector<Segment> segs_;
  /// Each line as last wrapped, with its row starts, so that an edit wraps
  /// again only what it changed.
  struct LineWrap {
    std::string text;
    std::vector<uint32_t> starts;
  };
  std::vector<LineWrap> wraps_;
  int wraps_w_ = -1;
  int last_w_ = 40;
};

class Input : public Widget {
 public:
  explicit Input(std::string id = {});
  std::string_view type_name() const override { return "Input"; }
  bool is_type(std::string_view t) const override { return t == "Input" || Widget::is_type(t); }

  const std::string& value() const { return edit_.text; }
  /// Replaces the text; the cursor goes to the end.
  void set_value(std::string_view v);
  /// Cursor position in code points.
  int cursor() const;
  void set_cursor(int code_points);

  std::string placeholder;
  /// Shows every character as `mask_char` (an API key, a password).
  bool password = false;
  std::string mask_char = "\u2022";
  std::function<void(const std::string&)> on_submit;
  std::function<void(const std::string&)> on_change;

  bool on_key(const KeyEvent& key) override;
  bool on_paste(const std::string& text) override;
  int content_height(int content_width) override { return 1; }
  void render_content(Canvas& canvas, Rect content, const Style& text_style) override;

 private:
  void changed();
  void insert(std::string_view text);
  LineEditor edit_;
  int offset_ = 0;  ///< first column shown
};

}  // namespace zelkor::tui
