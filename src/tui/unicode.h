#pragma once
// Text measurement for the cell grid: grapheme clusters, display widths and the
// replacement of control characters, so that nothing placed on screen can
// drive the terminal.
#include <cstdint>
#include <string>
#include <string_view>

#include "text/utf8_scan.h"

namespace zelkor::tui {

/// One grapheme cluster found in UTF-8 text.
struct Grapheme {
  size_t bytes = 0;  ///< length in bytes of the cluster in the source text (0 at the end)
  /// Columns it takes on screen: 1 or 2, or 0 for a cluster the terminal
  /// shows as nothing (a zero-width space, a format character, a combining
  /// mark with no base); such clusters are left out of cells.
  int width = 0;
};

/// How the terminal in use measures a cluster of several code points.
enum class ClusterWidths : uint8_t {
  /// As one grapheme cluster ("👍🏽" two columns): the Unicode rules.
  GRAPHEME,
  /// Code point by code point ("👍🏽" four columns, a spacing vowel sign a
  /// column of its own), as terminals without grapheme clustering do. Text
  /// is then cut into clusters at every code point that takes a column, so
  /// the layout advances exactly as the terminal does.
  CODEPOINTS,
};
/// The measure in force for this process (GRAPHEME until the terminal has
/// been probed).
void set_cluster_widths(ClusterWidths widths);
ClusterWidths cluster_widths();

/// The cluster that starts at text[pos]. Invalid UTF-8 counts as a one-byte
/// cluster of width 1 (it is drawn as U+FFFD).
Grapheme next_grapheme(std::string_view text, size_t pos);

/// Columns that `text` takes on screen, after sanitizing.
int display_width(std::string_view text);

/// The character that stands in for code point `cp` when it is a control
/// character (C0 other than tab and line feed, DEL, C1) or a bidirectional
/// embedding, override or isolate, or 0 when `cp` may be shown as it is. C0
/// and DEL become their Control Pictures (ESC shows as U+241B), C1 controls
/// and the bidirectional controls become U+FFFD.
uint32_t control_replacement(uint32_t cp);

/// Code points the terminal advances no column for, shown as nothing:
/// zero-width and format characters (U+200B, U+2060, U+FEFF...) and
/// combining marks. Inside a cluster they belong to its base.
bool is_invisible(uint32_t cp);

/// `text` without terminal escape sequences: CSI (colours, cursor moves),
/// OSC (titles, links; ended by BEL, ST or a line end), DCS/SOS/PM/APC
/// strings and two-byte escapes, in 7-bit and UTF-8 encoded 8-bit forms.
/// The text between them is kept. For showing program output, before
/// sanitize() makes what is left visible.
std::string strip_escapes(std::string_view text);

/// Copy of `text` that is safe to show: control characters replaced as
/// control_replacement() says, invalid UTF-8 replaced by U+FFFD. Tab and line
/// feed are kept (layout handles them); a carriage return directly before a
/// line feed is dropped.
std::string sanitize(std::string_view text);

/// Appends the UTF-8 form of `cp`.
inline void append_utf8(std::string& out, uint32_t cp) { text::utf8_append(out, cp); }

/// Decodes one code point at text[pos]; returns its length, or 0 when the
/// bytes there are not valid UTF-8 (then *cp is left unchanged).
inline size_t decode_utf8(std::string_view text, size_t pos, uint32_t* cp) {
  return text::utf8_decode_at(text, pos, cp);
}

/// The longest prefix of `text` that fits in `width` columns (whole clusters).
std::string_view fit_width(std::string_view text, int width);

/// `text` cut to `width` columns; when cut, it ends with `ellipsis`.
std::string truncate(std::string_view text, int width, std::string_view ellipsis = "\u2026");

/// Byte offset of the grapheme boundary before/after `pos`.
size_t prev_grapheme_start(std::string_view text, size_t pos);
size_t next_grapheme_end(std::string_view text, size_t pos);

}  // namespace zelkor::tui
