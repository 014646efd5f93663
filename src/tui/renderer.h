#pragma once
// Turns frames into terminal output. The renderer keeps the frame the terminal
// shows and writes only the cells that differ, wrapped in synchronized output
// so the terminal paints each frame at once.
#include <string>

#include "tui/canvas.h"

namespace zelkor::tui {

class Renderer {
 public:
  /// The bytes that bring the terminal from the previous frame to `next`:
  /// empty when nothing changed. The first frame, and the first after
  /// invalidate() or a size change, clears the screen and writes every cell.
  std::string render(const Canvas& next, ColorDepth depth);

  /// Forget what the terminal shows (after a resize, or when something else
  /// may have written to it).
  void invalidate() { valid_ = false; }

  /// SGR parameters (without "\x1b[" and "m") that select `style` from a
  /// reset state at the given depth; exposed for tests.
  static std::string sgr_params(const Style& style, ColorDepth depth);

  /// Row `y` of `canvas` as text with the style changes between its cells,
  /// ending in a reset: a line printed where the cursor stands.
  static std::string row_bytes(const Canvas& canvas, int y, ColorDepth depth);

 private:
  void move_to(std::string& out, int x, int y);
  void set_style(std::string& out, const Style& s, ColorDepth depth);

  Canvas shown_;
  bool valid_ = false;
  Style cur_style_;
  bool style_known_ = false;
  int cur_x_ = -1, cur_y_ = -1;
  Canvas::Caret caret_;
};

}  // namespace zelkor::tui
