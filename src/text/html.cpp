#include "text/html.h"

#include "text/utf8_scan.h"

#include <curl/curl.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/debuglog.h"
#include "text/lines.h"

namespace zelkor::text {
namespace {

#include "text/html_entities.inc"

// ---------------------------------------------------------------------------
// Character references

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Numeric references to 0x80..0x9F name windows-1252 characters, as they did
// in the pages that made browsers decode them so.
constexpr uint16_t WINDOWS_1252_C1[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

const NamedCharRef* find_named(std::string_view name) {
  auto first = std::begin(NAMED_CHAR_REFS), last = std::end(NAMED_CHAR_REFS);
  auto it = std::lower_bound(first, last, name,
                             [](const NamedCharRef& r, std::string_view n) { return std::string_view(r.name) < n; });
  if (it != last && std::string_view(it->name) == name) return it;
  return nullptr;
}

// Decodes the reference that starts at s[i] == '&' into out; returns the
// index just past what it consumed.
size_t decode_one(std::string_view s, size_t i, std::string& out) {
  size_t n = s.size();
  size_t j = i + 1;
  if (j < n && s[j] == '#') {
    size_t k = j + 1;
    bool hex = k < n && (s[k] == 'x' || s[k] == 'X');
    if (hex) ++k;
    size_t digits_start = k;
    uint32_t value = 0;
    bool too_big = false;
    while (k < n && (hex ? is_hex_digit(s[k]) : is_ascii_digit(s[k]))) {
      char c = s[k];
      uint32_t d = is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      if (!too_big) {
        value = value * (hex ? 16 : 10) + d;
        if (value > 0x10FFFF) too_big = true;
      }
      ++k;
    }
    if (k == digits_start) {  // "&#" or "&#x" without digits: not a reference
      out += '&';
      return i + 1;
    }
    if (k < n && s[k] == ';') ++k;
    if (too_big || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
      utf8_append(out, 0xFFFD);
    } else if (value >= 0x80 && value <= 0x9F) {
      utf8_append(out, WINDOWS_1252_C1[value - 0x80]);
    } else {
      utf8_append(out, value);
    }
    return k;
  }
  // Named: up to 32 name characters and an optional ";". The longest known
  // name wins; a legacy name may be followed by more letters ("&copy2024").
  size_t k = j;
  while (k < n && k - j < 32 && !is_html_space(s[k]) && s[k] != '<' && s[k] != '&' && s[k] != '#' &&
         s[k] != ';')
    ++k;
  if (k == j) {
    out += '&';
    return i + 1;
  }
  size_t end = (k < n && s[k] == ';') ? k + 1 : k;
  if (auto* r = find_named(s.substr(j, end - j))) {
    out += r->value;
    return end;
  }
  for (size_t len = k - j - 1; len >= 2; --len) {
    if (auto* r = find_named(s.substr(j, len))) {
      out += r->value;
      return j + len;
    }
  }
  out += '&';
  return i + 1;
}

// ---------------------------------------------------------------------------
// Tokenizer for the text extractor: enough of HTML's tokenization rules to
// find tags, comments and raw-text elements, fast and without building a tree.

std::string_view lower_name(std::string_view name, char* buf, size_t cap) {
  size_t n = std::min(name.size(), cap);
  for (size_t k = 0; k < n; ++k) {
    char c = name[k];
    buf[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return std::string_view(buf, n);
}

// Index of the first case-insensitive "</name" followed by white space, "/"
// or ">" at or after `from`, or npos.
size_t find_raw_end(std::string_view s, size_t from, std::string_view name) {
  size_t n = s.size();
  while (true) {
    size_t p = s.find("</", from);
    if (p == std::string_view::npos) return p;
    size_t q = p + 2;
    bool match = q + name.size() <= n;
    for (size_t k = 0; match && k < name.size(); ++k)
      if ((s[q + k] | 0x20) != name[k]) match = false;
    if (match) {
      size_t after = q + name.size();
      if (after >= n || is_html_space(s[after]) || s[after] == '/' || s[after] == '>') return p;
    }
    from = p + 2;
  }
}

template <class Handler>
void tokenize(std::string_view s, Handler& h) {
  const size_t n = s.size();
  size_t i = 0, text_start = 0;
  char name_buf[64];
  auto flush_text = [&](size_t end) {
    if (end > text_start) h.text(s.substr(text_start, end - text_start));
  };
  while (true) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= n) {
      flush_text(n);
      return;
    }
    char c = s[lt + 1];
    if (is_ascii_alpha(c)) {
      size_t j = lt + 1;
      while (j < n && !is_html_space(s[j]) && s[j] != '/' && s[j] != '>') ++j;
      std::string_view name = lower_name(s.substr(lt + 1, j - lt - 1), name_buf, sizeof name_buf);
      // Attributes: a ">" inside a quoted value does not end the tag.
      size_t k = j;
      bool self_closing = false, complete = false;
      while (k < n) {
        char ch = s[k];
        if (ch == '>') {
          complete = true;
          self_closing = k > j && s[k - 1] == '/';
          break;
        }
        if (ch == '=') {
          ++k;
          while (k < n && is_html_space(s[k])) ++k;
          if (k < n && (s[k] == '"' || s[k] == '\'')) {
            size_t close = s.find(s[k], k + 1);
            if (close == std::string_view::npos) {
              k = n;
              break;
            }
            k = close + 1;
          }
          continue;
        }
        ++k;
      }
      flush_text(lt);
      if (!complete) return;  // a tag cut off by the end of the input is dropped
      h.start_tag(name, self_closing);
      i = text_start = k + 1;
      if (!self_closing && (name == "script" || name == "style")) {
        size_t end = find_raw_end(s, i, name);
        if (end == std::string_view::npos) end = n;
        if (end > i) h.raw_text(s.substr(i, end - i));
        i = text_start = end;
      }
      continue;
    }
    if (c == '/') {
      if (lt + 2 < n && is_ascii_alpha(s[lt + 2])) {
        size_t j = lt + 2;
        while (j < n && !is_html_space(s[j]) && s[j] != '/' && s[j] != '>') ++j;
        std::string_view name = lower_name(s.substr(lt + 2, j - lt - 2), name_buf, sizeof name_buf);
        size_t gt = s.find('>', j);
        flush_text(lt);
        if (gt == std::string_view::npos) return;
        h.end_tag(name);
        i = text_start = gt + 1;
        continue;
      }
      // "</>" is dropped; "</" followed by anything else is a bogus comment.
      size_t gt = s.find('>', lt + 2);
      flush_text(lt);
      if (gt == std::string_view::npos) return;
      i = text_start = gt + 1;
      continue;
    }
    if (c == '!') {
      flush_text(lt);
      if (s.substr(lt, 4) == "<!--") {
        size_t body = lt + 4;
        // "<!-->" and "<!--->" are complete (empty) comments.
        if (body < n && s[body] == '>') {
          i = text_start = body + 1;
          continue;
        }
        if (body + 1 < n && s[body] == '-' && s[body + 1] == '>') {
          i = text_start = body + 2;
          continue;
        }
        size_t end = s.find("-->", body);
        if (end == std::string_view::npos) return;
        i = text_start = end + 3;
        continue;
      }
      size_t gt = s.find('>', lt + 2);
      if (gt == std::string_view::npos) return;
      i = text_start = gt + 1;
      continue;
    }
    if (c == '?') {
      flush_text(lt);
      size_t gt = s.find('>', lt + 2);
      if (gt == std::string_view::npos) return;
      i = text_start = gt + 1;
      continue;
    }
    i = lt + 1;  // a "<" that opens nothing is text
  }
}

// "embed" is a void element: it never has an end tag, so it must not open a
// skipped region that would swallow the rest of the page. "head" is handled
// apart (see ExtractHandler).
bool is_skip_tag(std::string_view t) {
  return t == "script" || t == "style" || t == "noscript" || t == "iframe" || t == "object";
}

bool is_line_tag(std::string_view t) {
  if (t.size() == 2 && t[0] == 'h') return t[1] >= '1' && t[1] <= '4';
  return t == "p" || t == "div" || t == "br" || t == "li" || t == "tr";
}

struct ExtractHandler {
  std::vector<std::string>& pieces;
  int& skip;
  bool& in_head;
  std::string decoded;

  // The head counts once and also ends where the body starts: HTML lets a
  // page leave out "</head>", and the whole page must not vanish then.
  void start_tag(std::string_view name, bool self_closing) {
    if (name == "head") {
      if (!in_head) {
        in_head = true;
        ++skip;
      }
    } else if (name == "body") {
      leave_head();
    } else if (is_skip_tag(name)) {
      ++skip;
    }
    if (is_line_tag(name)) pieces.emplace_back("\n");
    if (self_closing) end_tag(name);
  }
  void end_tag(std::string_view name) {
    if (name == "head")
      leave_head();
    else if (is_skip_tag(name) && skip > 0)
      --skip;
  }
  void leave_head() {
    if (!in_head) return;
    in_head = false;
    if (skip > 0) --skip;
  }
  void raw_text(std::string_view) {}  // script and style bodies are never visible
  void text(std::string_view t) {
    if (skip > 0) return;
    std::string_view view = t;
    if (t.find('&') != std::string_view::npos) {
      decoded = decode_char_refs(t);
      view = decoded;
    }
    view = strip(view);
    if (view.empty()) return;
    std::string piece;
    piece.reserve(view.size() + 1);
    piece.append(view);
    piece += ' ';
    pieces.push_back(std::move(piece));
  }
};

// ---------------------------------------------------------------------------
// HTML to Markdown over gumbo's tree

const GumboVector& kids(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

const char* attr(const GumboNode* n, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

std::string_view attr_view(const GumboNode* n, const char* name) {
  const char* v = attr(n, name);
  return v ? std::string_view(v) : std::string_view();
}

bool is_skipped_element(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_FRAMESET:
      return true;
    default:
      return false;
  }
}

bool is_block_element(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_BR:
      return true;
    default:
      return false;
  }
}

// Elements a browser would not show: the "hidden" attribute, or an inline
// style that hides them.
bool is_hidden(const GumboNode* n) {
  if (attr(n, "hidden")) return true;
  std::string_view style = attr_view(n, "style");
  if (style.empty()) return false;
  std::string lowered = ascii_lower(style);
  std::erase(lowered, ' ');
  return lowered.find("display:none") != std::string::npos || lowered.find("visibility:hidden") != std::string::npos;
}

// Replaces every run of white space that holds a line break by one blank and
// trims both ends: for headings, table cells and link texts, which must stay
// on one line.
void flatten_lines(std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n') {
      size_t j = i;
      bool newline = false;
      while (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n')) newline |= s[j++] == '\n';
      if (newline)
        out += ' ';
      else
        out.append(s, i, j - i);
      i = j;
    } else {
      out += s[i++];
    }
  }
  s.assign(strip(out));
}

size_t longest_run(std::string_view s, char c) {
  size_t best = 0, cur = 0;
  for (char ch : s) {
    cur = ch == c ? cur + 1 : 0;
    best = std::max(best, cur);
  }
  return best;
}

// Collects the text of a subtree as it stands (for code), without recursion:
// line breaks for <br>, nothing from skipped elements.
void collect_text(const GumboNode* root, std::string& out) {
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    auto& [node, index] = stack.back();
    const GumboVector& children = kids(node);
    if (index >= children.length) {
      stack.pop_back();
      continue;
    }
    auto* child = static_cast<const GumboNode*>(children.data[index++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out += child->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT:
        if (child->v.element.tag == GUMBO_TAG_BR)
          out += '\n';
        else if (!is_skipped_element(child->v.element.tag))
          stack.emplace_back(child, 0);
        break;
      default:
        break;
    }
  }
}

std::string code_language(const GumboNode* pre) {
  auto from_class = [](std::string_view cls) -> std::string {
    size_t i = 0;
    while (i < cls.size()) {
      while (i < cls.size() && is_html_space(cls[i])) ++i;
      size_t j = i;
      while (j < cls.size() && !is_html_space(cls[j])) ++j;
      std::string_view word = cls.substr(i, j - i);
      for (std::string_view prefix : {"language-", "lang-"})
        if (word.starts_with(prefix) && word.size() > prefix.size()) return std::string(word.substr(prefix.size()));
      i = j;
    }
    return {};
  };
  std::string lang = from_class(attr_view(pre, "class"));
  if (!lang.empty()) return lang;
  const GumboVector& children = pre->v.element.children;
  for (unsigned k = 0; k < children.length; ++k) {
    auto* c = static_cast<const GumboNode*>(children.data[k]);
    if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_CODE) return from_class(attr_view(c, "class"));
  }
  return {};
}

// Link destinations must not hold characters that end or split them.
std::string link_destination(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case '\n': case '\r': case '\t': break;
      default: out += c;
    }
  }
  return out;
}

