#pragma once
// What the terminal can show: its colour depth, decided once per process, and
// from it the characters widgets may draw. Widgets never test the terminal
// themselves; they ask for the cached answers here.
#include <functional>
#include <optional>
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
  std::string search_icon;  ///< before a glob or grep call
};

/// The three sets: for true colour, for 256 colours, for everything else.
extern const CharCapability FULL_CHARS;
extern const CharCapability BASIC_UNICODE_CHARS;
extern const CharCapability ASCII_CHARS;
/// The set of the page that `zelkor web` serves: FULL_CHARS with folder and
/// file marks that the page's font draws (it has no emoji).
extern const CharCapability WEB_CHARS;

/// The environment variable through which the web server selects the
/// toolkit's web driver for the application process it starts; its value ends
/// in "web_driver:WebDriver".
inline constexpr std::string_view WEB_DRIVER_ENV = "ZELKOR_TUI_DRIVER";

/// Reads an environment variable; absent reads as empty.
using EnvReader = std::function<std::string(std::string_view)>;
EnvReader process_env();
/// A terminfo entry's colour count (-1: the entry has none; nullopt: no such
/// entry).
using TerminfoColors = std::function<std::optional<int>(std::string_view term)>;

/// True when `env` says the process serves the application to a browser.
bool is_web_driver(const EnvReader& env);

/// The colour depth by the detection rules, from the given environment, with
/// whether standard output is a terminal and whether the system is Windows.
/// A terminal without colours in terminfo (see plain_ascii_terminal) is
/// MONO too, unless COLORTERM says otherwise.
ColorDepth detect_color_depth(const EnvReader& env, bool stdout_is_tty, bool windows,
                              const TerminfoColors& terminfo_colors = {});
/// The same for this process, detected afresh.
ColorDepth detect_color_depth();

/// The character set for a depth: full for TRUECOLOR, basic Unicode for
/// COLOR_256, ASCII for every other depth.
const CharCapability& chars_for_depth(ColorDepth depth);
/// The character set for a terminal that can show Unicode (`unicode`): full
/// for TRUECOLOR, basic Unicode for any other depth; ASCII otherwise.
const CharCapability& chars_for(ColorDepth depth, bool unicode);

/// Whether the locale's character type is UTF-8: the first of LC_ALL,
/// LC_CTYPE and LANG that is set decides; none set counts as UTF-8, as
/// every terminal of today speaks it.
bool utf8_locale(const EnvReader& env);
/// Whether TERM names a terminal that shows neither colour nor more than
/// ASCII: "dumb", or a terminfo entry without colours (vt100, vt220...).
bool plain_ascii_terminal(const EnvReader& env, const TerminfoColors& terminfo_colors);
/// The colour count of a terminfo entry as the system's terminfo database
/// (TERMINFO, ~/.terminfo, TERMINFO_DIRS, /etc, /lib and /usr/share) holds it.
std::optional<int> system_terminfo_colors(std::string_view term);
const CharCapability& detect_chars();

struct TerminalInfo {
  ColorDepth color_depth = ColorDepth::MONO;
  int color_depth_value = -1;
  const CharCapability* chars = &ASCII_CHARS;
  std::string term;          ///< TERM, lower case
  std::string term_program;  ///< TERM_PROGRAM, lower case
  bool is_tty = false;       ///< standard output is a terminal
  bool is_windows = false;
  bool supports_unicode = false;    ///< the character set is not ASCII
  bool supports_truecolor = false;  ///< depth is TRUECOLOR
};

/// `terminfo_colors` as for plain_ascii_terminal (none: the system's). With
/// NO_COLOR set (and not empty) the depth is MONO while the characters stay
/// what the terminal can show.
TerminalInfo detect_terminal_info(const EnvReader& env, bool stdout_is_tty, bool windows,
                                  const TerminfoColors& terminfo_colors = {});
TerminalInfo detect_terminal_info();

/// Detected on first use and kept for the life of the process.
const TerminalInfo& terminal_info();
const CharCapability& get_chars();
ColorDepth get_color_depth();
bool supports_truecolor();
bool supports_unicode();

}  // namespace zelkor::ui
