/*
 * Works out from environment variables, the terminfo database and whether standard output is a
 * terminal which colours and characters can be drawn. The colour depth comes first, then the
 * locale and that depth decide between Unicode and ASCII, and both pick one of four constant
 * character sets. The detection functions take the environment reader and the terminal flags as
 * arguments, so they can run on made-up input. The overloads without arguments supply the real
 * process values, and terminal_info() keeps one such result for the short accessors at the end.
 */
#include "ui/terminal_compat.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "text/lines.h"

namespace zelkor::ui {

namespace {
std::vector<std::string> braille_frames() {
  return {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c", "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
}
// Eight frames against ten in the braille set, so an animation must wrap at the vector's size and
// not at a fixed count.
std::vector<std::string> ascii_frames() { return {"|", "/", "-", "\\", "|", "/", "-", "\\"}; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

#ifdef _WIN32
constexpr bool IS_WINDOWS = true;
#else
constexpr bool IS_WINDOWS = false;
#endif
}  // namespace

// The values are positional, in the order of CharCapability's fields: a field added in the middle
// must be added at the same place in all four sets. This set and the basic one differ only in the
// spinner and the folder and file icons.
const CharCapability FULL_CHARS{
    "\u2500", "\u2502", "\u250c", "\u2510", "\u2514", "\u2518", "\u2550", "\u2551",
    "\u2022", "\u2713", "\u2717", "\u2192", "\u2190", "\u21c4", "\u25c8",
    braille_frames(), "\u2026", "\u00b7", "\U0001F4C1", "\U0001F4C4", "\u2699", "\u2731",
};

const CharCapability BASIC_UNICODE_CHARS{
    "\u2500", "\u2502", "\u250c", "\u2510", "\u2514", "\u2518", "\u2550", "\u2551",
    "\u2022", "\u2713", "\u2717", "\u2192", "\u2190", "\u21c4", "\u25c8",
    ascii_frames(), "\u2026", "\u00b7", "[D]", "[F]", "\u2699", "\u2731",
};

// The page served by `zelkor web` ships its own monospace font, which has
// no emoji: its folder and file marks are shapes the font draws.
const CharCapability WEB_CHARS{
    "\u2500", "\u2502", "\u250c", "\u2510", "\u2514", "\u2518", "\u2550", "\u2551",
    "\u2022", "\u2713", "\u2717", "\u2192", "\u2190", "\u21c4", "\u25c8",
    braille_frames(), "\u2026", "\u00b7", "\u25b8", "\u25ab", "\u2699", "\u2731",
};

// Some entries are wider than one column ("||", "->", "..."), so a layout must measure them and
// not assume a single cell.
const CharCapability ASCII_CHARS{
    "-", "|", "+", "+", "+", "+", "=", "||",
    "*", "x", "[ ]", "->", "<-", "<->", "<>",
    ascii_frames(), "...", ".", "[D]", "[F]", "*", "*",
};

EnvReader process_env() {
  return [](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

// Only the end of the value is compared, so any module path before the suffix is accepted; a value
// shorter than the suffix is rejected before the subtraction could wrap around.
bool is_web_driver(const EnvReader& env) {
  std::string v = env(WEB_DRIVER_ENV);
  constexpr std::string_view suffix = "web_driver:WebDriver";
  return v.size() >= suffix.size() && v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Tries each folder in order, and the first file that opens decides: if its content is too short
// or has an unknown magic, the search ends with nullopt and does not go on to later folders.
std::optional<int> system_terminfo_colors(std::string_view term) {
  // A name that could leave the database folder names no entry.
  if (term.empty() || term.find('/') != std::string_view::npos || term.find("..") != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> dirs;
  if (const char* t = std::getenv("TERMINFO"); t && *t) dirs.emplace_back(t);
  if (const char* h = std::getenv("HOME"); h && *h) dirs.push_back(std::string(h) + "/.terminfo");
  if (const char* list = std::getenv("TERMINFO_DIRS"); list && *list) {
    std::string_view rest(list);
    // Splits at colons and skips empty parts: "/a::/b" adds /a and /b.
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view d = rest.substr(0, colon);
      if (!d.empty()) dirs.emplace_back(d);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* d : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) dirs.emplace_back(d);
  static const char HEX[] = "0123456789abcdef";
  const auto first = static_cast<unsigned char>(term[0]);
  // Entries are filed under the name's first letter or under its two hex digits, so "xterm" is
  // looked for as x/xterm and then as 78/xterm.
  const std::string hex{HEX[first >> 4], HEX[first & 15]};
  for (const auto& dir : dirs) {
    for (const std::string& sub : {std::string(1, term[0]), hex}) {
      std::ifstream in(dir + "/" + sub + "/" + std::string(term), std::ios::binary);
      if (!in) continue;
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto u16 = [&](size_t at) -> int {
        return static_cast<unsigned char>(data[at]) | (static_cast<unsigned char>(data[at + 1]) << 8);
      };
      if (data.size() < 12) return std::nullopt;
      // The compiled form: a header of six little-endian shorts (the magic
      // tells 16-bit from 32-bit numbers), the names, the booleans, a pad to
      // an even offset, then the numbers; max_colors is number 13.
      const int magic = u16(0);
      const size_t width = magic == 0432 ? 2 : magic == 01036 ? 4 : 0;
      if (!width) return std::nullopt;
      const size_t names = static_cast<size_t>(u16(2)), bools = static_cast<size_t>(u16(4));
      const size_t nums = static_cast<size_t>(u16(6));
      // With 20 bytes of names and 37 booleans this gives 69, padded to 70; number 13 then starts
      // at 96 for 16-bit numbers, or at 122 for 32-bit ones.
      size_t at = 12 + names + bools;
      if (at % 2) ++at;
      constexpr size_t MAX_COLORS = 13;
      // The number table may stop before max_colors; the entry exists but has no colour count,
      // which is -1 and not nullopt.
      if (nums <= MAX_COLORS) return -1;
      at += MAX_COLORS * width;
      if (at + width > data.size()) return std::nullopt;
      long v = 0;
      for (size_t k = 0; k < width; ++k) v |= static_cast<long>(static_cast<unsigned char>(data[at + k])) << (8 * k);
      // The bytes were joined as unsigned, so the sign is restored here: 0xFFFF becomes -1, the
      // mark of an absent number.
      if (width == 2 && v >= 0x8000) v -= 0x10000;
      if (width == 4 && v >= 0x80000000L) v -= 0x100000000L;
      return v < 0 ? -1 : static_cast<int>(v);
    }
  }
  return std::nullopt;
}

// An entry that is not found leaves the terminal counted as capable; only a known count below 8
// makes it plain. An entry without colours gives -1 and so is plain, while one with exactly 8 is
// not.
bool plain_ascii_terminal(const EnvReader& env, const TerminfoColors& terminfo_colors) {
  std::string term = env("TERM");
  if (text::ascii_lower(term) == "dumb") return true;
  if (term.empty()) return false;
  auto colors = terminfo_colors ? terminfo_colors(term) : system_terminfo_colors(term);
  return colors && *colors < 8;
}

// The first variable that is not empty settles it, even against the later ones: LC_ALL=C with
// LANG=en_US.UTF-8 gives false.
bool utf8_locale(const EnvReader& env) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::string v = text::ascii_lower(env(name));
    if (v.empty()) continue;
    return contains(v, "utf-8") || contains(v, "utf8");
  }
  return true;
}

// The first matching rule wins, so the order matters. The web driver comes before the terminal
// check, as its answer does not depend on standard output. COLORTERM comes before the terminfo
// lookup and so overrides it, and "256color" must be tested before "color", which it contains.
ColorDepth detect_color_depth(const EnvReader& env, bool tty, bool windows, const TerminfoColors& terminfo_colors) {
  if (is_web_driver(env)) return ColorDepth::TRUECOLOR;
  if (!tty) return ColorDepth::MONO;
  if (windows) {
    if (!env("WT_SESSION").empty() || env("ConEmuANSI") == "ON" || !env("ANSICON").empty())
      return ColorDepth::TRUECOLOR;
    return ColorDepth::COLOR_16;
  }
  std::string colorterm = text::ascii_lower(env("COLORTERM"));
  std::string term = text::ascii_lower(env("TERM"));
  std::string program = text::ascii_lower(env("TERM_PROGRAM"));
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorDepth::TRUECOLOR;
  if (!windows && plain_ascii_terminal(env, terminfo_colors)) return ColorDepth::MONO;
  if (contains(term, "256color")) return ColorDepth::COLOR_256;
  if (contains(term, "color")) return ColorDepth::COLOR_16;
  if (term == "xterm") return ColorDepth::COLOR_16;
  if (term == "dumb") return ColorDepth::MONO;
  static constexpr std::string_view TRUECOLOR_PROGRAMS[] = {
      "kitty", "wezterm", "alacritty", "iterm", "vscode", "hyper", "tabby", "rio", "ghostty",
      "gnome-terminal", "konsole", "xfce4-terminal"};
  for (auto p : TRUECOLOR_PROGRAMS)
    if (contains(program, p)) return ColorDepth::TRUECOLOR;
  if (term.rfind("linux", 0) == 0) return ColorDepth::COLOR_16;
  if (contains(term, "screen") || contains(term, "tmux"))
    return env("TMUX_VERSION").empty() ? ColorDepth::COLOR_256 : ColorDepth::TRUECOLOR;
  return ColorDepth::COLOR_256;
}

ColorDepth detect_color_depth() { return detect_color_depth(process_env(), isatty(STDOUT_FILENO) == 1, IS_WINDOWS); }

// Unlike chars_for, this goes by depth alone, so COLOR_16 gets ASCII here even on a terminal that
// can show Unicode.
const CharCapability& chars_for_depth(ColorDepth d) {
  if (d == ColorDepth::TRUECOLOR) return FULL_CHARS;
  if (d == ColorDepth::COLOR_256) return BASIC_UNICODE_CHARS;
  return ASCII_CHARS;
}

const CharCapability& chars_for(ColorDepth d, bool unicode) {
  if (!unicode) return ASCII_CHARS;
  return d == ColorDepth::TRUECOLOR ? FULL_CHARS : BASIC_UNICODE_CHARS;
}

// Runs the whole detection again on each call. The reference outlives the temporary TerminalInfo
// because chars points to one of the constant sets.
const CharCapability& detect_chars() { return *detect_terminal_info().chars; }

TerminalInfo detect_terminal_info(const EnvReader& env, bool tty, bool windows, const TerminfoColors& terminfo_colors) {
  TerminalInfo info;
  info.color_depth = detect_color_depth(env, tty, windows, terminfo_colors);
  // NO_COLOR (set and not empty) asks the display for no colour at all.
  const bool no_color = !env("NO_COLOR").empty() && !is_web_driver(env);
  // Kept from before NO_COLOR lowers the depth, since the Unicode test below needs the real one. A
  // true-colour UTF-8 terminal with NO_COLOR thus ends up with depth MONO and BASIC_UNICODE_CHARS.
  const ColorDepth shown_depth = info.color_depth;
  if (no_color) info.color_depth = ColorDepth::MONO;
  info.color_depth_value = static_cast<int>(info.color_depth);
  // The characters follow what the terminal can show, not its colours: a
  // 16-colour or colourless (NO_COLOR) terminal still draws Unicode, while a
  // terminal without colours in terminfo (vt100) or a locale that is not
  // UTF-8 gets ASCII. Output that is not a terminal keeps ASCII.
  bool unicode = is_web_driver(env) || (tty && utf8_locale(env) && shown_depth != ColorDepth::MONO);
  info.chars = &chars_for(info.color_depth, unicode);
  if (is_web_driver(env) && info.chars == &FULL_CHARS) info.chars = &WEB_CHARS;
  info.term = text::ascii_lower(env("TERM"));
  info.term_program = text::ascii_lower(env("TERM_PROGRAM"));
  info.is_tty = tty;
  info.is_windows = windows;
  // Sets are told apart by address, so chars must point to the shared constants and never to a
  // copy.
  info.supports_unicode = info.chars != &ASCII_CHARS;
  info.supports_truecolor = info.color_depth == ColorDepth::TRUECOLOR;
  return info;
}

TerminalInfo detect_terminal_info() {
  return detect_terminal_info(process_env(), isatty(STDOUT_FILENO) == 1, IS_WINDOWS);
}

// The static is filled on the first call; later changes to the environment or to standard output
// have no effect on it or on the accessors below.
const TerminalInfo& terminal_info() {
  static const TerminalInfo info = detect_terminal_info();
  return info;
}

const CharCapability& get_chars() { return *terminal_info().chars; }
ColorDepth get_color_depth() { return terminal_info().color_depth; }
bool supports_truecolor() { return terminal_info().supports_truecolor; }
bool supports_unicode() { return terminal_info().supports_unicode; }

}  // namespace zelkor::ui
