#include "api/chunk_scanner.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "text/lines.h"
#include "text/utf8_scan.h"

namespace zelkor::api::detail {
namespace {

// Bytes that end a plain run inside a JSON string: the quote, the escape
// and the control characters.
constexpr std::array<bool, 256> STRING_STOP = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Whether a member's key is `name`: the length is compared first, inline, so
// the usual key that is none of ours costs a compare and a branch.
template <size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// A strict reader of the JSON text of one chunk for the shapes servers send
// with nearly every line. It accepts only what the general parser accepts
// and reads it the same way; anything it is not sure of (escaped keys,
// repeated members of interest, surrogate escapes, exponents, deep nesting,
// typed content parts, error objects) makes it give up, and the chunk goes
// to the general parser. The text is already valid UTF-8.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool scan(ChunkScan& r) {
    ws();
    if (!object([&](std::string_view key) { return top_member(key, r); })) return false;
    ws();
    if (p_ != end_) return false;
    // An error object without choices ends the answer; the general path
    // reads it.
    if (error_ && !r.has_choice) return false;
    return true;
  }

  /// Reads a string that spans the whole text, into `out`.
  bool whole_string(std::string* out) { return string(out) && p_ == end_; }

  /// The string values read into the delta's texts: how many, and where the
  /// last one's token (quotes included) lies in the text.
  int texts() const { return texts_; }
  const char* text_begin() const { return text_begin_; }
  const char* text_end() const { return text_end_; }
  std::string* text_field() const { return text_field_; }

 private:
  static constexpr int MAX_DEPTH = 64;

