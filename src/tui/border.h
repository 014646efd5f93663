#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "tui/style.h"

namespace zelkor::tui {

enum class BorderKind : uint8_t { NONE, SOLID, ASCII };

namespace side {
inline constexpr uint8_t TOP = 1, RIGHT = 2, BOTTOM = 4, LEFT = 8, ALL = 15;
}

/// A widget's border. SOLID draws with box-drawing characters, ASCII with
/// "+", "-" and "|". The colour may name a theme slot.
struct Border {
  BorderKind kind = BorderKind::NONE;
  Color color = Color::theme(ThemeSlot::BORDER);
  /// Colour while the widget has the focus; the normal colour when unset.
  std::optional<Color> focus_color;
  uint8_t sides = side::ALL;

  static Border solid(Color c = Color::theme(ThemeSlot::BORDER), uint8_t sides = side::ALL) {
    return Border{BorderKind::SOLID, c, std::nullopt, sides};
  }
  static Border ascii(Color c = Color::theme(ThemeSlot::BORDER), uint8_t sides = side::ALL) {
    return Border{BorderKind::ASCII, c, std::nullopt, sides};
  }
  bool has(uint8_t s) const { return kind != BorderKind::NONE && (sides & s); }
};

/// An override of the borders of matching widgets: every border rule of the
/// application wins over the widget's own border. `selector` is "#id",
/// "#id:focus" (sets the colour while focused), a type name ("Screen") or
/// "Type.class". The rule makes the border ASCII in `color` on `sides`.
struct BorderRule {
  std::string selector;
  Color color;
  uint8_t sides = side::ALL;
};

}  // namespace zelkor::tui
