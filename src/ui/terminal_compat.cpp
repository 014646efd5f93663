/*
 * Works out how many colours the terminal can show and derives the character set from that depth.
 * The rules sit in detect_color_depth, which takes the environment, the terminal check and the
 * platform as arguments; the overloads without arguments fill these in from the running process.
 * terminal_info runs the detection on its first call and keeps the result, and the getters at the
 * end read from it. The detect functions work everything out again on each call.
 */
#include "ui/terminal_compat.h"

#include <unistd.h>

#include <cstdlib>

#include "text/lines.h"

namespace zelkor::ui {

namespace {
std::vector<std::string> braille_frames() {
  return {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c", "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
}
std::vector<std::string> ascii_frames() { return {"|", "/", "-", "\\", "|", "/", "-", "\\"}; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

#ifdef _WIN32
constexpr bool IS_WINDOWS = true;
#else
constexpr bool IS_WINDOWS = false;
#endif
}  // namespace

// Values are matched to the fields of CharCapability by position, so a field added or moved there
// has to be added or moved in all three sets.
const CharCapability FULL_CHARS{
    "\u2500", "\u2502", "\u250c", "\u2510", "\u2514", "\u2518", "\u2550", "\u2551",
    "\u2022", "\u2713", "\u2717", "\u2192", "\u2190", "\u21c4", "\u25c8",
    braille_frames(), "\u2026", "\u00b7", "\U0001F4C1", "\U0001F4C4", "\u2699",
};

// Differs from FULL_CHARS in the spinner frames and the folder and file icons, which are ASCII
// here. The spinner has eight frames instead of ten, so a frame index must wrap at the size of the
// set in use.
const CharCapability BASIC_UNICODE_CHARS{
    "\u2500", "\u2502", "\u250c", "\u2510", "\u2514", "\u2518", "\u2550", "\u2551",
    "\u2022", "\u2713", "\u2717", "\u2192", "\u2190", "\u21c4", "\u25c8",
    ascii_frames(), "\u2026", "\u00b7", "[D]", "[F]", "\u2699",
};

const CharCapability ASCII_CHARS{
    "-", "|", "+", "+", "+", "+", "=", "||",
    "*", "x", "[ ]", "->", "<-", "<->", "<>",
    ascii_frames(), "...", ".", "[D]", "[F]", "*",
};

EnvReader process_env() {
  return [](std::string_view name) {
    // The copy supplies the terminating null that getenv needs and a string_view may lack.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

bool is_web_driver(const EnvReader& env) {
  std::string v = env(WEB_DRIVER_ENV);
  constexpr std::string_view suffix = "web_driver:WebDriver";
  // The size test comes first because the subtraction would wrap around for a value shorter than
  // the suffix.
  return v.size() >= suffix.size() && v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0;
}

ColorDepth detect_color_depth(const EnvReader& env, bool tty, bool windows) {
  // Decided before the terminal test, so neither a redirected output nor TERM can lower the depth
  // for a browser.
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
  // Has to precede the plain "color" test: "xterm-256color" contains both words and would
  // otherwise end as COLOR_16.
  if (contains(term, "256color")) return ColorDepth::COLOR_256;
  if (contains(term, "color")) return ColorDepth::COLOR_16;
  if (term == "xterm") return ColorDepth::COLOR_16;
  if (term == "dumb") return ColorDepth::MONO;
  static constexpr std::string_view TRUECOLOR_PROGRAMS[] = {
      "kitty", "wezterm", "alacritty", "iterm", "vscode", "hyper", "tabby", "rio", "ghostty",
      "gnome-terminal", "konsole", "xfce4-terminal"};
  // The names are matched as lower-case parts, so "iTerm.app" is lowered to "iterm.app" and found
  // through "iterm".
  for (auto p : TRUECOLOR_PROGRAMS)
    if (contains(program, p)) return ColorDepth::TRUECOLOR;
  if (term.rfind("linux", 0) == 0) return ColorDepth::COLOR_16;
  if (contains(term, "screen") || contains(term, "tmux"))
    return env("TMUX_VERSION").empty() ? ColorDepth::COLOR_256 : ColorDepth::TRUECOLOR;
  // Also reached with TERM and TERM_PROGRAM both empty, provided COLORTERM names no true colour.
  return ColorDepth::COLOR_256;
}

ColorDepth detect_color_depth() { return detect_color_depth(process_env(), isatty(STDOUT_FILENO) == 1, IS_WINDOWS); }

const CharCapability& chars_for_depth(ColorDepth d) {
  if (d == ColorDepth::TRUECOLOR) return FULL_CHARS;
  if (d == ColorDepth::COLOR_256) return BASIC_UNICODE_CHARS;
  return ASCII_CHARS;
}

const CharCapability& detect_chars() { return chars_for_depth(detect_color_depth()); }

TerminalInfo detect_terminal_info(const EnvReader& env, bool tty, bool windows) {
  TerminalInfo info;
  info.color_depth = detect_color_depth(env, tty, windows);
  info.color_depth_value = static_cast<int>(info.color_depth);
  info.chars = &chars_for_depth(info.color_depth);
  info.term = text::ascii_lower(env("TERM"));
  info.term_program = text::ascii_lower(env("TERM_PROGRAM"));
  info.is_tty = tty;
  info.is_windows = windows;
  // Rests on the numeric values of ColorDepth, while chars_for_depth goes by name; a change to the
  // enum must keep the two in agreement.
  info.supports_unicode = info.color_depth_value >= 2;
  info.supports_truecolor = info.color_depth == ColorDepth::TRUECOLOR;
  return info;
}

TerminalInfo detect_terminal_info() {
  return detect_terminal_info(process_env(), isatty(STDOUT_FILENO) == 1, IS_WINDOWS);
}

const TerminalInfo& terminal_info() {
  static const TerminalInfo info = detect_terminal_info();
  return info;
}

const CharCapability& get_chars() { return *terminal_info().chars; }
ColorDepth get_color_depth() { return terminal_info().color_depth; }
bool supports_truecolor() { return terminal_info().supports_truecolor; }
bool supports_unicode() { return terminal_info().supports_unicode; }

}  // namespace zelkor::ui
