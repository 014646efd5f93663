#pragma once
// What the terminal can show: its colour depth, decided once per process, and
// from it the characters widgets may draw. Widgets never test the terminal
// themselves; they ask for the cached answers here.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.h"

namespace zelkor::ui {

using tui::ColorDepth;

/// The characters a widget may draw, by the terminal's abilities.
struct CharCapability {
  std::string box_horizontal, box_vertical, box_down_right, box_down_left, box_up_right, box_up_left;
  std::string box_double_h, box_double_v;
  std::string bullet, checkmark, cross;
  std::string arrow_right, arrow_left, arrow_double_h, diamond;
  std::vector<std::string> spinner_frames;
  std::string ellipsis, middle_dot;
  std::string folder_icon, file_icon, cog_icon;
};

/// The three sets: for true colour, for 256 colours, for everything else.
extern const CharCapability FULL_CHARS;
extern const CharCapability BASIC_UNICODE_CHARS;
extern const CharCapability ASCII_CHARS;

/// The environment variable through which the web server selects the
/// toolkit's web driver for the application process it starts; its value ends
/// in "web_driver:WebDriver".
inline constexpr std::string_view WEB_DRIVER_ENV = "ZELKOR_TUI_DRIVER";

/// Reads an environment variable; absent reads as empty.
using EnvReader = std::function<std::string(std::string_view)>;
EnvReader process_env();

/// True when `env` says the process serves the application to a browser.
bool is_web_driver(const EnvReader& env);

/// The colour depth by the detection rules, from the given environment, with
/// whether standard output is a terminal and whether the system is Windows.
ColorDepth detect_color_depth(const EnvReader& env, bool stdout_is_tty, bool windows);
/// The same for this process, detected afresh.
ColorDepth detect_color_depth();

/// The character set for a depth: full for TRUECOLOR, basic Unicode for
/// COLOR_256, ASCII for every other depth.
const CharCapability& chars_for_depth(ColorDepth depth);
const CharCapability& detect_chars();

struct TerminalInfo {
  ColorDepth color_depth = ColorDepth::MONO;
  int color_depth_value = -1;
  const CharCapability* chars = &ASCII_CHARS;
  std::string term;          ///< TERM, lower case
  std::string term_program;  ///< TERM_PROGRAM, lower case
  bool is_tty = false;       ///< standard output is a terminal
  bool is_windows = false;
  bool supports_unicode = false;    ///< depth value 2 or more
  bool supports_truecolor = false;  ///< depth is TRUECOLOR
};

TerminalInfo detect_terminal_info(const EnvReader& env, bool stdout_is_tty, bool windows);
TerminalInfo detect_terminal_info();

/// Detected on first use and kept for the life of the process.
const TerminalInfo& terminal_info();
const CharCapability& get_chars();
ColorDepth get_color_depth();
bool supports_truecolor();
bool supports_unicode();

}  // namespace zelkor::ui
