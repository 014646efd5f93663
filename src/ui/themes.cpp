#include "ui/themes.h"

#include <algorithm>

#include "tui/app.h"
#include "ui/theme.h"

namespace zelkor::ui {
namespace {

using tui::Color;
using tui::ThemeSlot;

struct ThemeDef {
  const char* name;
  bool dark;
  // primary, secondary, accent, error, warning, success, foreground,
  // background, surface, panel, boost, border, muted text
  const char* colors[13];
};

// Palettes as their authors publish them; border and muted text picked from
// each palette's own greys. Where a published colour fell short of 4.5:1
// against a background it is drawn on, its lightness was moved (hue and
// saturation kept) just far enough to reach it.
constexpr ThemeDef THEMES[] = {
    {"nord", true,
     {"#8fc4d3", "#97b2cc", "#c3a5be", "#daa18f", "#ebcb8b", "#a3be8c", "#eceff4", "#2e3440", "#3b4252", "#434c5e",
      "#4c566a", "#616e88", "#c6cbd3"}},
    {"gruvbox", true,
     {"#fabd2f", "#83a598", "#d3869b", "#fc6857", "#fe8019", "#b8bb26", "#ebdbb2", "#282828", "#32302f", "#3c3836",
      "#504945", "#665c54", "#c2b8a9"}},
    {"dracula", true,
     {"#bd93f9", "#8be9fd", "#ff79c6", "#ff5555", "#ffb86c", "#50fa7b", "#f8f8f2", "#282a36", "#21222c", "#343746",
      "#44475a", "#6272a4", "#aeb6d0"}},
    {"tokyo-night", true,
     {"#7aa2f7", "#7dcfff", "#bb9af7", "#f7768e", "#e0af68", "#9ece6a", "#c0caf5", "#1a1b26", "#16161e", "#24283b",
      "#292e42", "#414868", "#8d95bb"}},
    {"monokai", true,
     {"#a6e22e", "#66d9ef", "#ae81ff", "#fa4989", "#fd971f", "#a6e22e", "#f8f8f2", "#272822", "#1e1f1c", "#3e3d32",
      "#49483e", "#75715e", "#bbb6a2"}},
    {"catppuccin-mocha", true,
     {"#cba6f7", "#89b4fa", "#f5c2e7", "#f38ba8", "#fab387", "#a6e3a1", "#cdd6f4", "#1e1e2e", "#181825", "#313244",
      "#45475a", "#585b70", "#afb6ce"}},
    {"one-dark", true,
     {"#61afef", "#56b6c2", "#c678dd", "#e17079", "#d19a66", "#98c379", "#abb2bf", "#282c34", "#21252b", "#2c313a",
      "#3e4451", "#5c6370", "#acb1ba"}},
    {"solarized-light", false,
     {"#1d669b", "#1c746d", "#5b5fb0", "#c0261f", "#a83e10", "#5e6c00", "#073642", "#fdf6e3", "#eee8d5", "#e6dfc8",
      "#ddd6bf", "#93a1a1", "#4d6066"}},
    {"github-light", false,
     {"#0968d8", "#8250df", "#bf3989", "#cf222e", "#9a6700", "#1a7f37", "#1f2328", "#ffffff", "#f6f8fa", "#eaeef2",
      "#dde3e9", "#d0d7de", "#59636e"}},
    {"gruvbox-light", false,
     {"#8e5200", "#076678", "#8f3f71", "#9d0006", "#af3a03", "#6e690d", "#3c3836", "#fbf1c7", "#f2e5bc", "#ebdbb2",
      "#d5c4a1", "#bdae93", "#59514a"}},
};

tui::Theme from_def(const ThemeDef& d) {
  const char* const* c = d.colors;
  tui::Theme t = tui::Theme::make(d.name, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], d.dark);
  t.colors[static_cast<size_t>(ThemeSlot::BORDER)] = Color::parse(c[11]);
  t.colors[static_cast<size_t>(ThemeSlot::TEXT_MUTED)] = Color::parse(c[12]);
  return t;
}

// With sixteen colours, every tinted grey of a background falls onto one of
// four greys, and text of a similar brightness onto the same one: the
// backgrounds become the terminal's black (white for a light theme), the text
// its bright white (black), the muted text the grey between, as the default
// theme's 16-colour palette does. The hues keep their own colours.
tui::Theme for_16_colors(tui::Theme t) {
  auto set = [&t](ThemeSlot s, Color c) { t.colors[static_cast<size_t>(s)] = c; };
  const Color black = Color::rgb(0, 0, 0), white = Color::rgb(255, 255, 255);
  const Color back = t.dark ? black : white;
  for (ThemeSlot s : {ThemeSlot::BACKGROUND, ThemeSlot::SURFACE, ThemeSlot::PANEL, ThemeSlot::BOOST}) set(s, back);
  set(ThemeSlot::FOREGROUND, t.dark ? white : black);
  set(ThemeSlot::TEXT_MUTED, t.dark ? Color::parse("#a8a8a8") : Color::parse("#585858"));
  set(ThemeSlot::BORDER, t.dark ? Color::parse("#585858") : Color::parse("#808080"));
  set(ThemeSlot::BORDER_ACTIVE, t.dark ? Color::parse("#808080") : Color::parse("#585858"));
  // Hues keep their colour where the terminal's version of it stands out
  // from the background: on black a hue is raised to its bright form (the
  // plain blue is too dark to read there); on white, the yellow, green and
  // cyan of a terminal are too pale, so such a hue becomes the text colour.
  for (ThemeSlot s : {ThemeSlot::PRIMARY, ThemeSlot::SECONDARY, ThemeSlot::ACCENT, ThemeSlot::ERROR,
                      ThemeSlot::WARNING, ThemeSlot::SUCCESS, ThemeSlot::INFO}) {
    Color c = t.get(s);
    if (t.dark) {
      int mx = std::max({c.r, c.g, c.b});
      if (mx > 0 && mx < 255) {
        auto up = [mx](uint8_t v) { return static_cast<uint8_t>(std::min(255, v * 255 / mx)); };
        c = Color::rgb(up(c.r), up(c.g), up(c.b));
      }
    } else if (int i = tui::to_ansi16(c); i == 2 || i == 3 || i == 6 || i == 7 || i >= 8) {
      c = black;
    }
    set(s, c);
  }
  return t;
}

bool few_colors(tui::ColorDepth d) {
  return d == tui::ColorDepth::COLOR_16 || d == tui::ColorDepth::COLOR_8 || d == tui::ColorDepth::MONO;
}

}  // namespace

std::vector<tui::Theme> builtin_themes(tui::ColorDepth depth) {
  std::vector<tui::Theme> out;
  out.push_back(make_quorvane_dark(palette_for_depth(depth)));
  for (const ThemeDef& d : THEMES) out.push_back(few_colors(depth) ? for_16_colors(from_def(d)) : from_def(d));
  return out;
}

void register_builtin_themes(tui::App& app, tui::ColorDepth depth) {
  for (tui::Theme& t : builtin_themes(depth)) app.register_theme(std::move(t));
}

}  // namespace zelkor::ui
