#pragma once
// The parts of the HTML layer that its source files share: character
// classes, the gumbo tree helpers, link resolution and the bounded parse.
// Internal to src/text/html_*.cpp.
#include <curl/curl.h>
#include <gumbo.h>

#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor::text::html_detail {

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/// Decodes the reference that starts at s[i] == '&' into out; returns the
/// index just past what it consumed.
size_t decode_one(std::string_view s, size_t i, std::string& out);

// ---------------------------------------------------------------------------
// gumbo's tree

const GumboVector& kids(const GumboNode* n);
const char* attr(const GumboNode* n, const char* name);
std::string_view attr_view(const GumboNode* n, const char* name);
bool is_skipped_element(GumboTag t);
bool is_block_element(GumboTag t);
bool is_hidden(const GumboNode* n);
void flatten_lines(std::string& s);
size_t longest_run(std::string_view s, char c);
void collect_text(const GumboNode* root, std::string& out);
std::string code_language(const GumboNode* pre);
std::string link_destination(std::string_view url);
std::string link_title(std::string_view title);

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

struct GumboDocument {
  GumboArena arena;
  GumboOutput* output = nullptr;
  std::string tamed;  // the document with its out-of-range references rewritten, when it had any

  explicit GumboDocument(std::string_view html);

  GumboDocument(const GumboDocument&) = delete;
  GumboDocument& operator=(const GumboDocument&) = delete;
};

}  // namespace zelkor::text::html_detail