std::string link_title(std::string_view title) {
  std::string t(title);
  flatten_lines(t);
  if (t.empty()) return {};
  std::string out = " \"";
  for (char c : t) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Resolves links against the page they came from, so that a reader can follow
// them. Absolute addresses pass untouched (and cheaply).
class UrlResolver {
 public:
  explicit UrlResolver(const std::string& base) {
    if (base.empty()) return;
    base_ = curl_url();
    if (base_ && curl_url_set(base_, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(base_);
      base_ = nullptr;
    }
    char* full = nullptr;
    if (base_ && curl_url_get(base_, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
      base_text_ = full;
      curl_free(full);
    }
  }
  ~UrlResolver() {
    if (base_) curl_url_cleanup(base_);
  }
  UrlResolver(const UrlResolver&) = delete;
  UrlResolver& operator=(const UrlResolver&) = delete;

  std::string resolve(std::string_view href) const {
    if (!base_ || has_scheme(href)) return std::string(href);
    // A reference that only replaces the fragment or the query keeps the
    // base's path; done here because curl's resolver drops the last segment.
    if (href.starts_with('#')) return base_text_.substr(0, base_text_.find('#')) + std::string(href);
    if (href.starts_with('?')) return base_text_.substr(0, base_text_.find_first_of("?#")) + std::string(href);
    std::string result(href);
    CURLU* u = curl_url_dup(base_);
    if (!u) return result;
    std::string h(href);
    if (curl_url_set(u, CURLUPART_URL, h.c_str(), 0) == CURLUE_OK) {
      char* full = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
        result = full;
        curl_free(full);
      }
    }
    curl_url_cleanup(u);
    return result;
  }

 private:
  static bool has_scheme(std::string_view href) {
    for (size_t i = 0; i < href.size(); ++i) {
      char c = href[i];
      if (c == ':') return i > 0;
      if (!(is_ascii_alpha(c) || (i > 0 && (is_ascii_digit(c) || c == '+' || c == '-' || c == '.')))) return false;
    }
    return false;
  }
  CURLU* base_ = nullptr;
  std::string base_text_;
};

// Deeper nesting than this is written as plain text, without recursion, so
// that hostile pages cannot exhaust the stack.
constexpr int MAX_STRUCTURED_DEPTH = 200;
constexpr int MAX_COLSPAN = 100;

class MarkdownWriter {
 public:
  explicit MarkdownWriter(const MarkdownOptions& options) : opt_(options), resolver_(options.base_url) {}

  std::string run(const GumboNode* root) {
    children(root, 0);
    std::string_view trimmed = strip(out_);
    return std::string(trimmed);
  }

 private:
  struct Container {
    size_t before;  // out_ size before the leading break was written
    int saved_break;
    bool saved_space;
    size_t saved_block_start;
    size_t start;  // where the container's own content begins
  };
  struct ListState {
    bool ordered;
    long next;
  };

  // Writes what is pending before new content: the break between blocks, or
  // one blank between words. Nothing at the start of a container.
  void flush() {
    if (out_.size() > block_start_) {
      if (pending_break_ == 2)
        out_ += "\n\n";
      else if (pending_break_ == 1)
        out_ += pending_hard_ ? "  \n" : "\n";
      else if (pending_space_ && out_.back() != '\n' && out_.back() != ' ')
        out_ += ' ';
    }
    pending_break_ = 0;
    pending_space_ = false;
    pending_hard_ = false;
  }

  void want_break(int level) {
    if (level > pending_break_) pending_break_ = level;
    if (level > 1) pending_hard_ = false;
  }

  Container open_container(int level) {
    Container c{out_.size(), pending_break_, pending_space_, block_start_, 0};
    want_break(level);
    if (out_.size() > block_start_) out_ += pending_break_ == 2 ? "\n\n" : "\n";
    pending_break_ = 0;
    pending_space_ = false;
    pending_hard_ = false;
    c.start = out_.size();
    block_start_ = c.start;
    return c;
  }

  // False when the container turned out empty; the break written for it is
  // then taken back.
  bool close_container(const Container& c, int level) {
    block_start_ = c.saved_block_start;
    if (out_.size() == c.start) {
      out_.resize(c.before);
      pending_break_ = c.saved_break;
      pending_space_ = c.saved_space;
      return false;
    }
    pending_space_ = false;
    want_break(level);
    return true;
  }

  void prefix_lines(size_t start, std::string_view first, std::string_view rest, std::string_view empty_line) {
    std::string segment = out_.substr(start);
    out_.resize(start);
    size_t i = 0;
    bool first_line = true;
    while (true) {
      size_t nl = segment.find('\n', i);
      size_t end = nl == std::string::npos ? segment.size() : nl;
      std::string_view line(segment.data() + i, end - i);
      out_ += first_line ? first : (line.empty() ? empty_line : rest);
      out_ += line;
      if (nl == std::string::npos) break;
      out_ += '\n';
      i = nl + 1;
      first_line = false;
    }
  }

  // Renders the children of `n` on their own, as the start of a document, and
  // returns the result without touching what was written before.
  std::string render_fragment(const GumboNode* n, int depth) {
    int saved_break = pending_break_;
    bool saved_space = pending_space_, saved_hard = pending_hard_;
    size_t saved_block_start = block_start_;
    size_t start = out_.size();
    block_start_ = start;
    pending_break_ = 0;
    pending_space_ = pending_hard_ = false;
    children(n, depth);
    std::string s = out_.substr(start);
    out_.resize(start);
    block_start_ = saved_block_start;
    pending_break_ = saved_break;
    pending_space_ = saved_space;
    pending_hard_ = saved_hard;
    return s;
  }

  void text(std::string_view t) {
    if (opt_.markdown_text) {
      markdown_text(t);
      return;
    }
    size_t i = 0, n = t.size();
    while (i < n) {
      if (is_html_space(t[i])) {
        pending_space_ = true;
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && !is_html_space(t[j])) ++j;
      flush();
      out_.append(t.data() + i, j - i);
      i = j;
    }
  }

  // Text that is Markdown source: kept as written. Line breaks at its edges
  // become breaks between blocks, so that they merge with those of the tags
  // around them; a blank at an edge is the space between words.
  void markdown_text(std::string_view t) {
    size_t a = 0, b = t.size();
    while (a < b && is_html_space(t[a])) ++a;
    if (a == b) {
      edge_whitespace(t);
      return;
    }
    while (b > a && is_html_space(t[b - 1])) --b;
    std::string_view lead = t.substr(0, a);
    size_t last_nl = lead.rfind('\n');
    std::string_view indent = last_nl == std::string_view::npos ? std::string_view() : lead.substr(last_nl + 1);
    edge_whitespace(lead);
    flush();
    if (!indent.empty() && (out_.size() == block_start_ || out_.back() == '\n')) out_ += indent;
    out_.append(t.substr(a, b - a));
    edge_whitespace(t.substr(b));
  }

  void edge_whitespace(std::string_view ws) {
    size_t newlines = std::count(ws.begin(), ws.end(), '\n');
    if (newlines >= 2)
      want_break(2);
    else if (newlines == 1)
      want_break(1);
    else if (!ws.empty())
      pending_space_ = true;
  }

  void children(const GumboNode* n, int depth) {
    const GumboVector& list = kids(n);
    for (unsigned k = 0; k < list.length; ++k) {
      auto* child = static_cast<const GumboNode*>(list.data[k]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          text(child->v.text.text);
          break;
        case GUMBO_NODE_ELEMENT:
          element(child, depth + 1);
          break;
        default:  // comments, templates
          break;
      }
    }
  }

  void element(const GumboNode* n, int depth) {
    GumboTag tag = n->v.element.tag;
    if (is_skipped_element(tag) || is_hidden(n)) return;
    if (depth > MAX_STRUCTURED_DEPTH) {
      plain(n);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_P:
        block(n, depth, 2);
        return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        heading(n, depth, 1 + (tag - GUMBO_TAG_H1));
        return;
      case GUMBO_TAG_BR:
        want_break(1);
        pending_hard_ = pending_break_ == 1;
        return;
      case GUMBO_TAG_HR:
        want_break(2);
        flush();
        out_ += "---";
        want_break(2);
        return;
      case GUMBO_TAG_PRE:
        pre(n);
        return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT:
        inline_code(n);
        return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        emphasis(n, depth, "**", strong_);
        return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        emphasis(n, depth, "*", em_);
        return;
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE:
        emphasis(n, depth, "~~", del_);
        return;
      case GUMBO_TAG_A:
        link(n, depth);
        return;
      case GUMBO_TAG_IMG:
        image(n);
        return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_MENU:
        list(n, depth, false);
        return;
      case GUMBO_TAG_OL:
        list(n, depth, true);
        return;
      case GUMBO_TAG_LI:
        list_item(n, depth);
        return;
      case GUMBO_TAG_BLOCKQUOTE:
        quote(n, depth);
        return;
      case GUMBO_TAG_TABLE:
        table(n, depth);
        return;
      default:
        if (is_block_element(tag))
          block(n, depth, 1);
        else
          children(n, depth);  // inline and unknown elements pass their content through
        return;
    }
  }

  void block(const GumboNode* n, int depth, int level) {
    want_break(level);
    children(n, depth);
    want_break(level);
  }

  // The subtree as plain text, breaks for block elements, without recursion.
  void plain(const GumboNode* root) {
    std::vector<std::pair<const GumboNode*, unsigned>> stack;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [node, index] = stack.back();
      const GumboVector& list = node->v.element.children;
      if (index >= list.length) {
        if (is_block_element(node->v.element.tag)) want_break(1);
        stack.pop_back();
        continue;
      }
      auto* child = static_cast<const GumboNode*>(list.data[index++]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
        text(child->v.text.text);
      } else if (child->type == GUMBO_NODE_ELEMENT && !is_skipped_element(child->v.element.tag) && !is_hidden(child)) {
        if (is_block_element(child->v.element.tag)) want_break(1);
        stack.emplace_back(child, 0);
      }
    }
  }

  void heading(const GumboNode* n, int depth, int level) {
    Container c = open_container(2);
    children(n, depth);
    if (!close_container(c, 2)) return;
    std::string content = out_.substr(c.start);
    out_.resize(c.start);
    flatten_lines(content);
    if (content.empty()) {
      out_.resize(c.before);
      pending_break_ = c.saved_break;
      return;
    }
    out_.append(static_cast<size_t>(level), '#');
    out_ += ' ';
    out_ += content;
    want_break(2);
  }

  void pre(const GumboNode* n) {
    std::string code;
    collect_text(n, code);
    // The parser already drops the line break right after <pre>; a break
    // before </pre> belongs to the markup too.
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    if (strip(code).empty()) return;
    std::string fence(std::max<size_t>(3, longest_run(code, '`') + 1), '`');
    want_break(2);
    flush();
    out_ += fence;
    out_ += code_language(n);
    out_ += '\n';
    out_ += code;
    out_ += '\n';
    out_ += fence;
    want_break(2);
  }

  void inline_code(const GumboNode* n) {
    std::string raw;
    collect_text(n, raw);
    std::string code;
    code.reserve(raw.size());
    bool space = false;
    for (char c : raw) {
      if (is_html_space(c)) {
        space = true;
        continue;
      }
      if (space && !code.empty()) code += ' ';
      space = false;
      code += c;
    }
    if (!raw.empty() && is_html_space(raw.front())) pending_space_ = true;
    if (code.empty()) return;
    std::string fence(longest_run(code, '`') + 1, '`');
    const char* pad = (code.front() == '`' || code.back() == '`') ? " " : "";
    flush();
    out_ += fence;
    out_ += pad;
    out_ += code;
    out_ += pad;
    out_ += fence;
    if (is_html_space(raw.back())) pending_space_ = true;
  }

  void emphasis(const GumboNode* n, int depth, const char* marker, int& nesting) {
    if (nesting > 0) {
      children(n, depth);
      return;
    }
    ++nesting;
    size_t pos = out_.size();
    children(n, depth);
    --nesting;
    std::string_view segment(out_.data() + pos, out_.size() - pos);
    // What precedes the first word may be the break before it.
    size_t first = segment.find_first_not_of(" \n");
    if (first == std::string_view::npos) return;
    if (segment.find('\n', first) != std::string_view::npos) return;  // block content: no markers
    out_.insert(pos + first, marker);
    out_ += marker;
  }

  void link(const GumboNode* n, int depth) {
    if (in_link_) {
      children(n, depth);
      return;
    }
    in_link_ = true;
    size_t pos = out_.size();
    children(n, depth);
    in_link_ = false;
    std::string_view href = strip(attr_view(n, "href"));
    if (href.empty() || ascii_lower(href.substr(0, 11)) == "javascript:") return;
    std::string label = out_.substr(pos);
    size_t first = label.find_first_not_of(" \n");
    if (first == std::string::npos) return;  // a link without text or image says nothing
    label.erase(0, first);
    if (label == "\xc2\xb6" || label == "#" || label == "\xc2\xa7") {  // a heading's permalink mark
      out_.resize(pos + first);
      return;
    }
    if (label.find('\n') != std::string::npos) {
      // Block content in a link (a card with a heading and a teaser) must
      // fit on one line, without heading marks that would show literally.
      std::string plain;
      for (std::string_view line : split_lines(label)) {
        size_t hashes = 0;
        while (hashes < line.size() && line[hashes] == '#') ++hashes;
        if (hashes > 0 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ') line.remove_prefix(hashes + 1);
        plain.append(line);
        plain += '\n';
      }
      label = std::move(plain);
      flatten_lines(label);
    }
    out_.resize(pos + first);
    out_ += '[';
    out_ += label;
    out_ += "](";
    out_ += link_destination(resolver_.resolve(href));
    out_ += link_title(attr_view(n, "title"));
    out_ += ')';
  }

  void image(const GumboNode* n) {
    std::string_view src = strip(attr_view(n, "src"));
    if (src.empty()) src = strip(attr_view(n, "data-src"));
    std::string alt(attr_view(n, "alt"));
    flatten_lines(alt);
    // Inline data (often kilobytes of base64) is useless to a reader: keep the
    // description only.
    if (src.empty() || ascii_lower(src.substr(0, 5)) == "data:") {
      if (!alt.empty()) text(alt);
      return;
    }
    std::string escaped;
    for (char c : alt) {
      if (c == '[' || c == ']') escaped += '\\';
      escaped += c;
    }
    flush();
    out_ += "![";
    out_ += escaped;
    out_ += "](";
    out_ += link_destination(resolver_.resolve(src));
    out_ += link_title(attr_view(n, "title"));
    out_ += ')';
  }

  void list(const GumboNode* n, int depth, bool ordered) {
    int level = lists_.empty() ? 2 : 1;
    long start = 1;
    if (ordered) {
      std::string_view s = strip(attr_view(n, "start"));
      if (!s.empty()) {
        char* end = nullptr;
        std::string tmp(s);
        long v = std::strtol(tmp.c_str(), &end, 10);
        if (end && *end == '\0' && v >= 0 && v < 1000000000) start = v;
      }
    }
    want_break(level);
    lists_.push_back({ordered, start});
    children(n, depth);
    lists_.pop_back();
    want_break(level);
  }

  void list_item(const GumboNode* n, int depth) {
    std::string marker = "- ";
    if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(lists_.back().next++) + ". ";
    Container c = open_container(1);
    children(n, depth);
    if (!close_container(c, 1)) return;
    prefix_lines(c.start, marker, std::string(marker.size(), ' '), "");
  }

  void quote(const GumboNode* n, int depth) {
    Container c = open_container(2);
    children(n, depth);
    if (!close_container(c, 2)) return;
    prefix_lines(c.start, "> ", "> ", ">");
    want_break(2);
  }

  void collect_rows(const GumboNode* n, std::vector<const GumboNode*>& rows, std::vector<const GumboNode*>& captions) {
    const GumboVector& list = n->v.element.children;
    for (unsigned k = 0; k < list.length; ++k) {
      auto* c = static_cast<const GumboNode*>(list.data[k]);
      if (c->type != GUMBO_NODE_ELEMENT) continue;
      switch (c->v.element.tag) {
        case GUMBO_TAG_TR:
          rows.push_back(c);
          break;
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT:
          collect_rows(c, rows, captions);
          break;
        case GUMBO_TAG_CAPTION:
          captions.push_back(c);
          break;
        default:
          break;
      }
    }
  }

  void table(const GumboNode* n, int depth) {
    std::vector<const GumboNode*> row_nodes, captions;
    collect_rows(n, row_nodes, captions);
    std::vector<std::vector<std::string>> rows;
    size_t columns = 0;
    bool layout = false;
    for (const GumboNode* tr : row_nodes) {
      if (is_hidden(tr)) continue;
      std::vector<std::string> cells;
      const GumboVector& list = tr->v.element.children;
      for (unsigned k = 0; k < list.length; ++k) {
        auto* cell = static_cast<const GumboNode*>(list.data[k]);
        if (cell->type != GUMBO_NODE_ELEMENT) continue;
        GumboTag t = cell->v.element.tag;
        if (t != GUMBO_TAG_TD && t != GUMBO_TAG_TH) continue;
        std::string content = render_fragment(cell, depth + 1);
        // A cell with paragraphs or a table of its own means the table only
        // lays the page out; its cells are then written as blocks.
        if (content.find("\n\n") != std::string::npos || content.find("\n| ") != std::string::npos) layout = true;
        cells.push_back(std::move(content));
        long span = 1;
        if (std::string_view s = attr_view(cell, "colspan"); !s.empty())
          span = std::clamp(std::strtol(std::string(s).c_str(), nullptr, 10), 1L, static_cast<long>(MAX_COLSPAN));
        for (long extra = 1; extra < span; ++extra) cells.emplace_back();
      }
      if (cells.empty()) continue;
      columns = std::max(columns, cells.size());
      rows.push_back(std::move(cells));
    }
    for (const GumboNode* caption : captions) {
      std::string text = render_fragment(caption, depth + 1);
      flatten_lines(text);
      if (text.empty()) continue;
      want_break(2);
      flush();
      out_ += text;
      want_break(2);
    }
    if (rows.empty()) return;
    if (layout || columns == 1) {
      for (auto& row : rows)
        for (auto& cell : row) {
          if (cell.empty()) continue;
          want_break(2);
          flush();
          out_ += cell;
          want_break(2);
        }
      return;
    }
    std::string body;
    auto add_row = [&](const std::vector<std::string>& cells) {
      body += '|';
      for (size_t col = 0; col < columns; ++col) {
        std::string cell = col < cells.size() ? cells[col] : std::string();
        flatten_lines(cell);
        body += ' ';
        for (char ch : cell) {
          if (ch == '|') body += '\\';
          body += ch;
        }
        body += " |";
      }
    };
    add_row(rows[0]);
    body += "\n|";
    for (size_t col = 0; col < columns; ++col) body += " --- |";
    for (size_t r = 1; r < rows.size(); ++r) {
      body += '\n';
      add_row(rows[r]);
    }
    want_break(2);
    flush();
    out_ += body;
    want_break(2);
  }

  const MarkdownOptions& opt_;
  UrlResolver resolver_;
  std::string out_;
  size_t block_start_ = 0;
  int pending_break_ = 0;  // 0: none, 1: line break, 2: blank line
  bool pending_space_ = false;
  bool pending_hard_ = false;  // the pending line break is a <br>
  int strong_ = 0, em_ = 0, del_ = 0;
  bool in_link_ = false;
  std::vector<ListState> lists_;
};

// gumbo's memory comes from one arena per document: a bump allocator whose
// blocks are freed together, which is much faster than a malloc per node.
// The arena also bounds the parse: some malformed documents (thousands of
// nested lists, unclosed formatting elements reopened in every paragraph)
// make the HTML5 tree algorithms quadratic in time or in nodes. When the arena
// outgrows its budget or the parse its deadline, the allocator jumps back out
// of the parser, which holds no resources but arena memory, and the caller
// gets an exception.
struct ArenaBlock {
  ArenaBlock* next;
  size_t size;
  size_t used;
  alignas(16) unsigned char data[1];
};

struct GumboArena {
  ArenaBlock* head = nullptr;
  size_t reserved = 0;
  size_t limit = 0;
  void* last = nullptr;  // the most recent allocation, which a free can roll back
  unsigned calls = 0;
  size_t first_block = 0;
  std::chrono::steady_clock::time_point deadline;
  std::jmp_buf* escape = nullptr;
  bool out_of_budget = false;

  ~GumboArena() {
    while (head) {
      ArenaBlock* next = head->next;
      std::free(head);
      head = next;
    }
  }
};

constexpr size_t ARENA_ALIGN = 16;
constexpr size_t ARENA_MIN_BLOCK = 64 * 1024;
constexpr size_t ARENA_MAX_BLOCK = 8 * 1024 * 1024;
// gumbo's tree takes about eleven times the size of the page; one block that
// large up front saves growing through many (untouched pages cost nothing).
constexpr size_t ARENA_BYTES_PER_INPUT_BYTE = 12;
constexpr size_t ARENA_MAX_FIRST_BLOCK = 64 * 1024 * 1024;

// Plain functions without objects to destroy: the jump out must not skip
// a destructor.
void* arena_alloc(void* userdata, size_t size) {
  auto* a = static_cast<GumboArena*>(userdata);
  if ((++a->calls & 255) == 0 && std::chrono::steady_clock::now() > a->deadline) {
    a->out_of_budget = false;
    std::longjmp(*a->escape, 1);
  }
  size_t need = (size + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
  if (need == 0) need = ARENA_ALIGN;
  ArenaBlock* b = a->head;
  if (!b || b->size - b->used < need) {
    size_t block = b ? std::min(b->size * 2, ARENA_MAX_BLOCK) : a->first_block;
    block = std::max(block, need);
    if (a->reserved + block > a->limit) {
      a->out_of_budget = true;
      std::longjmp(*a->escape, 1);
    }
    auto* fresh = static_cast<ArenaBlock*>(std::malloc(offsetof(ArenaBlock, data) + block));
    if (!fresh) {
      a->out_of_budget = true;
      std::longjmp(*a->escape, 1);
    }
    fresh->next = b;
    fresh->size = block;
    fresh->used = 0;
    a->head = b = fresh;
    a->reserved += block;
  }
  void* p = b->data + b->used;
  b->used += need;
  a->last = p;
  return p;
}

void arena_free(void* userdata, void* ptr) {
  // Only the newest allocation can be given back; the rest goes with the arena.
  auto* a = static_cast<GumboArena*>(userdata);
  if (ptr && ptr == a->last && a->head) {
    a->head->used = static_cast<size_t>(static_cast<unsigned char*>(ptr) - a->head->data);
    a->last = nullptr;
  }
}

// gumbo sums up the value of a numeric character reference without a bound,
// so a long one ("&#xEEEEEEEE") wraps around and comes out as a stray byte
// that is not UTF-8, or swallows the text after it. Browsers show every
// reference beyond U+10FFFF as U+FFFD; such references are rewritten to that
// before parsing. Returns `html` itself when there is nothing to rewrite.
std::string_view tame_numeric_refs(std::string_view html, std::string& storage) {
  size_t copied = 0;
  for (size_t amp = html.find("&#"); amp != std::string_view::npos; amp = html.find("&#", amp + 2)) {
    size_t p = amp + 2;
    bool hex = p < html.size() && (html[p] == 'x' || html[p] == 'X');
    if (hex) ++p;
    size_t digits = p;
    uint64_t value = 0;
    for (; p < html.size(); ++p) {
      char c = html[p];
      int d = c >= '0' && c <= '9'             ? c - '0'
              : hex && c >= 'a' && c <= 'f'    ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F'    ? c - 'A' + 10
                                               : -1;
      if (d < 0) break;
      value = std::min<uint64_t>(value * (hex ? 16 : 10) + static_cast<uint64_t>(d), 0x110000);
    }
    if (p == digits || value <= 0x10FFFF) continue;
    if (copied == 0) storage.reserve(html.size());
    storage.append(html.substr(copied, digits - copied));
    storage += hex ? "FFFD" : "65533";
    copied = p;
  }
  if (copied == 0) return html;
  storage.append(html.substr(copied));
  return storage;
}

struct GumboDocument {
  GumboArena arena;
  GumboOutput* output = nullptr;
  std::string tamed;  // the document with its out-of-range references rewritten, when it had any

  explicit GumboDocument(std::string_view html) {
    html = tame_numeric_refs(html, tamed);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // parse errors are of no use here and cost memory
    options.allocator = arena_alloc;
    options.deallocator = arena_free;
    options.userdata = &arena;
    double megabytes = static_cast<double>(html.size()) / (1024.0 * 1024.0);
    arena.limit = 64 * 1024 * 1024 + 32 * html.size();
    arena.first_block = std::clamp(ARENA_BYTES_PER_INPUT_BYTE * html.size(), ARENA_MIN_BLOCK, ARENA_MAX_FIRST_BLOCK);
    arena.deadline = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(3000 + 2000 * megabytes));
    std::jmp_buf escape;
    arena.escape = &escape;
    if (setjmp(escape) == 0) output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!output)
      throw std::runtime_error(arena.out_of_budget ? "the HTML document needs too much memory to convert"
                                                   : "the HTML document takes too long to convert");
  }
  GumboDocument(const GumboDocument&) = delete;
  GumboDocument& operator=(const GumboDocument&) = delete;
};

// ---------------------------------------------------------------------------
// Code in Markdown source is protected from the HTML parser: "`std::vector<int>`"
// must not lose its "<int>".

constexpr std::string_view TOKEN_OPEN = "\xEE\x80\x80";   // U+E000
constexpr std::string_view TOKEN_CLOSE = "\xEE\x80\x81";  // U+E001

std::string protect_code(std::string_view text, std::vector<std::string>& saved) {
  std::string out;
  out.reserve(text.size());
  auto token = [&](std::string_view original) {
    out += TOKEN_OPEN;
    out += std::to_string(saved.size());
    out += TOKEN_CLOSE;
    saved.emplace_back(original);
  };
  size_t i = 0, n = text.size();
  bool line_start = true;
  while (i < n) {
    if (line_start) {
      // A fence: "```" or "~~~" (any indentation), up to a closing fence of
      // the same character and at least the same length, or the end.
      size_t j = i;
      while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j < n && (text[j] == '`' || text[j] == '~')) {
        char f = text[j];
        size_t k = j;
        while (k < n && text[k] == f) ++k;
        size_t len = k - j;
        size_t eol = text.find('\n', k);
        std::string_view info = text.substr(k, (eol == std::string_view::npos ? n : eol) - k);
        if (len >= 3 && (f == '~' || info.find('`') == std::string_view::npos)) {
          size_t end = n;
          size_t p = eol == std::string_view::npos ? n : eol + 1;
          while (p < n) {
            size_t line_end = text.find('\n', p);
            if (line_end == std::string_view::npos) line_end = n;
            std::string_view line = strip(text.substr(p, line_end - p));
            if (line.size() >= len && line.find_first_not_of(f) == std::string_view::npos) {
              end = line_end;
              break;
            }
            p = line_end + 1;
          }
          out.append(text.substr(i, j - i));
          token(text.substr(j, end - j));
          i = end;
          line_start = false;
          continue;
        }
      }
    }
    char c = text[i];
    if (c == '`') {
      size_t k = i;
      while (k < n && text[k] == '`') ++k;
      size_t len = k - i;
      // The closing run has exactly the same length.
      size_t p = k;
      size_t close = std::string_view::npos;
      while (p < n) {
        size_t q = text.find('`', p);
        if (q == std::string_view::npos) break;
        size_t r = q;
        while (r < n && text[r] == '`') ++r;
        if (r - q == len) {
          close = q;
          break;
        }
        p = r;
      }
      if (close != std::string_view::npos) {
        token(text.substr(i, close + len - i));
        i = close + len;
      } else {
        out.append(text.substr(i, len));
        i = k;
      }
      line_start = false;
      continue;
    }
    out += c;
    line_start = c == '\n';
    ++i;
  }
  return out;
}

