/*
 * Turns colour text into RGB values, mixes colours, reduces them to 256 or 16 terminal colours and
 * builds themes. Theme construction parses the base colours first, then blends foreground into
 * background for the derived slots. A theme colour has to be resolved to RGB before it is blended
 * or down-sampled, because those steps work on the stored channels. Unreadable colour text yields
 * the default colour instead of an error.
 */
#include "tui/style.h"
#include "core/rounding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelkor::tui {
namespace {

// The standard sixteen colours as xterm shows them; down-sampling to 16
// colours picks the nearest of these.
constexpr std::array<std::array<uint8_t, 3>, 16> ANSI16 = {{
    {0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0}, {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
    {127, 127, 127}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0}, {92, 92, 255}, {255, 0, 255}, {0, 255, 255},
    {255, 255, 255},
}};

// Parallel to ANSI16: parse() uses a name's position here as the index of its RGB value there, so
// both tables must keep the same order.
constexpr std::array<std::string_view, 16> ANSI_NAMES = {
    "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
    "bright_black", "bright_red", "bright_green", "bright_yellow", "bright_blue", "bright_magenta", "bright_cyan",
    "bright_white"};

// The channel levels of the xterm colour cube; the steps are uneven, so an index cannot be found
// by plain division.
constexpr uint8_t CUBE[6] = {0, 95, 135, 175, 215, 255};

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int dist2(int r1, int g1, int b1, int r2, int g2, int b2) {
  // Weighted so that greens and reds dominate, as the eye does.
  int dr = r1 - r2, dg = g1 - g2, db = b1 - b2;
  return 2 * dr * dr + 4 * dg * dg + 3 * db * db;
}

// Ties keep the lower level: 115 is 20 away from both 95 and 135 and gives index 1.
int cube_index(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i)
    if (std::abs(CUBE[i] - v) < std::abs(CUBE[best] - v)) best = i;
  return best;
}

}  // namespace

// Names match exactly, including case, while hex digits may be of either case. One bad digit
// rejects the whole text.
Color Color::parse(std::string_view t) {
  if (!t.empty() && t[0] == '#') {
    if (t.size() == 7) {
      int v[6];
      for (int i = 0; i < 6; ++i)
        if ((v[i] = hexval(t[1 + i])) < 0) return {};
      return rgb(v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]);
    }
    if (t.size() == 4) {
      int v[3];
      for (int i = 0; i < 3; ++i)
        if ((v[i] = hexval(t[1 + i])) < 0) return {};
      // Multiplying by 17 doubles the digit, so "#fab" equals "#ffaabb" (a is 10, and 10 * 17 =
      // 170 = 0xaa).
      return rgb(v[0] * 17, v[1] * 17, v[2] * 17);
    }
    return {};
  }
  for (size_t i = 0; i < ANSI_NAMES.size(); ++i)
    if (ANSI_NAMES[i] == t) return rgb(ANSI16[i][0], ANSI16[i][1], ANSI16[i][2]);
  return {};
}

