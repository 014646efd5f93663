#pragma once
// What the transcript draws with: the character set and the palette in
// force, and whether Unicode may be drawn. Every transcript widget carries a
// copy, taken from the detected terminal by default, so a test can draw the
// same widget in the ASCII set and the 16-colour palette.
#include <string_view>

#include "tui/style.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"

namespace zelkor::ui {

struct TranscriptLook {
  const CharCapability* chars = &FULL_CHARS;
  const Palette* palette = &FULL_PALETTE;
  /// Box drawing in Markdown and code panels, solid borders.
  bool unicode = true;
  /// Colours name the slots of the theme in force, resolved when drawn, so
  /// the transcript follows the theme the user picks; otherwise they are the
  /// palette's own values (output without a theme, such as a one-shot run).
  bool themed = false;

  /// The detected terminal's: get_chars(), COLORS, supports_unicode(),
  /// themed.
  static TranscriptLook detected();
  /// What a terminal of the given depth gets.
  static TranscriptLook for_depth(ColorDepth depth);

  /// Text styles in a palette colour: look.style(&Palette::warning).bold().
  tui::Style style(std::string_view Palette::*key) const { return tui::fg(color(key)); }
  tui::Color color(std::string_view Palette::*key) const;
  /// The background of a tool call's block: the theme's surface.
  tui::Color block_background() const;
  /// The left bar of a tool call's block that succeeded.
  tui::Color block_bar() const;
  /// "text_muted", the colour most of the transcript's secondary text uses.
  tui::Style muted() const { return style(&Palette::text_muted); }
  /// The spinner frame for a tick count.
  const std::string& spinner_frame(long ticks) const;
};

}  // namespace zelkor::ui
