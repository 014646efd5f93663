#pragma once
// The HTML layer: a fast tokenizer-driven text extractor for web pages, and an
// HTML-to-Markdown converter built on a full HTML5 parser (gumbo). The
// converter serves two callers: webfetch (real web pages) and the transcript
// (model answers that are Markdown with some HTML mixed in).
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::text {

/// Decodes HTML character references ("&amp;", "&#233;", "&#x1F600;", and the
/// legacy forms without ";" such as "&copy") the way browsers do in text:
/// numeric references outside Unicode, surrogates and NUL become U+FFFD, the
/// C1 range is read as windows-1252, and an "&" that starts no known reference
/// stays as it is.
std::string decode_char_refs(std::string_view text);

/// Collects the visible text of an HTML document as pieces:
///  - script, style, noscript, iframe and object raise a skip depth that
///    their end tags lower again; script and style hold raw text; the head is
///    skipped up to "</head>" or "<body>", whichever comes first; embed, a
///    void element, has nothing to skip;
///  - p, div, br, li, h1 to h4 and tr add the piece "\n", also while skipping;
///  - text outside skipped regions, references decoded and trimmed, adds the
///    piece "{text} " when it is not empty.
/// A self-closing tag counts as its start tag followed by its end tag.
class TextExtractor {
 public:
  /// Feeds a complete document (or the rest of one; a tag cut off at the end
  /// of a feed is dropped).
  void feed(std::string_view html);
  const std::vector<std::string>& pieces() const { return pieces_; }
  /// The pieces joined by single blanks.
  std::string joined() const;

 private:
  std::vector<std::string> pieces_;
  int skip_depth_ = 0;
  bool in_head_ = false;
};

/// The visible text as webfetch's "text" format gives it: the extractor's
/// pieces joined by blanks, split into lines, each line trimmed, empty lines
/// dropped, the rest joined by "\n". Empty when the page has no visible text.
std::string html_visible_text(std::string_view html);

struct MarkdownOptions {
  /// The text between tags is Markdown itself (a model's answer): it is kept
  /// as written, line breaks and indentation included. Off for web pages,
  /// where white space in text collapses as a browser collapses it.
  bool markdown_text = false;
  /// Address the document came from; relative links and image sources are
  /// resolved against it when it is set.
  std::string base_url;
};

/// Converts HTML to Markdown: ATX headings, paragraphs, emphasis, links and
/// images kept, nested lists, fenced code blocks, block quotes, pipe tables,
/// no line wrapping. Scripts, styles and hidden elements are dropped. Throws
/// std::runtime_error when the document cannot be parsed.
std::string convert_html_to_markdown(std::string_view html, const MarkdownOptions& options = {});

/// The transcript's helper: text without a "<" followed by a letter or "/" is
/// returned unchanged; otherwise it is converted (code spans and fenced code
/// blocks are kept as written), every run of three or more line breaks becomes
/// two and the result is trimmed. When conversion fails, the failure is logged
/// under "html_to_markdown" and the text comes back with its tags removed.
std::string html_to_markdown(std::string_view text);

}  // namespace zelkor::text