std::string Color::hex() const {
  if (kind != RGB) return {};
  // Seven characters and the terminating zero.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

// An `over` that is not RGB leaves `base` untouched, whereas a `base` that is not RGB counts as
// black. Mixed results are opaque, since rgb() leaves alpha at 255.
Color blend(Color base, Color over, double w) {
  if (over.kind != Color::RGB) return base;
  if (base.kind != Color::RGB) base = Color::rgb(0, 0, 0);
  if (w <= 0) return base;
  if (w >= 1) return Color::rgb(over.r, over.g, over.b);
  auto mix = [w](uint8_t a, uint8_t b) { return static_cast<uint8_t>(rounding::nearest(a + (b - a) * w)); };
  return Color::rgb(mix(base.r, over.r), mix(base.g, over.g), mix(base.b, over.b));
}

// Compares the nearest cube colour with the nearest grey and takes the closer; the cube wins ties.
// For #121212 the cube offers black at distance 2916, while grey step 1 is exactly 18, so the
// result is 233.
int to_ansi256(Color c) {
  int ri = cube_index(c.r), gi = cube_index(c.g), bi = cube_index(c.b);
  int cube = 16 + 36 * ri + 6 * gi + bi;
  int cd = dist2(c.r, c.g, c.b, CUBE[ri], CUBE[gi], CUBE[bi]);
  int avg = (c.r + c.g + c.b) / 3;
  int gi2 = avg < 8 ? 0 : (avg > 238 ? 23 : (avg - 8 + 5) / 10);
  if (gi2 > 23) gi2 = 23;
  int gv = 8 + 10 * gi2;
  int gd = dist2(c.r, c.g, c.b, gv, gv, gv);
  return gd < cd ? 232 + gi2 : cube;
}

int to_ansi16(Color c) {
  // Sixteen colours are too few for nearest-distance matching: muted tones
  // would all turn grey. Keep the hue instead, and use the greys only for
  // colours with little saturation.
  int mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
  double v = mx / 255.0;
  // A very dark tone is black whatever its hue: a background tinted with 15 %
  // of a bright colour must not become that colour at full strength, under
  // text of the same hue.
  if (v < 0.25) return 0;
  double s = mx == 0 ? 0 : (mx - mn) / static_cast<double>(mx);
  // Passing this test also guarantees a spread of at least 24, so the divisions by d below cannot
  // be by zero.
  if (s < 0.25 || mx - mn < 24) {
    if (v < 0.25) return 0;
    if (v < 0.6) return 8;
    if (v < 0.85) return 7;
    return 15;
  }
  double h;
  double d = mx - mn;
  if (mx == c.r)
    h = 60.0 * rounding::wrap_once((c.g - c.b) / d + 6.0, 6.0);
  else if (mx == c.g)
    h = 60.0 * ((c.b - c.r) / d + 2.0);
  else
    h = 60.0 * ((c.r - c.g) / d + 4.0);
  // Hue sectors: red, yellow, green, cyan, blue, magenta.
  static constexpr int BY_SECTOR[6] = {1, 3, 2, 6, 4, 5};
  // Adding 30 centres each sector on its hue. #0178d4 has a hue of about 206, so 236 / 60 gives
  // sector 3, cyan; its v of 0.83 then selects the bright variant, 14.
  int sector = static_cast<int>(rounding::wrap_once(h + 30.0, 360.0) / 60.0);
  int base = BY_SECTOR[std::clamp(sector, 0, 5)];
  return v > 0.8 ? base + 8 : base;
}

Theme Theme::make(std::string name, std::string_view primary, std::string_view secondary, std::string_view accent,
                  std::string_view error, std::string_view warning, std::string_view success,
                  std::string_view foreground, std::string_view background, std::string_view surface,
                  std::string_view panel, std::string_view boost, bool dark) {
  Theme t;
  t.name = std::move(name);
  t.dark = dark;
  auto set = [&](ThemeSlot s, std::string_view hex) { t.colors[static_cast<size_t>(s)] = Color::parse(hex); };
  set(ThemeSlot::PRIMARY, primary);
  set(ThemeSlot::SECONDARY, secondary);
  set(ThemeSlot::ACCENT, accent);
  set(ThemeSlot::ERROR, error);
  set(ThemeSlot::WARNING, warning);
  set(ThemeSlot::SUCCESS, success);
  set(ThemeSlot::FOREGROUND, foreground);
  set(ThemeSlot::BACKGROUND, background);
  set(ThemeSlot::SURFACE, surface);
  set(ThemeSlot::PANEL, panel);
  set(ThemeSlot::BOOST, boost);
  // Read only after the base slots are set. With #121212 and #e0e0e0, TEXT_MUTED becomes 18 + 206
  // * 0.55, rounded to 131, or #838383.
  Color fgc = t.get(ThemeSlot::FOREGROUND), bgc = t.get(ThemeSlot::BACKGROUND);
  t.colors[static_cast<size_t>(ThemeSlot::BORDER)] = blend(bgc, fgc, 0.25);
  t.colors[static_cast<size_t>(ThemeSlot::TEXT_MUTED)] = blend(bgc, fgc, 0.55);
  t.colors[static_cast<size_t>(ThemeSlot::BORDER_ACTIVE)] = blend(bgc, fgc, 0.35);
  t.colors[static_cast<size_t>(ThemeSlot::INFO)] = t.get(ThemeSlot::SECONDARY);
  return t;
}

Color Theme::resolve(Color c) const {
  if (c.kind != Color::THEME) return c;
  Color r = get(c.slot);
  // The opacity belongs to the reference, not to the palette entry, so it replaces the slot's own
  // alpha.
  r.alpha = c.alpha;
  return r;
}

const Theme& default_theme() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const Theme t = Theme::make("default", "#0178d4", "#004578", "#ffa62b", "#ba3c5b", "#ffa62b", "#4eBF71",
                                     "#e0e0e0", "#121212", "#1e1e1e", "#242424", "#2c2c2c");
  return t;
}

}  // namespace zelkor::tui
