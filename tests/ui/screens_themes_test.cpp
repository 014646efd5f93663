// Every built-in theme stays readable once the renderer has reduced its
// colours to what a 256- or 16-colour terminal shows.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "text/highlight.h"
#include "tui/app.h"
#include "tui/markdown.h"
#include "ui/theme.h"
#include "ui/themes.h"

namespace zelkor::ui {
namespace {

using tui::Color;
using tui::ThemeSlot;

// The colour a terminal shows for a palette index, as the renderer's
// down-sampling assumes it.
Color shown_256(int i) {
  static constexpr int CUBE[6] = {0, 95, 135, 175, 215, 255};
  if (i >= 232) {
    int v = 8 + 10 * (i - 232);
    return Color::rgb(v, v, v);
  }
  i -= 16;
  return Color::rgb(CUBE[i / 36], CUBE[(i / 6) % 6], CUBE[i % 6]);
}

Color shown_16(int i) {
  static const char* NAMES[16] = {"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
                                  "bright_black", "bright_red", "bright_green", "bright_yellow", "bright_blue",
                                  "bright_magenta", "bright_cyan", "bright_white"};
  return Color::parse(NAMES[i]);
}

Color shown(Color c, tui::ColorDepth d) {
  if (d == tui::ColorDepth::COLOR_256) return shown_256(tui::to_ansi256(c));
  if (d == tui::ColorDepth::COLOR_16) return shown_16(tui::to_ansi16(c));
  return c;
}

double luminance(Color c) {
  auto lin = [](int v) {
    double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

double contrast(Color a, Color b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(BuiltinThemes, AreManyWithTheDefaultFirstAndAtLeastOneLight) {
  auto themes = builtin_themes(tui::ColorDepth::TRUECOLOR);
  ASSERT_GE(themes.size(), 8u);
  EXPECT_EQ(themes[0].name, "quorvane-dark");
  std::set<std::string> names;
  bool light = false;
  for (const auto& t : themes) {
    EXPECT_TRUE(names.insert(t.name).second) << "twice: " << t.name;
    light = light || !t.dark;
    for (size_t s = 0; s < static_cast<size_t>(ThemeSlot::COUNT_); ++s)
      EXPECT_EQ(t.colors[s].kind, Color::RGB) << t.name << " slot " << s;
  }
  EXPECT_TRUE(light);
  for (const char* n : {"nord", "gruvbox", "dracula", "tokyo-night", "monokai", "solarized-light"})
    EXPECT_TRUE(names.count(n)) << n;
}

TEST(BuiltinThemes, TextStaysReadableAfterDownSampling) {
  struct Pair {
    ThemeSlot text;
    ThemeSlot bg;
    double tint;  // the background tinted with the text colour (a selected row), 0: none
    double min;
  };
  // Body text wants 4.5:1; titles, muted hints, selected rows and coloured
  // notices 3:1, the measure for large or secondary text.
  const Pair PAIRS[] = {
      {ThemeSlot::FOREGROUND, ThemeSlot::BACKGROUND, 0, 4.5}, {ThemeSlot::FOREGROUND, ThemeSlot::SURFACE, 0, 4.5},
      {ThemeSlot::FOREGROUND, ThemeSlot::PANEL, 0, 4.5},      {ThemeSlot::FOREGROUND, ThemeSlot::BOOST, 0, 4.5},
      {ThemeSlot::TEXT_MUTED, ThemeSlot::BACKGROUND, 0, 3.0}, {ThemeSlot::TEXT_MUTED, ThemeSlot::SURFACE, 0, 3.0},
      {ThemeSlot::PRIMARY, ThemeSlot::SURFACE, 0, 3.0},       {ThemeSlot::PRIMARY, ThemeSlot::SURFACE, 0.15, 3.0},
      {ThemeSlot::ACCENT, ThemeSlot::SURFACE, 0, 3.0},        {ThemeSlot::SECONDARY, ThemeSlot::BACKGROUND, 0, 3.0},
      {ThemeSlot::ERROR, ThemeSlot::BACKGROUND, 0, 3.0},      {ThemeSlot::WARNING, ThemeSlot::BACKGROUND, 0, 3.0},
      {ThemeSlot::SUCCESS, ThemeSlot::BACKGROUND, 0, 3.0},
  };
  for (auto depth : {tui::ColorDepth::TRUECOLOR, tui::ColorDepth::COLOR_256, tui::ColorDepth::COLOR_16}) {
    for (const auto& t : builtin_themes(depth)) {
      for (const Pair& p : PAIRS) {
        Color fg = t.get(p.text), bg = t.get(p.bg);
        if (p.tint > 0) bg = tui::blend(bg, fg, p.tint);
        double r = contrast(shown(fg, depth), shown(bg, depth));
        EXPECT_GE(r, p.min) << t.name << " depth " << static_cast<int>(depth) << " slot "
                            << static_cast<int>(p.text) << " on " << static_cast<int>(p.bg) << (p.tint ? " tinted" : "")
                            << ": " << fg.hex() << " on " << bg.hex() << " shows " << shown(fg, depth).hex() << " on "
                            << shown(bg, depth).hex();
      }
    }
  }
}

// The text of every theme reads at 4.5:1 (WCAG AA) on each background it is
// drawn on: body, muted and coloured text on the screen and on the surface of
// tool blocks, dialogs and the prompt input; notices (body text) and inline
// code (primary) on the panel; the question field's text and placeholder on
// the boost colour; the status bar (muted hints, the model name in primary,
// the context figure in warning, on the screen's background) and its mode
// badge (the background colour on the accent, warning or success colour).
TEST(BuiltinThemes, EveryTextPairReachesAA) {
  using S = ThemeSlot;
  struct Pair {
    S text, bg;
  };
  std::vector<Pair> pairs;
  for (S back : {S::BACKGROUND, S::SURFACE})
    for (S text : {S::FOREGROUND, S::TEXT_MUTED, S::PRIMARY, S::SECONDARY, S::ACCENT, S::ERROR, S::WARNING,
                   S::SUCCESS, S::INFO})
      pairs.push_back({text, back});
  for (Pair p : {Pair{S::FOREGROUND, S::PANEL}, Pair{S::PRIMARY, S::PANEL}, Pair{S::FOREGROUND, S::BOOST},
                 Pair{S::TEXT_MUTED, S::BOOST}, Pair{S::BACKGROUND, S::ACCENT}, Pair{S::BACKGROUND, S::WARNING},
                 Pair{S::BACKGROUND, S::SUCCESS}})
    pairs.push_back(p);
  // The default theme's colours are fixed; its muted grey on the boost
  // colour is the one pair below the mark (3.7:1).
  auto excused = [](const tui::Theme& t, Pair p) {
    return t.name == "quorvane-dark" && p.text == S::TEXT_MUTED && p.bg == S::BOOST;
  };
  for (const auto& t : builtin_themes(tui::ColorDepth::TRUECOLOR)) {
    for (Pair p : pairs) {
      double r = contrast(t.get(p.text), t.get(p.bg));
      if (excused(t, p)) {
        EXPECT_LT(r, 4.5) << t.name << ": reaches the mark now, drop the excuse";
        continue;
      }
      EXPECT_GE(r, 4.5) << t.name << " slot " << static_cast<int>(p.text) << " on " << static_cast<int>(p.bg) << ": "
                        << t.get(p.text).hex() << " on " << t.get(p.bg).hex() << " is " << r << ":1";
    }
  }
}

// Code on a light theme is drawn on the theme's panel, its plain text in the
// theme's text colour and its tokens in the highlighter's light colours.
// Every token colour is text, comments included (they are told apart by
// their grey and italics, not by being faint): each reaches 4.5:1 on every
// light theme's panel. The colours are the ones the highlighter gives for
// real code in the common languages.
TEST(BuiltinThemes, CodeColoursReachAAOnTheLightThemesPanel) {
  const struct {
    const char* language;
    const char* code;
  } SAMPLES[] = {
      {"python", "import os\n@cache\ndef f(x: int) -> str:\n    \"\"\"Doc.\"\"\"\n    return f'{x!r}' + r'\\d' # TODO note\n"},
      {"cpp", "#include <vector>\ntemplate <class T> struct S { int n = 0x1F; }; // c\nauto s = \"a\\n\"; /* b */\n"},
      {"js", "const re = /a+b/g; let s = `t ${x}`; class A extends B {} // c\nfunction f() { return null; }\n"},
      {"ts", "interface I { n: number }\nexport type T = I | undefined; // c\n"},
      {"rust", "#[derive(Debug)]\npub fn f<'a>(x: &'a str) -> Option<u8> { Some(1u8) } // c\nmacro_rules! m { () => {} }\n"},
      {"go", "package main\nimport \"fmt\"\nfunc main() { fmt.Println(3.5, true, nil) } // c\n"},
      {"bash", "#!/bin/sh\nexport A=\"$HOME/x\"; if [ -f \"$1\" ]; then echo ${A:-b} $(ls); fi # c\n"},
      {"json", "{\"a\": [1, 2.5, true, null, \"s\"]}\n"},
      {"yaml", "key: value # c\nlist:\n  - 1\n  - \"two\"\nanchor: &a !!str x\n"},
      {"html", "<!DOCTYPE html>\n<a href=\"x\" class='y'>&amp; t</a><!-- c -->\n"},
      {"css", "a:hover { color: #fff; margin: 0 1px !important; } /* c */\n"},
      {"sql", "SELECT a, COUNT(*) FROM t WHERE b = 'x' AND c > 1; -- c\n"},
      {"diff", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-old\n+new\n"},
      {"markdown", "# Title\n*em* **strong** `code` [l](u)\n> quote\n"},
      {"java", "@Override public static void main(String[] a) { char c = 'x'; } // c\n"},
      {"toml", "[table]\nkey = \"v\" # c\nn = 1979-05-27\n"},
  };
  std::set<uint32_t> colours;
  size_t highlighted = 0;
  for (const auto& s : SAMPLES) {
    auto lines = text::highlight(s.code, s.language, text::CodeColors::LIGHT);
    for (const auto& l : lines)
      for (const auto& r : l.runs) {
        ++highlighted;
        if (r.color != text::NO_COLOR) colours.insert(r.color);
      }
  }
  ASSERT_TRUE(text::highlighter_loaded());
  // Enough distinct colours that the samples reached keywords, strings,
  // numbers, comments, types and the rest.
  EXPECT_GE(colours.size(), 6u);
  ASSERT_GT(highlighted, 0u);
  int light_themes = 0;
  for (const auto& t : builtin_themes(tui::ColorDepth::TRUECOLOR)) {
    if (t.dark) continue;
    ++light_themes;
    Color panel = t.get(ThemeSlot::PANEL);
    for (uint32_t c : colours) {
      Color fg = Color::rgb((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
      EXPECT_GE(contrast(fg, panel), 4.5) << t.name << ": code colour " << fg.hex() << " on " << panel.hex();
    }
    // Plain code and the line numbers are the theme's text and muted text.
    EXPECT_GE(contrast(t.get(ThemeSlot::FOREGROUND), panel), 4.5) << t.name;
    EXPECT_GE(contrast(t.get(ThemeSlot::TEXT_MUTED), panel), 4.5) << t.name;
  }
  EXPECT_GE(light_themes, 3);
}

// The default theme holds the palette's own colours in the slots the
// transcript, status bar and logo name, so it draws byte for byte what the
// palette did.
TEST(BuiltinThemes, TheDefaultThemesSlotsAreThePalettes) {
  for (auto depth : {tui::ColorDepth::TRUECOLOR, tui::ColorDepth::COLOR_16}) {
    const Palette& p = palette_for_depth(depth);
    const tui::Theme t = builtin_themes(depth)[0];
    for (const char* key : {"bg", "bg_panel", "bg_element", "bg_boost", "border", "border_active", "text",
                            "text_muted", "primary", "secondary", "accent", "error", "warning", "success", "info"})
      EXPECT_EQ(t.resolve(theme_color(key)), p.color(key)) << key;
  }
}

TEST(BuiltinThemes, RegisterWithTheApplicationAndCanBeChosen) {
  tui::App app;
  register_builtin_themes(app, tui::ColorDepth::TRUECOLOR);
  auto names = app.theme_names();
  for (const char* n : {"quorvane-dark", "nord", "solarized-light"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_TRUE(app.set_theme("dracula"));
  EXPECT_EQ(app.theme().name, "dracula");
}

}  // namespace
}  // namespace zelkor::ui
