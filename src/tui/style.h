#pragma once
// Colours, text attributes and themes of the toolkit. Colours are written as
// hex in code; a colour may also name a slot of the active theme, resolved when
// it is drawn, so that switching the theme recolours every widget.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::tui {

/// How many colours the terminal shows. The values are those the rest of the
/// program compares (COLOR_8 is treated like COLOR_16).
enum class ColorDepth : int { MONO = -1, COLOR_8 = 0, COLOR_16 = 1, COLOR_256 = 2, TRUECOLOR = 3 };

/// The named colours of a theme.
enum class ThemeSlot : uint8_t {
  PRIMARY, SECONDARY, ACCENT, ERROR, WARNING, SUCCESS,
  FOREGROUND, BACKGROUND, SURFACE, PANEL, BOOST,
  BORDER,      ///< derived: between background and foreground
  TEXT_MUTED,  ///< derived: foreground toned down towards the background
  BORDER_ACTIVE,  ///< derived: a border or rule that stands out a little more
  INFO,           ///< derived: informational text, the secondary colour
  COUNT_
};

struct Color {
  enum Kind : uint8_t { DEFAULT, RGB, THEME };
  Kind kind = DEFAULT;
  uint8_t r = 0, g = 0, b = 0;
  uint8_t alpha = 255;  ///< 255 opaque; less blends over what is beneath when drawn
  ThemeSlot slot = ThemeSlot::FOREGROUND;

  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) {
    Color c;
    c.kind = RGB;
    c.r = r;
    c.g = g;
    c.b = b;
    return c;
  }
  /// "#rrggbb", "#rgb" or one of the sixteen ANSI names ("red", "bright_blue"...).
  /// Anything else gives the terminal's default colour.
  static Color parse(std::string_view text);
  static constexpr Color theme(ThemeSlot s, double opacity = 1.0) {
    Color c;
    c.kind = THEME;
    c.slot = s;
    c.alpha = static_cast<uint8_t>(opacity * 255.0 + 0.5);
    return c;
  }
  constexpr Color with_opacity(double opacity) const {
    Color c = *this;
    c.alpha = static_cast<uint8_t>(opacity * 255.0 + 0.5);
    return c;
  }
  constexpr bool is_default() const { return kind == DEFAULT; }
  std::string hex() const;  ///< "#rrggbb" (RGB only), "" otherwise
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

/// Mixes `over` onto `base`: weight 0 gives base, 1 gives over (RGB colours).
Color blend(Color base, Color over, double weight);

/// Down-sampling for the detected depth.
int to_ansi256(Color c);  ///< index 16..255 of the xterm colour cube or grey ramp
int to_ansi16(Color c);   ///< index 0..15 of the standard palette

namespace attr {
inline constexpr uint8_t BOLD = 1, ITALIC = 2, UNDERLINE = 4, DIM = 8, REVERSE = 16, STRIKE = 32;
}

struct Style {
  Color fg;
  Color bg;
  uint8_t attrs = 0;
  friend constexpr bool operator==(const Style&, const Style&) = default;

  constexpr Style& bold(bool on = true) { return set(attr::BOLD, on); }
  constexpr Style& italic(bool on = true) { return set(attr::ITALIC, on); }
  constexpr Style& underline(bool on = true) { return set(attr::UNDERLINE, on); }
  constexpr Style& dim(bool on = true) { return set(attr::DIM, on); }
  constexpr Style& reverse(bool on = true) { return set(attr::REVERSE, on); }
  constexpr Style& set(uint8_t a, bool on) {
    attrs = on ? (attrs | a) : (attrs & ~a);
    return *this;
  }
};

/// Shorthands: fg("#fab283").bold(), fg(ThemeSlot::PRIMARY)...
inline Style fg(std::string_view hex) { return Style{Color::parse(hex), {}, 0}; }
inline constexpr Style fg(Color c) { return Style{c, {}, 0}; }
inline constexpr Style fg(ThemeSlot s) { return Style{Color::theme(s), {}, 0}; }

/// A named palette. Only RGB colours belong in it.
struct Theme {
  std::string name;
  bool dark = true;
  std::array<Color, static_cast<size_t>(ThemeSlot::COUNT_)> colors{};

  /// Builds a theme from its eleven base colours (hex), deriving BORDER and
  /// TEXT_MUTED from the foreground and background.
  static Theme make(std::string name, std::string_view primary, std::string_view secondary, std::string_view accent,
                    std::string_view error, std::string_view warning, std::string_view success,
                    std::string_view foreground, std::string_view background, std::string_view surface,
                    std::string_view panel, std::string_view boost, bool dark = true);
  Color get(ThemeSlot s) const { return colors[static_cast<size_t>(s)]; }
  /// A THEME colour resolved against this theme (alpha kept); others unchanged.
  Color resolve(Color c) const;
};

/// The built-in theme used until an application registers its own.
const Theme& default_theme();

}  // namespace zelkor::tui
