// Markdown from a model rendered to terminal lines at any width, and code
// in a panel: every line must fit the width and carry no control character.
//
// Input: the Markdown comes first; the width, the glyph set and the code
// panel's language are taken from the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tui/markdown.h"
#include "tui/unicode.h"

using namespace zelkor::tui;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void check_lines(const StyledLines& lines, int width, const char* what) {
  for (const Spans& line : lines) {
    std::string text = line_text(line);
    int w = line_width(line);
    // One character two columns wide cannot fit a width of one; it still
    // takes its line.
    if (w > width && !(width == 1 && w == 2))
      fail(std::string(what) + ": line of " + std::to_string(w) + " columns at width " + std::to_string(width) +
           ": " + text);
    for (size_t pos = 0; pos < text.size();) {
      uint32_t cp = 0;
      size_t n = decode_utf8(text, pos, &cp);
      if (n == 0) fail(std::string(what) + ": invalid UTF-8 in a line");
      if (cp == '\n' || control_replacement(cp) != 0)
        fail(std::string(what) + ": control character U+" + std::to_string(cp) + " in a line");
      pos += n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  int width = in.ConsumeIntegralInRange<int>(1, 160);
  bool unicode = in.ConsumeBool();
  static const char* languages[] = {"", "python", "cpp", "json", "bash", "markdown", "no-such-language"};
  const char* language = languages[in.ConsumeIntegralInRange<size_t>(0, std::size(languages) - 1)];
  std::string markdown = in.ConsumeRemainingBytesAsString();

  MarkdownOptions options;
  options.unicode = unicode;
  StyledLines whole = render_markdown(markdown, width, options);
  check_lines(whole, width, "render_markdown");

  // Streaming lays out the final part and the open tail apart: joined by
  // one empty line they must equal the whole.
  bool global = false;
  size_t cut = markdown_stable_prefix(markdown, 0, &global);
  if (!global && cut > 0) {
    StyledLines head = render_markdown(std::string_view(markdown).substr(0, cut), width, options);
    StyledLines tail = render_markdown(std::string_view(markdown).substr(cut), width, options);
    if (!head.empty() && !tail.empty()) head.emplace_back();
    head.insert(head.end(), tail.begin(), tail.end());
    if (head != whole) fail("split at " + std::to_string(cut) + " renders differently:\n" + markdown);
  }

  CodePanelOptions panel;
  panel.unicode = unicode;
  panel.title = markdown.substr(0, 40);
  // The panel needs room for its borders; narrower requests get its minimum.
  check_lines(render_code_panel(markdown, language, width, panel), std::max(4, width), "render_code_panel");
  return 0;
}
