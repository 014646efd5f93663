/*
 * Turns model text, retry events and program output into the strings the transcript shows. Model
 * text becomes Markdown either whole or block by block; the second way cuts it at blank lines and
 * converts again only the blocks whose source differs from the last call. Both ways rest on the
 * same tag test, so they agree on which "<" opens an element and which is plain text. Apart from
 * the cached blocks, nothing here keeps state between calls.
 */
#include "ui/transcript/display_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "api/stream_event.h"
#include "text/html.h"
#include "text/lines.h"
#include "tui/unicode.h"

namespace zelkor::ui {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

// Element names the converter turns into Markdown or drops knowingly. A
// "<" before anything else is text, however much it looks like a tag.
bool is_known_element(std::string_view name) {
  static constexpr std::string_view NAMES[] = {
      "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo", "blockquote", "body", "br", "caption",
      "center", "cite", "code", "col", "colgroup", "dd", "del", "details", "dfn", "div", "dl", "dt", "em",
      "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hr",
      "html", "i", "img", "ins", "kbd", "li", "main", "mark", "nav", "ol", "p", "pre", "q", "s", "samp",
      "section", "small", "span", "strike", "strong", "style", "sub", "summary", "sup", "table", "tbody",
      "td", "tfoot", "th", "thead", "title", "tr", "tt", "u", "ul", "var", "wbr", "script", "noscript",
      "iframe", "object", "embed", "video", "audio", "source", "picture", "svg", "input", "button", "form",
      "label", "select", "option", "textarea", "meta", "link"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

// The tag name after text[lt] == '<' when it reads as an element the
// converter knows: written in lower case (or all capitals, as old HTML is),
// followed by a blank, "/" or ">". Generic types ("Vec<String>", "Option<T>")
// and comparisons ("a<b") are not tags.
bool starts_known_tag(std::string_view text, size_t lt) {
  size_t i = lt + 1;
  if (i < text.size() && text[i] == '/') ++i;
  size_t start = i;
  while (i < text.size() && is_alnum(text[i])) ++i;
  if (i == start || !is_alpha(text[start])) return false;
  if (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '/' || text[i] == '>'))
    return false;
  // A name that runs to the end of the text is not a tag yet: a streamed "<di" stays text until a
  // character after the name arrives. The ">" itself is not required, so "<div " already counts.
  if (i >= text.size()) return false;
  std::string_view name = text.substr(start, i - start);
  bool lower = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // A single capital is refused, so "<T>", but also "<B>" and "<P>", stay text, while "<DIV>" and
  // "<H1>" pass.
  bool upper = name.size() > 1 && std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!lower && !upper) return false;
  return is_known_element(text::ascii_lower(name));
}

// Stands in for a literal "<" while the text goes through the converter.
constexpr std::string_view LITERAL_LT = "\xEE\x80\x82";  // U+E002

// The converter's output with each stand-in turned back into "<".
std::string restore_literal_lt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t p = text.find(LITERAL_LT); p != std::string_view::npos; p = text.find(LITERAL_LT, from)) {
    out.append(text.substr(from, p - from));
    out += '<';
    from = p + LITERAL_LT.size();
  }
  out.append(text.substr(from));
  return out;
}

bool has_known_tag(std::string_view text) {
  for (size_t p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1))
    if (starts_known_tag(text, p)) return true;
  return false;
}

