#pragma once
// Small measures of styled runs shared by the banner, the status bar and
// their tests.
#include <string>

#include "tui/text.h"
#include "tui/unicode.h"

namespace zelkor::ui {

/// The runs' text without styles.
inline std::string plain_text(const tui::Spans& spans) {
  std::string s;
  for (const auto& span : spans) s += span.text;
  return s;
}

/// Display columns of the runs.
inline int spans_width(const tui::Spans& spans) {
  int w = 0;
  for (const auto& span : spans) w += tui::display_width(span.text);
  return w;
}

}  // namespace zelkor::ui