std::string restore_code(std::string_view text, const std::vector<std::string>& saved) {
  if (saved.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (true) {
    size_t open = text.find(TOKEN_OPEN, i);
    if (open == std::string_view::npos) break;
    size_t digits = open + TOKEN_OPEN.size();
    size_t close = text.find(TOKEN_CLOSE, digits);
    size_t index = 0;
    bool ok = close != std::string_view::npos && close > digits && close - digits < 10;
    for (size_t k = digits; ok && k < close; ++k) {
      if (!is_ascii_digit(text[k])) ok = false;
      index = index * 10 + (text[k] - '0');
    }
    ok = ok && index < saved.size();
    out.append(text.substr(i, open - i));
    if (ok) {
      out += saved[index];
      i = close + TOKEN_CLOSE.size();
    } else {
      out += TOKEN_OPEN;
      i = digits;
    }
  }
  out.append(text.substr(i));
  return out;
}

bool has_markup(std::string_view text) {
  for (size_t p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1))
    if (p + 1 < text.size() && (is_ascii_alpha(text[p + 1]) || text[p + 1] == '/')) return true;
  return false;
}

std::string fold_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t run = 0;
  for (char c : text) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out += c;
  }
  return out;
}

std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.append(text.substr(i, lt - i));
    i = gt + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string decode_char_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    i = decode_one(text, amp, out);
  }
  out.append(text.substr(i));
  return out;
}