// Block elements whose content may hold blank lines: a cut inside one would
// split it.
bool spans_blocks(std::string_view name) {
  static constexpr std::string_view NAMES[] = {"details", "table", "ul", "ol", "dl", "div", "blockquote", "pre",
                                               "section", "article", "aside", "nav", "header", "footer", "main",
                                               "figure", "script", "style", "center"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

}  // namespace

namespace detail {

// One pass over the lines tracks the open fence and the depth of open block elements; a blank line
// is a cut only with no fence and depth 0. The offsets come out in ascending order, which
// convert() relies on when it slices between them.
std::vector<size_t> html_block_cuts(std::string_view text) {
  std::vector<size_t> cuts;
  int depth = 0;
  std::string fence;  // the open fence's marker, empty outside
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    std::string_view body = text::lstrip(line);
    // At most three blanks may stand before a fence: with four, body.size() + 3 falls below
    // line.size() and the line is read as ordinary text.
    if (body.size() + 3 >= line.size() && (body.substr(0, 3) == "```" || body.substr(0, 3) == "~~~")) {
      size_t n = 0;
      while (n < body.size() && body[n] == body[0]) ++n;
      // The whole run is kept because only a run of the same character, at least as long and with
      // nothing but blanks after it, closes the fence. Inside a "````" fence a "```" line changes
      // nothing.
      std::string marker(body.substr(0, n));
      if (fence.empty())
        fence = marker;
      else if (body[0] == fence[0] && n >= fence.size() && text::strip(body.substr(n)).empty())
        fence.clear();
    } else if (fence.empty()) {
      if (text::strip(line).empty()) {
        // The offset is that of the blank line itself: "a\n\nb" gives the single cut 2. The
        // newline then leads the next block, where convert() strips it.
        if (depth == 0 && pos > 0) cuts.push_back(pos);
      } else {
        bool in_code = false;
        for (size_t i = 0; i < line.size(); ++i) {
          // Tags between backticks are quoted, so they must not change the depth. The flag starts
          // afresh on every line.
          if (line[i] == '`') in_code = !in_code;
          if (in_code || line[i] != '<' || !starts_known_tag(line, i)) continue;
          bool closing = i + 1 < line.size() && line[i + 1] == '/';
          size_t start = i + (closing ? 2 : 1), end = start;
          while (end < line.size() && is_alnum(line[end])) ++end;
          std::string name = text::ascii_lower(line.substr(start, end - start));
          if (!spans_blocks(name)) continue;
          size_t gt = line.find('>', end);
          bool self_closing = gt != std::string_view::npos && gt > 0 && line[gt - 1] == '/';
          // Without the floor at zero, a stray "</div>" would leave the depth at -1: later blank
          // lines would give no cut, and the next real "<div>" would look closed.
          if (closing)
            depth = std::max(0, depth - 1);
          else if (!self_closing)
            ++depth;
        }
      }
    }
    pos = eol + 1;
  }
  return cuts;
}

}  // namespace detail

// The result refers to a member that the next call overwrites, so a caller must copy what it needs
// for longer.
const std::string& IncrementalMarkdown::convert(std::string_view text) {
  out_.clear();
  if (!has_known_tag(text)) {
    pieces_.clear();
    out_.assign(text);
    return out_;
  }
  auto cuts = detail::html_block_cuts(text);
  // The end of the text closes the last block, so a text without cuts is one block.
  cuts.push_back(text.size());
  std::vector<Piece> next;
  next.reserve(cuts.size());
  size_t from = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    std::string_view source = text::strip(text.substr(from, cuts[i] - from));
    from = cuts[i];
    // Stretches of blank lines make no piece, so extra blank lines do not shift the positions
    // compared below.
    if (source.empty()) continue;
    // Blocks are matched by position, since a growing text leaves its earlier blocks as they were.
    // With old sources A, B and new ones A, B2, C, the piece for A is moved over and B2 and C are
    // converted. k grows with every push, so no old piece is moved from twice.
    size_t k = next.size();
    if (k < pieces_.size() && pieces_[k].source == source)
      next.push_back(std::move(pieces_[k]));
    else
      next.push_back({std::string(source), std::string(text::strip(html_to_markdown(source)))});
  }
  pieces_ = std::move(next);
  for (const auto& p : pieces_) {
    // A block may convert to nothing; skipping it avoids a doubled separator.
    if (p.converted.empty()) continue;
    if (!out_.empty()) out_ += "\n\n";
    out_ += p.converted;
  }
  return out_;
}

std::string html_to_markdown(std::string_view text) {
  // Only text with a tag the converter knows goes through it; every other
  // "<" is kept out of its reach so that it stays as written.
  bool known = false, unknown = false;
  for (size_t p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1)) {
    if (p + 1 < text.size() && (is_alpha(text[p + 1]) || text[p + 1] == '/')) {
      if (starts_known_tag(text, p))
        known = true;
      else
        unknown = true;
    }
  }
  if (!known) return std::string(text);
  if (!unknown) return text::html_to_markdown(text);
  std::string guarded;
  guarded.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + 1 < text.size() && (is_alpha(text[i + 1]) || text[i + 1] == '/') &&
        !starts_known_tag(text, i))
      guarded += LITERAL_LT;
    else
      guarded += text[i];
  }
  return restore_literal_lt(text::html_to_markdown(guarded));
}

RetryWait retry_wait(const api::StreamEvent& event) {
  RetryWait w;
  // A figure replaces its default only when positive, so 0 and negative values keep it. A NaN
  // delay fails the comparison, and isfinite stops infinity.
  if (event.attempt > 0) w.attempt = event.attempt;
  if (event.max > 0) w.max = event.max;
  if (event.delay > 0 && std::isfinite(event.delay)) w.delay_seconds = event.delay;
  return w;
}

