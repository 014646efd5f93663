#pragma once
// The themes the user can choose from: the default "quorvane-dark" and a set
// of well-known palettes, light and dark. Terminals with 16 colours get each
// theme's 16-colour form, whose backgrounds and text stay apart once the
// colours are reduced to the terminal's sixteen.
#include <vector>

#include "tui/style.h"

namespace zelkor::tui {
class App;
}

namespace zelkor::ui {

/// Every theme, the default first, for a colour depth.
std::vector<tui::Theme> builtin_themes(tui::ColorDepth depth);

/// Registers builtin_themes(depth) with the application.
void register_builtin_themes(tui::App& app, tui::ColorDepth depth);

}  // namespace zelkor::ui
