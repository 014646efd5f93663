#pragma once
// The palettes, the palette in force (COLORS), the default theme and the
// ASCII border rules for terminals without Unicode.
#include <string_view>
#include <vector>

#include "tui/border.h"
#include "tui/style.h"
#include "ui/terminal_compat.h"

namespace zelkor::ui {

/// Sixteen named colours, as "#rrggbb".
struct Palette {
  std::string_view bg, bg_panel, bg_element, bg_boost, border, border_active, text, text_muted;
  std::string_view primary, secondary, accent, error, warning, success, info, yellow;

  /// The colour of a key ("bg", "text_muted"...); empty for an unknown key.
  std::string_view get(std::string_view key) const;
  /// The same as a toolkit colour.
  tui::Color color(std::string_view key) const { return tui::Color::parse(get(key)); }
};

/// The full palette and the 16-colour palette.
extern const Palette FULL_PALETTE;
extern const Palette PALETTE_16;

/// The palette for a depth: the 16-colour one for COLOR_16, COLOR_8 and MONO.
const Palette& palette_for_depth(ColorDepth depth);

/// The palette in force, chosen once for the detected depth:
/// COLORS->primary, COLORS["text_muted"].
struct ColorsRef {
  const Palette* operator->() const;
  const Palette& operator*() const { return *operator->(); }
  std::string_view operator[](std::string_view key) const { return operator->()->get(key); }
};
inline constexpr ColorsRef COLORS{};

/// The 16-colour palette for COLOR_16, COLOR_8 and MONO, else COLORS.
const Palette& get_theme_colors();

/// The default theme "quorvane-dark" built from a palette.
tui::Theme make_quorvane_dark(const Palette& palette);

/// The theme slot that stands for a palette key ("text" is FOREGROUND,
/// "bg_panel" SURFACE...), resolved against the theme in force when drawn; the
/// default theme holds the palette's own values in these slots. An unknown
/// key gives the terminal's default colour.
tui::Color theme_color(std::string_view key);

/// The default theme, from COLORS.
struct ThemeRef {
  const tui::Theme& get() const;
  operator const tui::Theme&() const { return get(); }
  const tui::Theme* operator->() const { return &get(); }
};
inline constexpr ThemeRef QUORVANE_DARK{};

/// The ASCII border overrides of a terminal that draws ASCII characters
/// (empty where it draws Unicode), in the order they apply.
std::vector<tui::BorderRule> get_border_rules(bool unicode);
/// The same for the detected character set.
std::vector<tui::BorderRule> get_border_rules();

}  // namespace zelkor::ui
