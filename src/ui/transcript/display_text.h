#pragma once
// Text helpers of the transcript: durations, thinking titles, the test that
// hides tool calls written out as text, Markdown from model text, and the
// bounding of program output for display.
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::api {
struct StreamEvent;
}

namespace zelkor::ui {

/// Model text (answers, reasoning, user messages with code) as Markdown:
/// HTML tags the converter knows become Markdown; anything else that looks
/// like a tag ("Vec<String>", "a<b") stays literal. Conversion failures are
/// logged under "html_to_markdown" and give the text without its tags.
std::string html_to_markdown(std::string_view text);

/// html_to_markdown for a text that grows (a streamed answer): the text is
/// cut into blocks at blank lines outside code fences and outside open
/// block elements, each block is converted on its own, and blocks that did
/// not change since the last call keep their converted form. A text without
/// a tag the converter knows passes unchanged, as with html_to_markdown.
class IncrementalMarkdown {
 public:
  const std::string& convert(std::string_view text);

 private:
  struct Piece {
    std::string source, converted;
  };
  std::vector<Piece> pieces_;
  std::string out_;
};

/// A retry event's figures, with the client's own defaults for those it
/// left out (attempt 1 of 3, two seconds).
struct RetryWait {
  int attempt = 1;
  int max = 3;
  double delay_seconds = 2.0;
};
RetryWait retry_wait(const api::StreamEvent& event);

/// The line shown while the client waits to send a request again:
/// "⟳ Retrying in {delay}s ({attempt}/{max})", the delay in whole seconds
/// (halves to even), then " [{reason}]" when there is a reason.
std::string retry_line(const api::StreamEvent& event);

namespace detail {

/// Where `text` may be cut into blocks that convert alone: the offsets of
/// the blank lines outside code fences and block elements.
std::vector<size_t> html_block_cuts(std::string_view text);

/// "850ms", "12.3s", "2m 5s". Negative or non-finite figures read 0ms.
std::string format_duration(double ms);

/// The title of a reasoning text: the phrase between leading "**" marks, else
/// its first line without "#" marks when shorter than 80 characters, else
/// empty. Reads only the start of the text.
std::string extract_thinking_title(std::string_view text);

/// Whether an answer text is a tool call written out as JSON (and must not
/// be shown): an object with "tool_calls"/"tool_call", an object with only
/// call keys, an object naming one of `tool_names`, or a non-empty array of
/// objects with "name" or "function".
bool looks_like_tool_json(std::string_view text, const std::vector<std::string>& tool_names);

/// Longest displayed output line, in code points; longer lines are cut and
/// end in the character set's ellipsis.
inline constexpr size_t MAX_LINE_CHARS = 2000;

/// Program output prepared for display: escape sequences removed, split at
/// every line boundary, at most `max_lines` lines each cut to MAX_LINE_CHARS.
/// `total` is the number of lines of the whole text. Control characters that
/// remain are made visible when drawn.
struct DisplayLines {
  std::vector<std::string> lines;
  size_t total = 0;
  bool cut() const { return total > lines.size(); }
};
DisplayLines display_lines(std::string_view text, size_t max_lines, std::string_view ellipsis);

/// One line cut to MAX_LINE_CHARS code points (with `ellipsis` when cut).
std::string cut_line(std::string_view line, std::string_view ellipsis);

}  // namespace detail
}  // namespace zelkor::ui
