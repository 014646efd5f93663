#pragma once
// Markdown and source code as styled terminal lines of a given width: the
// rich text of the transcript, the code view and the one-shot run's answer.
// Every line fits the width (long words are broken, tables shrink their
// columns, code panels crop), and all text is sanitized on the way in.
#include <string>
#include <string_view>
#include <vector>

#include "text/highlight.h"
#include "tui/text.h"

namespace zelkor::tui {

/// One screen line as styled runs. DEFAULT colours inherit from the widget.
using StyledLines = std::vector<Spans>;

struct MarkdownOptions {
  /// Box drawing, bullets and check marks from Unicode; "+", "-", "|", "*"
  /// and "[x]" otherwise.
  bool unicode = true;
  /// Code blocks in the colours for a dark screen or a light one.
  text::CodeColors code_colors = text::CodeColors::DARK;
};

/// Renders Markdown (CommonMark with tables, strikethrough, task lists and
/// autolinks) to lines of at most `width` columns. Fenced and indented code is
/// highlighted by its language: in the "monokai" colours on their own
/// background, or for a light screen in light colours on the theme's panel.
StyledLines render_markdown(std::string_view markdown, int width, const MarkdownOptions& options = {});

struct CodePanelOptions {
  /// Shown in the top border, on the left.
  std::string title;
  bool unicode = true;
  Color border = Color::parse("blue");
  bool line_numbers = true;
  text::CodeColors code_colors = text::CodeColors::DARK;
};

/// Where a growing Markdown text can be cut so that what comes before the
/// cut is final: its blocks render the same whatever is appended (a blank
/// line outside a code fence, then a complete line that starts at column 0
/// and cannot continue a list). Scans from `from` (0 or an earlier cut) and
/// returns the last cut found, or `from` when there is none. Sets *global
/// when the text holds something that can change blocks before it (a link
/// reference definition, a raw HTML block that may span blank lines); the
/// text must then be rendered whole. Rendering [0, cut) and [cut, end) and
/// joining them with one empty line gives the lines of the whole text.
size_t markdown_stable_prefix(std::string_view markdown, size_t from, bool* global);

/// Highlighted code with line numbers inside a titled box `width` columns
/// wide (square corners, or ASCII). Lines are not wrapped: what does not fit
/// is cut at the right edge.
StyledLines render_code_panel(std::string_view code, std::string_view language, int width,
                              const CodePanelOptions& options = {});

/// The text of a line without styles, and its width in columns.
std::string line_text(const Spans& line);
int line_width(const Spans& line);

/// Lines as plain text, trailing blanks removed: what a user reads.
std::vector<std::string> plain_lines(const StyledLines& lines);

}  // namespace zelkor::tui
