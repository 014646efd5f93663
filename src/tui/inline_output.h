#pragma once
// Styled lines on the normal screen, outside the full-screen mode: the
// one-shot run's live answer and its error lines, the exit banner. Lines go
// through the canvas (sanitized, clusters whole) and the renderer's colour
// encoding, so they honour the colour depth like the full-screen frames;
// the caller picks the character set when it renders its lines.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/markdown.h"
#include "tui/style.h"

namespace zelkor::tui {

class InlineOutput {
 public:
  /// Where the bytes go; the default writes to stdout and flushes.
  using Writer = std::function<void(std::string_view bytes)>;
  /// `theme` resolves theme colours (the toolkit's default when null; it
  /// must outlive this object). Colours a line does not set stay the
  /// terminal's own.
  explicit InlineOutput(ColorDepth depth, const Theme* theme = nullptr, Writer write = {});

  /// One line as terminal bytes: its text with style changes, ending in a
  /// reset, without a line end.
  std::string encode(const Spans& line) const;

  /// Prints lines for good, each followed by a line end. Call it only while
  /// no live region is shown.
  void print(const StyledLines& lines);

  /// Shows `lines` in the live region at the bottom of the output, in place
  /// of what it showed: the rows that did not change stay, the rest is
  /// rewritten in one synchronized write. The cursor stays at the end of the
  /// region's last row. Each line must fit the terminal's width.
  void show(const StyledLines& lines);
  /// Like show(), then leaves the lines on screen for good, the cursor on
  /// the line below; an empty `lines` removes the region. The next show()
  /// starts a new region.
  void commit(const StyledLines& lines);
  /// Rows the live region has on screen.
  size_t live_rows() const { return shown_.size(); }

 private:
  void draw(const StyledLines& lines, bool final);

  ColorDepth depth_;
  const Theme* theme_;
  Writer write_;
  std::vector<std::string> shown_;  ///< encoded rows of the live region, top to bottom
};

}  // namespace zelkor::tui