  void ws() {
    // Servers mostly send no blanks between tokens, and a byte above the
    // blank is none: the usual case costs one comparison.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }

  // Moves past the bytes of a string that need no decoding, eight at a time
  // while eight are left: a byte of the word is marked when it is a quote, a
  // backslash or a control character. Marks above a marked byte may be false
  // (a borrow), the lowest is exact: it is where the run ends.
  void skip_plain() {
    static_assert(std::endian::native == std::endian::little, "the first byte in memory is the word's lowest");
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      uint64_t quote = w ^ (ONES * '"');
      uint64_t escape = w ^ (ONES * '\\');
      uint64_t stop = (((quote - ONES) & ~quote) | ((escape - ONES) & ~escape) | (w - ONES * 0x20)) & ~w & HIGH;
      if (stop) {
        p_ += std::countr_zero(stop) / 8;
        return;
      }
      p_ += 8;
    }
    while (p_ != end_ && !STRING_STOP[static_cast<unsigned char>(*p_)]) ++p_;
  }
  bool peek(char c) const { return p_ != end_ && *p_ == c; }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // An object whose members go to `member(key)`, which reads the value.
  template <class F>
  bool object(F&& member) {
    if (!peek('{')) return false;
    ++p_;
    ws();
    if (peek('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!plain_key(key)) return false;
      ws();
      if (!peek(':')) return false;
      ++p_;
      ws();
      if (!member(key)) return false;
      ws();
      if (peek(',')) {
        ++p_;
        ws();
        continue;
      }
      if (peek('}')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // A key without escapes (an escaped key could spell a member we read).
  bool plain_key(std::string_view& key) {
    if (!peek('"')) return false;
    const char* start = ++p_;
    skip_plain();
    if (p_ == end_ || *p_ != '"') return false;
    key = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // A string, decoded into `out` when given.
  bool string(std::string* out) {
    if (!peek('"')) return false;
    ++p_;
    for (;;) {
      const char* run = p_;
      skip_plain();
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a raw control character
      if (++p_ == end_) return false;
      char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the general parser
          if (out) text::utf8_append(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
  }

  // A number's text. The general parser rejects numbers beyond the double
  // range; those (and very long numbers) are not judged here.
  bool number(std::string_view& text) {
    const char* start = p_;
    if (peek('-')) ++p_;
    if (peek('0')) {
      ++p_;
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (peek('.')) {
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool exponent = peek('e') || peek('E');
    if (exponent) {
      ++p_;
      if (peek('+') || peek('-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    text = std::string_view(start, static_cast<size_t>(p_ - start));
    if (text.size() > 300) return false;
    if (exponent) {
      double v;
      auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      if (res.ec != std::errc() || !std::isfinite(v)) return false;  // out of range: the general parser decides
    }
    return true;
  }

  bool skip_value(int depth = 0) {
    if (depth > MAX_DEPTH || p_ == end_) return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case '{':
        return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[':
        return array([&](size_t) { return skip_value(depth + 1); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        std::string_view n;
        return number(n);
      }
    }
  }

  template <class F>
  bool array(F&& element) {
    if (!peek('[')) return false;
    ++p_;
    ws();
    if (peek(']')) {
      ++p_;
      return true;
    }
    for (size_t i = 0;; ++i) {
      if (!element(i)) return false;
      ws();
      if (peek(',')) {
        ++p_;
        ws();
        continue;
      }
      if (peek(']')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // A member read once; a second copy of it would need the general parser's
  // rule for repeated keys.
  static bool first_time(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  bool top_member(std::string_view key, ChunkScan& r) {
    if (is(key, "choices")) {
      if (!first_time(top_seen_, 1)) return false;
      if (peek('{')) return false;  // malformed: the general path counts it
      if (!peek('[')) return skip_value();
      return array([&](size_t i) {
        if (i > 0) return skip_value(1);
        r.has_choice = true;
        if (!peek('{')) return skip_value(1);
        unsigned seen = 0;
        return object([&](std::string_view k) {
          if (is(k, "delta")) {
            if (!first_time(seen, 1)) return false;
            if (!peek('{')) return skip_value(2);
            return delta(r.delta);
          }
          if (is(k, "finish_reason")) {
            if (!first_time(seen, 2)) return false;
            if (!peek('"')) return skip_value(2);
            return string(&r.finish);
          }
          return skip_value(2);
        });
      });
    }
    if (is(key, "usage")) {
      if (!first_time(top_seen_, 2)) return false;
      if (!peek('{')) return skip_value();
      unsigned seen = 0;
      // A count is an integer; prompt tokens only above zero (a zero says
      // nothing of the conversation), completion tokens from zero.
      auto count = [&](unsigned bit, long long minimum, std::optional<long long>& into) {
        if (!first_time(seen, bit)) return false;
        if (!(peek('-') || (p_ != end_ && *p_ >= '0' && *p_ <= '9'))) return skip_value(1);
        std::string_view n;
        if (!number(n)) return false;
        if (n.find_first_of(".eE") != std::string_view::npos) return true;  // not an integer: no count
        if (n.front() == '-') return true;                        // not positive
        if (n.size() > 18) return false;
        long long v = 0;
        for (char c : n) v = v * 10 + (c - '0');
        if (v >= minimum) into = v;
        return true;
      };
      return object([&](std::string_view k) {
        if (is(k, "prompt_tokens")) return count(1, 1, r.prompt_tokens);
        if (is(k, "completion_tokens")) return count(2, 0, r.completion_tokens);
        return skip_value(1);
      });
    }
    if (is(key, "error")) {
      if (!first_time(top_seen_, 4)) return false;
      if (literal("null")) return true;
      error_ = true;
      return skip_value();
    }
    return skip_value();
  }

  bool delta(ChunkScan::Delta& d) {
    unsigned seen = 0;
    auto text = [&](unsigned bit, std::string& into) {
      if (!first_time(seen, bit)) return false;
      if (!peek('"')) return skip_value(3);  // only text counts
      return text_value(into);
    };
    return object([&](std::string_view k) {
      if (is(k, "content")) {
        if (!first_time(seen, 1)) return false;
        if (literal("null")) return true;
        if (!peek('"')) return false;  // typed parts and the like
        return text_value(d.content);
      }
      if (is(k, "reasoning_content")) return text(2, d.reasoning_content);
      if (is(k, "reasoning")) return text(4, d.reasoning);
      if (is(k, "refusal")) return text(8, d.refusal);
      if (is(k, "tool_calls")) {
        if (!first_time(seen, 16)) return false;
        if (!peek('[')) return skip_value(3);
        return array([&](size_t) {
          const char* start = p_;
          if (!skip_value(4)) return false;
          d.tool_calls.emplace_back(start, static_cast<size_t>(p_ - start));
          return true;
        });
      }
      return skip_value(3);
    });
  }

  bool text_value(std::string& into) {
    const char* begin = p_;
    if (!string(&into)) return false;
    ++texts_;
    text_begin_ = begin;
    text_end_ = p_;
    text_field_ = &into;
    return true;
  }

  const char* p_;
  const char* end_;
  unsigned top_seen_ = 0;
  bool error_ = false;
  int texts_ = 0;
  const char* text_begin_ = nullptr;
  const char* text_end_ = nullptr;
  std::string* text_field_ = nullptr;
};

}  // namespace

bool scan_chunk(std::string_view text, ChunkScan& result) { return ChunkScanner(text).scan(result); }

bool ChunkReader::remembered(std::string_view text, ChunkScan& result, bool check_utf8) {
  if (!field_ || text.size() < prefix_.size() + suffix_.size() + 2 || !text.starts_with(prefix_) ||
      !text.ends_with(suffix_))
    return false;
  // The bytes around the text are the last chunk's, so a string token in
  // between leaves the reading where it left the last one: only the text
  // differs. Anything else between them is read in full.
  std::string_view middle = text.substr(prefix_.size(), text.size() - prefix_.size() - suffix_.size());
  // The bytes around it are ASCII at the joins (a quote on either side), so
  // the whole is valid UTF-8 exactly when the middle is.
  if (check_utf8) {
    bool ascii = true;
    for (char c : middle) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (!ascii && !text::utf8_valid(middle)) return false;
  }
  ChunkScanner value(middle);
  std::string& into = result.delta.*field_;
  if (!value.whole_string(&into)) {
    into.clear();
    return false;
  }
  // The remembered chunk had no other text and no tool calls.
  result.prompt_tokens = shape_.prompt_tokens;
  result.completion_tokens = shape_.completion_tokens;
  result.has_choice = shape_.has_choice;
  result.finish = shape_.finish;
  return true;
}

bool ChunkReader::read_remembered(std::string_view text, ChunkScan& result) { return remembered(text, result, true); }

bool ChunkReader::read(std::string_view text, ChunkScan& result) {
  if (remembered(text, result, false)) return true;
  field_ = nullptr;
  ChunkScanner scanner(text);
  if (!scanner.scan(result)) return false;
  // Remembered when one string value is the chunk's only text and nothing
  // else refers into the chunk's bytes.
  if (scanner.texts() != 1 || !result.delta.tool_calls.empty()) return true;
  std::string* field = scanner.text_field();
  ChunkScan::Delta& d = result.delta;
  for (auto member : {&ChunkScan::Delta::content, &ChunkScan::Delta::reasoning_content, &ChunkScan::Delta::reasoning,
                      &ChunkScan::Delta::refusal})
    if (&(d.*member) == field) field_ = member;
  if (!field_) return true;
  prefix_.assign(text.data(), static_cast<size_t>(scanner.text_begin() - text.data()));
  suffix_.assign(scanner.text_end(), static_cast<size_t>(text.data() + text.size() - scanner.text_end()));
  shape_ = result;
  (shape_.delta.*field_).clear();
  return true;
}

}  // namespace zelkor::api::detail
