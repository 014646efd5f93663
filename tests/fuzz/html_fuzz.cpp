// HTML from the web and from model answers: character references, the text
// extractor of webfetch's "text" format, the HTML-to-Markdown converter of
// its "markdown" format and the transcript's helper.
//
// Input: the document comes first; which options apply is taken from the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "text/html.h"
#include "text/lines.h"

using namespace zelkor::text;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Output cut in the middle of a character would reach the model and the
// screen as garbage; valid input must give valid output.
void check_utf8(bool input_valid, const std::string& out, const char* what) {
  if (input_valid && !utf8_valid(out)) fail(std::string(what) + " broke a UTF-8 character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool markdown_text = in.ConsumeBool();
  bool with_base = in.ConsumeBool();
  size_t split = in.ConsumeIntegral<uint16_t>();
  std::string html = in.ConsumeRemainingBytesAsString();
  bool valid = utf8_valid(html);

  check_utf8(valid, decode_char_refs(html), "decode_char_refs");

  // Fed in two pieces, as a caller with a document in parts would; the
  // parts are cut between characters.
  TextExtractor extractor;
  split = std::min(split, html.size());
  while (split > 0 && split < html.size() && (static_cast<unsigned char>(html[split]) & 0xC0) == 0x80) --split;
  extractor.feed(std::string_view(html).substr(0, split));
  extractor.feed(std::string_view(html).substr(split));
  check_utf8(valid, extractor.joined(), "TextExtractor");

  std::string visible = html_visible_text(html);
  check_utf8(valid, visible, "html_visible_text");
  if (visible.find("\n\n") != std::string::npos) fail("html_visible_text kept an empty line");

  MarkdownOptions options;
  options.markdown_text = markdown_text;
  if (with_base) options.base_url = "https://example.com/docs/guide/index.html?q=1#top";
  try {
    check_utf8(valid, convert_html_to_markdown(html, options), "convert_html_to_markdown");
  } catch (const std::runtime_error&) {
    // A document the parser gives up on is a reported failure, not a crash.
  }
  check_utf8(valid, html_to_markdown(html), "html_to_markdown");
  return 0;
}
