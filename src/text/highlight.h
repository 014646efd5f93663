#pragma once
// Syntax highlighting of source code, by language name or common alias, in
// the "Monokai" colours on a dark screen and in light colours on a light one. The highlighting engine (and its hundreds of language
// definitions) is a module loaded on first use, so a run that never shows
// code never pays for it; when the module cannot be loaded, code is plain.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::text {

/// A colour as 0xRRGGBB; NO_COLOR means the theme's normal text colour.
inline constexpr uint32_t NO_COLOR = 0xFFFFFFFFu;

/// A styled byte range of one line.
struct HighlightRun {
  uint32_t start = 0;   ///< byte offset in the line
  uint32_t length = 0;  ///< bytes
  uint32_t color = NO_COLOR;
  bool bold = false;
  bool italic = false;
};

/// One line of code (without its line feed) and its styled ranges, in order
/// and not overlapping. Bytes outside every run are in the normal colour.
struct HighlightedLine {
  std::string text;
  std::vector<HighlightRun> runs;
};

/// Which colours code is highlighted in: for a dark background (the
/// "Monokai" colours) or for a light one.
enum class CodeColors : uint8_t { DARK, LIGHT };

/// The darkest background code in the LIGHT colours may be drawn on (a little
/// darker than the panel of every built-in light theme). Every token colour of
/// the LIGHT set reads at 4.5:1 or more against it, and so against any
/// lighter background.
inline constexpr uint32_t LIGHT_BACKGROUND_FLOOR = 0xE2D4AE;

/// The editor colours of the code theme.
struct CodeTheme {
  uint32_t background = 0x272822;
  uint32_t foreground = 0xF8F8F2;
  uint32_t line_number = 0x90908A;
};

/// The highlighter's name for a language given by name or alias ("py",
/// "c++", "ts", "sh"... give "Python", "C++", "TypeScript", "Bash"); empty
/// when no definition matches.
std::string resolve_language(std::string_view language);

/// `code` split at line feeds (a carriage return before one is dropped) and
/// highlighted as `language`. An unknown or empty language gives the lines
/// without runs. A final line feed does not start an empty last line.
std::vector<HighlightedLine> highlight(std::string_view code, std::string_view language,
                                       CodeColors colors = CodeColors::DARK);

/// The theme's editor colours (the built-in Monokai values for DARK, and the
/// built-in light values for LIGHT, until the engine is loaded, and if it
/// cannot provide them).
CodeTheme code_theme(CodeColors colors = CodeColors::DARK);

/// The built-in editor colours of each set: "Monokai" and GitHub's light
/// editor colours.
inline CodeTheme default_code_theme(CodeColors colors) {
  if (colors == CodeColors::DARK) return CodeTheme{};
  return CodeTheme{.background = 0xFFFFFF, .foreground = 0x1F2328, .line_number = 0x59636E};
}

/// The engine behind the highlighting ("" when no module could be loaded).
std::string highlighter_engine();

/// Whether the engine has been loaded in this process.
bool highlighter_loaded();

/// Loads the engine now instead of on first use.
void preload_highlighter();

}  // namespace zelkor::text
