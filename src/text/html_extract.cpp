#include "text/html.h"
// The text extractor for web pages.
#include <algorithm>
#include <cstring>

#include "text/html_detail.h"
#include "text/lines.h"

namespace zelkor::text {
namespace {

using namespace html_detail;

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

}  // namespace

void TextExtractor::feed(std::string_view html) {
  ExtractHandler handler{pieces_, skip_depth_, in_head_, {}};
  tokenize(html, handler);
}

std::string TextExtractor::joined() const {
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
  TextExtractor extractor;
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

}  // namespace zelkor::text
