#pragma once
// Editing of one line of text as a value: the text, a cursor on a cluster
// boundary, and the editing keys. No drawing and no widget: the one-line
// Input and each line of the TextArea edit through it.
#include <string>
#include <string_view>

#include "tui/input.h"

namespace zelkor::tui {

/// Byte offset of code point `column` in `s` (the end when shorter), and
/// the number of code points before byte offset `byte`.
size_t byte_of_column(std::string_view s, int column);
int column_of_byte(std::string_view s, size_t byte);

struct LineEditor {
  /// What a key did.
  enum class Result {
    NOT_EDITING,  ///< not an editing key: the caller (bindings) may take it
    AT_EDGE,      ///< an editing key with nothing to act on here (Backspace at the start)
    MOVED,        ///< the cursor moved
    CHANGED,      ///< the text changed
  };

  std::string text;
  size_t cursor = 0;  ///< byte offset, always at a cluster boundary

  LineEditor() = default;
  explicit LineEditor(std::string t) : text(std::move(t)), cursor(text.size()) {}
  LineEditor(std::string t, size_t at);

  /// Inserts at the cursor, which follows the inserted text. The text is
  /// taken as it is: callers sanitize and remove line breaks first.
  void insert(std::string_view s);
  bool backspace();        ///< the cluster before the cursor
  bool delete_forward();   ///< the cluster after the cursor
  bool delete_word_back(); ///< blanks, then a word, before the cursor
  bool kill_to_end();
  bool left();
  bool right();
  bool word_left();
  bool word_right();
  bool home();
  bool end();

  /// Code points before the cursor, and the cursor placed by code points.
  int column() const;
  void set_column(int code_points);

  /// Applies an editing key: typed text, Backspace, Delete, Left, Right,
  /// Home/End (and Ctrl+A/E), Ctrl+Left/Right (and Alt+B/F), Ctrl+W (and
  /// Alt+Backspace), Ctrl+K.
  Result apply(const KeyEvent& key);
};

}  // namespace zelkor::tui