void _TextExtractor::feed(std::string_view html) {
  ExtractHandler handler{pieces_, skip_depth_, in_head_, {}};
  tokenize(html, handler);
}

std::string _TextExtractor::joined() const {
  size_t total = 0;
  for (const auto& p : pieces_) total += p.size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t k = 0; k < pieces_.size(); ++k) {
    if (k) out += ' ';
    out += pieces_[k];
  }
  return out;
}

std::string html_visible_text(std::string_view html) {
  _TextExtractor extractor;
  extractor.feed(html);
  std::string joined = extractor.joined();
  std::string out;
  out.reserve(joined.size());
  for (std::string_view line : split_lines(joined)) {
    line = strip(line);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out.append(line);
  }
  return out;
}

std::string convert_html_to_markdown(std::string_view html, const MarkdownOptions& options) {
  GumboDocument doc(html);
  MarkdownWriter writer(options);
  return writer.run(doc.output->document);
}

std::string html_to_markdown(std::string_view text) {
  if (!has_markup(text)) return std::string(text);
  try {
    std::vector<std::string> saved;
    std::string protected_text = protect_code(text, saved);
    if (!has_markup(protected_text)) return std::string(text);  // the only tags were inside code
    MarkdownOptions options;
    options.markdown_text = true;
    std::string converted = fold_line_breaks(convert_html_to_markdown(protected_text, options));
    return std::string(strip(restore_code(converted, saved)));
  } catch (...) {
    log_exception("html_to_markdown");
    return strip_tags(text);
  }
}

}  // namespace zelkor::text
