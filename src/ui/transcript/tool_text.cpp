/*
 * Copies the glyphs of a terminal's character set one by one into the struct the tool presentation
 * reads, where search_icon goes by the name search.
 */
#include "ui/transcript/tool_text.h"

namespace zelkor::ui {

tools::DisplayChars display_chars(const CharCapability& c) {
  tools::DisplayChars d;
  d.arrow_right = c.arrow_right;
  d.arrow_left = c.arrow_left;
  d.arrow_double_h = c.arrow_double_h;
  d.diamond = c.diamond;
  d.checkmark = c.checkmark;
  d.bullet = c.bullet;
  d.cross = c.cross;
  d.cog_icon = c.cog_icon;
  d.middle_dot = c.middle_dot;
  d.ellipsis = c.ellipsis;
  d.search = c.search_icon;
  return d;
}

}  // namespace zelkor::ui
