#include "text/html_detail.h"
// The walk over gumbo's tree, link resolution and the bounded parse.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "text/lines.h"

namespace zelkor::text::html_detail {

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

namespace {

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

}  // namespace

GumboDocument::GumboDocument(std::string_view html) {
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
}  // namespace zelkor::text::html_detail