std::string retry_line(const api::StreamEvent& event) {
  RetryWait w = retry_wait(event);
  char delay[32];
  std::snprintf(delay, sizeof delay, "%.0f", w.delay_seconds);  // round half to even, as printed figures are
  // An event without figures or reason reads "⟳ Retrying in 2s (1/3)". A delay of 2.5 also prints
  // 2, while 3.5 prints 4.
  std::string line = "\u27f3 Retrying in " + std::string(delay) + "s (" + std::to_string(w.attempt) + "/" +
                     std::to_string(w.max) + ")";
  if (!event.reason.empty()) line += " [" + event.reason + "]";
  return line;
}

namespace detail {

std::string format_duration(double ms) {
  // Must come before the branches: NaN fails both comparisons and would reach the integer cast,
  // which is undefined for it.
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  char buf[64];
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%dms", static_cast<int>(ms));
  } else if (ms < 60000) {
    std::snprintf(buf, sizeof buf, "%.1fs", ms / 1000.0);
  } else {
    // Minutes are the largest unit and leftover milliseconds are dropped: 125900 gives 2 minutes
    // and a remainder of 5900, so "2m 5s". An hour reads "60m 0s".
    auto whole = static_cast<long long>(ms);
    std::snprintf(buf, sizeof buf, "%lldm %llds", whole / 60000, (whole % 60000) / 1000);
  }
  return buf;
}

std::string extract_thinking_title(std::string_view text) {
  if (text.substr(0, 2) == "**") {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Starting at 3 leaves at least one character between the marks. In "**Plan**" the close is at
    // 6, so the four characters from 2 are the title. Until the closing marks arrive, the
    // first-line rule below applies, asterisks included.
    size_t close = line.find("**", 3);
    if (close != std::string_view::npos) return std::string(text::strip(line.substr(2, close - 2)));
  }
  // The first line of the trimmed text; only the start is read, so a long
  // reasoning costs nothing here as it grows.
  std::string_view rest = text::lstrip(text);
  size_t eol = 0;
  while (eol < rest.size() && text::line_boundary_at(rest, eol) == 0) ++eol;
  std::string_view line = text::strip(rest.substr(0, eol));
  while (!line.empty() && line.front() == '#') line.remove_prefix(1);
  while (!line.empty() && line.back() == '#') line.remove_suffix(1);
  line = text::strip(line);
  // The limit counts code points, not bytes; a line of exactly 80 already gives no title.
  if (text::code_points(line) < 80) return std::string(line);
  return {};
}

bool looks_like_tool_json(std::string_view text, const std::vector<std::string>& tool_names) {
  // Parses without exceptions: prose, or JSON cut off in mid-stream, comes back discarded and
  // counts as ordinary text.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return false;
  if (value.is_object()) {
    if (value.contains("tool_calls") || value.contains("tool_call")) return true;
    static constexpr std::string_view CALL_KEYS[] = {"id", "name", "type", "function", "arguments"};
    // Stays true for "{}", which has no key to contradict it. One foreign key clears it and leaves
    // the decision to the tool names.
    bool only_call_keys = true;
    for (const auto& item : value.items())
      if (std::find(std::begin(CALL_KEYS), std::end(CALL_KEYS), item.key()) == std::end(CALL_KEYS))
        only_call_keys = false;
    if (only_call_keys) return true;
    if (!tool_names.empty()) {
      auto it = value.find("name");
      if (it != value.end() && it->is_string()) {
        const std::string& name = it->get_ref<const std::string&>();
        for (const auto& n : tool_names)
          if (!n.empty() && n == name) return true;
      }
    }
    return false;
  }
  // all_of is true for an empty range, so the empty check keeps "[]" as ordinary text. A single
  // element with neither key does the same for the whole array.
  if (value.is_array() && !value.empty()) {
    return std::all_of(value.begin(), value.end(), [](const nlohmann::json& e) {
      return e.is_object() && (e.contains("name") || e.contains("function"));
    });
  }
  return false;
}

std::string cut_line(std::string_view line, std::string_view ellipsis) {
  return text::cut_line(line, MAX_LINE_CHARS, ellipsis);
}

DisplayLines display_lines(std::string_view text, size_t max_lines, std::string_view ellipsis) {
  DisplayLines out;
  // Escapes go before the split and the cut, so they use up none of the line limit and no cut
  // falls inside one.
  std::string clean = tui::strip_escapes(text);
  auto lines = text::split_lines(clean);
  // Counted before the limit applies, so cut() can tell that lines were left out, even with
  // max_lines 0.
  out.total = lines.size();
  size_t n = std::min(max_lines, lines.size());
  out.lines.reserve(n);
  for (size_t i = 0; i < n; ++i) out.lines.push_back(cut_line(lines[i], ellipsis));
  return out;
}

}  // namespace detail
}  // namespace zelkor::ui
