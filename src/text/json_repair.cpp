/*
 * Turns text that is JSON, or close to it, into an ordered JSON value. Strict parsing first counts
 * the brackets and builds a value only when the nesting is within the limit. Repair trims the
 * text, cuts out a candidate span and offers the strict parser one rewritten copy after another;
 * the first copy that gives a list or an object wins. If none does, a recursive literal reader
 * walks the candidate itself, its methods sharing one position in the text. The rewrites are plain
 * text passes that never check their own output, so the parser is the judge and the order of
 * attempts decides which reading is returned.
 */
#include "text/json_repair.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "text/lines.h"
#include "text/quoted.h"
#include "text/utf8_scan.h"

namespace zelkor::text {

using Json = nlohmann::ordered_json;
namespace {

// Plain comparisons keep the result independent of the locale, and a char with a negative value (a
// non-ASCII byte) is simply not a space.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
// A character that joins a word: letters, digits, underscore. Bytes of
// non-ASCII characters count as letters, which is what they nearly always are
// next to a literal.
bool is_word_byte(char c) { return is_ident_char(c) || static_cast<unsigned char>(c) >= 0x80; }

/// True when `value` nests lists and objects deeper than `limit`. Iterative,
/// so it is safe on any value.
bool too_deep(const Json& value, int limit) {
  if (!value.is_structured()) return false;
  // Each entry pairs a container with its own depth, and the outermost one counts as 1. With limit
  // 1, [1] passes, while [[1]] pushes its inner list at depth 2 and is refused.
  std::vector<std::pair<const Json*, int>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    for (const auto& child : *v)
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

/// True when the brackets of a JSON text (outside its strings) nest deeper
/// than `limit`. Stops at the first bracket past the limit, so hostile
/// nesting is refused before any of it is built.
bool text_too_deep(std::string_view s, int limit) {
  int depth = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      while (p < end) {
        char d = *p++;
        // An escaped character is stepped over unread, so the quote in \" does not end the string
        // and brackets after it stay uncounted.
        if (d == '\\') {
          if (p < end) ++p;
        } else if (d == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket can take the count below zero. That does no harm to the result,
      // since a text with an unmatched closer is not JSON and the parser refuses it.
      --depth;
    }
  }
  return false;
}

/// Standard JSON, or nothing. Values nested too deeply count as unreadable.
std::optional<Json> parse_standard(std::string_view s) {
  if (text_too_deep(s, MAX_JSON_DEPTH)) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, which must be turned into
  // nullopt before anyone uses it. Scalars pass here: the text 5 gives the number 5.
  Json v = Json::parse(s.begin(), s.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// The relaxed literal reader.

class LiteralReader {
 public:
  // The reader keeps only a view, so the text must outlive it. A method that succeeds leaves pos_
  // just after what it read. After a failure pos_ may stand anywhere, so callers give up at once;
  // the joining of adjacent strings is the exception and restores it.
  explicit LiteralReader(std::string_view s) : s_(s) {}

 private:
  struct Value {
    Json json;
    bool text_keys = true;  // an object whose keys were all text
  };

  std::string_view s_;
  size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches none of the characters the callers compare with, so they can test
  // for a comma or a bracket without a separate end check.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  // Passes over white space, comments from # to the end of the line, and a backslash directly
  // before a newline. A comment stops at its newline, which the next turn of the loop takes as
  // white space.
  void skip() {
    while (!at_end()) {
      char c = s_[pos_];
      if (is_ascii_space(c)) {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && s_[pos_] != '\n') ++pos_;
      } else if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else {
        break;
      }
    }
  }

  // Picks the reader from the first character after white space. Lists and objects call back here
  // with depth + 1, so the check on depth bounds the recursion and with it the use of the call
  // stack.
  std::optional<Value> value(int depth) {
    if (depth > MAX_JSON_DEPTH) return std::nullopt;
    skip();
    if (at_end()) return std::nullopt;
    char c = peek();
    if (c == '[') return sequence(depth, ']');
    if (c == '(') return sequence(depth, ')');
    if (c == '{') return mapping(depth);
    // A prefix letter counts only when a quote follows directly. Without that test a bare word
    // such as "rest" would be taken for a string.
    if (c == '\'' || c == '"' || ((c == 'r' || c == 'R' || c == 'u' || c == 'U') && pos_ + 1 < s_.size() &&
                                  (s_[pos_ + 1] == '\'' || s_[pos_ + 1] == '"'))) {
      std::string joined;
      bool any = false;
      while (true) {
        skip();
        // Adjacent strings are joined, so 'a' "b" gives ab. When the next piece is not a complete
        // string, the position goes back to its start and the caller judges what stands there;
        // after 'a' an unclosed 'b leaves a quote where a comma or bracket is needed, and the
        // whole text is refused.
        size_t save = pos_;
        auto piece = string_literal();
        if (!piece) {
          pos_ = save;
          break;
        }
        joined += *piece;
        any = true;
      }
      if (!any) return std::nullopt;
      // Byte escapes aside, the source text may itself hold ill-formed UTF-8, and the JSON library
      // throws by default when it writes such a string out. Cleaning the joined text once covers
      // all the pieces.
      return Value{Json(text::utf8_sanitize(joined))};
    }
    if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return number();
    if (is_ident_start(c)) {
      size_t start = pos_;
      while (!at_end() && is_ident_char(s_[pos_])) ++pos_;
      std::string_view word = s_.substr(start, pos_ - start);
      if (word == "True") return Value{Json(true)};
      if (word == "False") return Value{Json(false)};
      if (word == "None") return Value{Json(nullptr)};
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Reads a list or a tuple after its opening bracket; both become a JSON array. The caller passes
  // the closing character that must end it, so [1) is refused.
  std::optional<Value> sequence(int depth, char close) {
    ++pos_;
    Json out = Json::array();
    bool text_keys = true;
    size_t count = 0;
    bool trailing_comma = false;
    while (true) {
      skip();
      if (at_end()) return std::nullopt;
      if (peek() == close) {
        ++pos_;
        break;
      }
      // Past the first item, a new one needs a comma before it. One comma before the closer is
      // fine, but [1,,2] fails because value() finds a comma where an item should start.
      if (count > 0 && !trailing_comma) return std::nullopt;
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      text_keys = text_keys && v->text_keys;
      out.push_back(std::move(v->json));
      ++count;
      skip();
      trailing_comma = false;
      if (peek() == ',') {
        ++pos_;
        trailing_comma = true;
      } else if (peek() != close) {
        return std::nullopt;
      }
    }
    // "(x)" is a parenthesised value, not a tuple.
    if (close == ')' && count == 1 && !trailing_comma) {
      // The flag travels with the unwrapped value, so ({1: 2}) is treated at top level just like
      // {1: 2}. A comma makes the difference: (5,) stays a list of one item.
      Value single{std::move(out[0]), text_keys};
      return single;
    }
    (void)text_keys;
    // A list reports true whatever its items held, because the flag describes an object's own keys
    // only.
    return Value{std::move(out), true};
  }

  std::optional<Value> mapping(int depth) {
    ++pos_;
    Json out = Json::object();
    bool text_keys = true;
    bool first = true;
    bool after_comma = false;
    while (true) {
      skip();
      if (at_end()) return std::nullopt;
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (!first && !after_comma) return std::nullopt;
      // Keys go through the general value reader, so joined strings and parenthesised strings work
      // as keys too. Its result is checked below, since it may be of a kind that cannot be a key.
      auto key = value(depth + 1);
      if (!key) return std::nullopt;
      skip();
      // A set ({1, 2}) has no JSON form: it does not count.
      if (peek() != ':') return std::nullopt;
      ++pos_;
      auto val = value(depth + 1);
      if (!val) return std::nullopt;
      std::string name;
      if (key->json.is_string()) {
        name = key->json.get<std::string>();
      } else if (key->json.is_structured()) {
        return std::nullopt;  // lists and objects cannot be keys
      } else {
        // The entry is kept under a text form of its key, but the object is marked so that read()
        // can refuse it at top level.
        text_keys = false;
        name = value_text(key->json);
      }
      // A repeated key overwrites the earlier value and keeps the place of its first appearance:
      // {'a': 1, 'b': 2, 'a': 3} gives a = 3, then b = 2.
      out[name] = std::move(val->json);
      first = false;
      skip();
      after_comma = false;
      if (peek() == ',') {
        ++pos_;
        after_comma = true;
      } else if (peek() != '}') {
        return std::nullopt;
      }
    }
    return Value{std::move(out), text_keys};
  }

  // Reads exactly n hex digits, and moves pos_ and sets the output only when all of them are
  // valid. Callers ask for at most 8, which is what fits in 32 bits.
  bool hex_digits(size_t n, uint32_t* out) {
    if (pos_ + n > s_.size()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    pos_ += n;
    *out = v;
    return true;
  }

  // Reads one quoted string with its optional prefix and returns the decoded content, or nothing
  // when no string starts here or it is not closed.
  std::optional<std::string> string_literal() {
    bool raw = false;
    if (!at_end() && (peek() == 'r' || peek() == 'R' || peek() == 'u' || peek() == 'U')) {
      if (pos_ + 1 >= s_.size() || (s_[pos_ + 1] != '\'' && s_[pos_ + 1] != '"')) return std::nullopt;
      raw = peek() == 'r' || peek() == 'R';
      ++pos_;
    }
    if (at_end() || (peek() != '\'' && peek() != '"')) return std::nullopt;
    char q = peek();
    // Needs two more quotes of the same kind. An empty string such as '' followed by a comma fails
    // this test, opens with one quote and closes at the next.
    bool triple = pos_ + 2 < s_.size() && s_[pos_ + 1] == q && s_[pos_ + 2] == q;
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (at_end()) return std::nullopt;
      char c = s_[pos_];
      if (c == q) {
        if (!triple) {
          ++pos_;
          return out;
        }
        // Inside a triple-quoted string, one or two quotes in a row are content, so a quote is
        // added to the text unless it starts a run of three.
        if (pos_ + 2 < s_.size() && s_[pos_ + 1] == q && s_[pos_ + 2] == q) {
          pos_ += 3;
          return out;
        }
        out += c;
        ++pos_;
        continue;
      }
      // A string with single delimiters must end on its own line; a newline is accepted only in
      // triple quotes or after a backslash.
      if (c == '\n' && !triple) return std::nullopt;
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return std::nullopt;
      char e = s_[pos_ + 1];
      // Raw strings keep the backslash and the character after it. Taking both at once means that
      // in r'\'' the middle quote does not end the string, and the result is a backslash and a
      // quote.
      if (raw) {
        out += c;
        out += e;
        pos_ += 2;
        continue;
      }
      // The position moves past the escape letter before the switch, because hex_digits and the
      // octal loop read from pos_.
      pos_ += 2;
      uint32_t cp = 0;
      switch (e) {
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x':
          if (!hex_digits(2, &cp)) return std::nullopt;
          utf8_append(out, cp);
          break;
        case 'u':
          if (!hex_digits(4, &cp)) return std::nullopt;
          utf8_append(out, cp);
          break;
        case 'U':
          if (!hex_digits(8, &cp)) return std::nullopt;
          utf8_append(out, cp);
          break;
        default:
          if (e >= '0' && e <= '7') {
            cp = static_cast<uint32_t>(e - '0');
            // Takes up to two more octal digits: for \101 the value goes 1, 8, 65, which is the
            // letter A. A fourth digit would be ordinary text.
            for (int k = 0; k < 2 && !at_end() && peek() >= '0' && peek() <= '7'; ++k)
              cp = cp * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
            utf8_append(out, cp);
          } else {
            // Unknown escapes keep their backslash.
            out += '\\';
            out += e;
          }
      }
    }
  }

  std::optional<Value> number() {
    bool negative = false;
    // Signs may repeat and may have white space between them: --5 is 5 and - 5 is -5. The sign is
    // kept apart from the digits and applied at the end.
    while (!at_end() && (peek() == '+' || peek() == '-')) {
      if (peek() == '-') negative = !negative;
      ++pos_;
      skip();
    }
    size_t start = pos_;
    std::string digits;
    bool is_float = false;
    auto read_digits = [&](bool hex) {
      size_t n = 0;
      while (!at_end()) {
        char c = peek();
        bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (ok) {
          digits += c;
          ++pos_;
          // An underscore is dropped only between two digits, so 1_000 gives 1000. In 1__0 reading
          // stops at the first underscore and the text is then refused.
          ++n;
        } else if (c == '_' && n > 0 && pos_ + 1 < s_.size() &&
                   (hex ? std::isxdigit(static_cast<unsigned char>(s_[pos_ + 1])) != 0
                        : (s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9'))) {
          ++pos_;
        } else {
          break;
        }
      }
      return n;
    };
    if (peek() == '0' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
      pos_ += 2;
      if (read_digits(true) == 0) return std::nullopt;
      errno = 0;
      unsigned long long v = std::strtoull(digits.c_str(), nullptr, 16);
      // The largest hex value taken is 0x7FFFFFFFFFFFFFFF. Anything above is refused rather than
      // turned into a float, and the negation below cannot overflow.
      if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
      auto sv = static_cast<int64_t>(v);
      return Value{Json(negative ? -sv : sv)};
    }
    size_t int_digits = read_digits(false);
    if (peek() == '.') {
      is_float = true;
      digits += '.';
      ++pos_;
      size_t frac = read_digits(false);
      // Digits on one side of the point are enough: 5. and .5 are floats, a lone point is nothing.
      if (int_digits == 0 && frac == 0) return std::nullopt;
    } else if (int_digits == 0) {
      return std::nullopt;
    }
    if (peek() == 'e' || peek() == 'E') {
      // An e without exponent digits is given back. In 5e+ the position returns to the e, and the
      // check for a following word character then refuses the text.
      size_t save = pos_;
      std::string save_digits = digits;
      digits += 'e';
      ++pos_;
      if (peek() == '+' || peek() == '-') digits += s_[pos_++];
      if (read_digits(false) == 0) {
        pos_ = save;
        digits = save_digits;
      } else {
        is_float = true;
      }
    }
    if (pos_ == start) return std::nullopt;
    if (!at_end() && is_ident_char(peek())) return std::nullopt;  // "1abc", "5j"
    if (!is_float) {
      // Leading zeros are not a decimal literal ("007"), except zero itself.
      if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos)
        return std::nullopt;
      errno = 0;
      long long v = std::strtoll(digits.c_str(), nullptr, 10);
      // The digits carry no sign here, so v is never negative and -v cannot overflow. An integer
      // beyond 64 bits falls through to a double: 9223372036854775808 becomes about 9.22e18.
      if (errno != ERANGE) return Value{Json(static_cast<int64_t>(negative ? -v : v))};
      double d = std::strtod(digits.c_str(), nullptr);
      return Value{Json(negative ? -d : d)};
    }
    double d = std::strtod(digits.c_str(), nullptr);
    return Value{Json(negative ? -d : d)};
  }

 public:
  // The outcome at top level, with the text-key rule applied.
  static std::optional<Json> read(std::string_view s) {
    LiteralReader r(s);
    r.skip();
    auto v = r.value(0);
    if (!v) return std::nullopt;
    r.skip();
    // The whole text must be one literal; anything after it other than white space and comments
    // makes the reading fail.
    if (!r.at_end()) return std::nullopt;
    if (v->json.is_array()) return std::move(v->json);
    // Only the outermost object's flag is looked at, so {1: 2} is refused while [{1: 2}] is
    // accepted.
    if (v->json.is_object() && v->text_keys) return std::move(v->json);
    return std::nullopt;
  }
};

// ---------------------------------------------------------------------------
// Lazily built repair variants.

struct Variants {
  // Must be set before the first getter call, since every rewrite starts from it. Each rewrite is
  // built once, on first use, and some build on others: LT() starts from T(), and C() from LT().
  // Views into the cached strings stay valid as long as this object does.
  std::string_view candidate;
  std::optional<std::string> t, l, lt, s, ts, k, lk, ks, complete;

  const std::string& T() {
    if (!t) t = detail::_strip_trailing_commas(candidate);
    return *t;
  }
  const std::string& L() {
    if (!l) l = detail::_normalize_literals(candidate);
    return *l;
  }
  const std::string& LT() {
    if (!lt) lt = detail::_normalize_literals(T());
    return *lt;
  }
  const std::string& S() {
    if (!s) s = detail::_swap_quotes(candidate);
    return *s;
  }
  const std::string& TS() {
    if (!ts) ts = detail::_strip_trailing_commas(S());
    return *ts;
  }
  const std::string& K() {
    if (!k) k = detail::_quote_bare_keys(candidate);
    return *k;
  }
  const std::string& LK() {
    if (!lk) lk = detail::_normalize_literals(K());
    return *lk;
  }
  const std::string& KS() {
    if (!ks) ks = detail::_quote_bare_keys(S());
    return *ks;
  }
  const std::string& C() {
    if (!complete) complete = detail::_complete_json(LT());
    return *complete;
  }
};

// Cuts away prose around the data: from 'Result: {"a": 1} ok' it keeps {"a": 1}. An object cut off
// before its closing brace has no such span, so the text is returned whole and the bracket
// completion can still finish it.
std::string_view choose_candidate(std::string_view t) {
  size_t open = t.find('{');
  size_t close = t.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    return t.substr(open, close - open + 1);
  if (!t.empty() && t[0] == '[') {
    size_t last = t.rfind(']');
    if (last != std::string_view::npos && last > 0) return t.substr(0, last + 1);
    return t;
  }
  return t;
}

/// The repair, skipping a text already known to fail (the caller's plain
/// parse of the same trimmed text).
std::optional<Json> repair(std::string_view text, std::string_view known_bad) {
  std::string_view trimmed = strip(text);
  if (trimmed.empty()) return std::nullopt;
  Variants v;
  v.candidate = choose_candidate(trimmed);
  // Holds views of the texts already tried, so a rewrite that changed nothing is not parsed again.
  // The views point into v and the caller's text, both of which outlive this list.
  std::vector<std::string_view> tried;
  if (!known_bad.empty()) tried.push_back(known_bad);
  auto attempt = [&](std::string_view s) -> std::optional<Json> {
    for (auto t : tried)
      if (t.size() == s.size() && t == s) return std::nullopt;
    tried.push_back(s);
    auto parsed = parse_standard(s);
    // A bare string or number that parses is passed over, because repair gives only lists and
    // objects.
    if (parsed && parsed->is_structured()) return parsed;
    return std::nullopt;
  };
  using Getter = std::string_view (*)(Variants&);
  // Function pointers put off the work: a rewrite is made when its turn comes, so a candidate that
  // parses at once costs no rewriting.
  static const Getter order[] = {
      [](Variants& x) { return x.candidate; },
      [](Variants& x) { return std::string_view(x.T()); },
      [](Variants& x) { return std::string_view(x.L()); },
      [](Variants& x) { return std::string_view(x.LT()); },
      [](Variants& x) { return std::string_view(x.S()); },
      [](Variants& x) { return std::string_view(x.TS()); },
      [](Variants& x) { return std::string_view(x.K()); },
      [](Variants& x) { return std::string_view(x.LK()); },
      [](Variants& x) { return std::string_view(x.KS()); },
      [](Variants& x) { return std::string_view(x.C()); },
  };
  for (auto get : order)
    if (auto r = attempt(get(v))) return r;
  // Reaches texts the rewrites cannot mend. In {'a': "it's"} swapping the quotes also changes the
  // apostrophe and breaks the string, while the reader honours each string's own delimiter.
  if (auto r = LiteralReader::read(v.candidate)) return r;
  if (auto r = LiteralReader::read(v.L())) return r;
  return std::nullopt;
}

}  // namespace

std::optional<Json> parse_json(std::string_view s) { return parse_standard(s); }

bool json_too_deep(const Json& value, int limit) { return too_deep(value, limit); }

std::optional<Json> repair_json(std::string_view text, std::string_view known_bad) { return repair(text, known_bad); }

std::string detail::_strip_trailing_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t comma = s.find(',', i);
    if (comma == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, comma - i));
    // Looks past white space for a closing bracket, so [1, 2, ] becomes [1, 2]. When none follows,
    // copying resumes right after the comma and the white space is kept.
    size_t j = comma + 1;
    while (j < s.size() && is_ascii_space(s[j])) ++j;
    if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
      i = j;  // drop the comma and the white space, keep the bracket
    } else {
      out += ',';
      i = comma + 1;
    }
  }
  return out;
}

std::string detail::_normalize_literals(std::string_view s) {
  auto replace_words = [](std::string_view in, std::initializer_list<std::pair<std::string_view, std::string_view>> words) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
      char c = in[i];
      // Replaces whole words only: None becomes null, while Nonesuch and xNone stay as they are.
      // The byte before and the byte after must both lie outside a word.
      bool boundary_before = i == 0 || !is_word_byte(in[i - 1]);
      if (boundary_before && is_ident_start(c)) {
        bool done = false;
        for (auto [from, to] : words) {
          if (in.compare(i, from.size(), from) == 0) {
            size_t end = i + from.size();
            if (end == in.size() || !is_word_byte(in[end])) {
              out.append(to);
              i = end;
              done = true;
              break;
            }
          }
        }
        if (done) continue;
        // Skip the rest of this word: no literal starts inside it.
        size_t j = i;
        while (j < in.size() && is_word_byte(in[j])) ++j;
        out.append(in.substr(i, j - i));
        i = j;
        continue;
      }
      out += c;
      ++i;
    }
    return out;
  };
  std::string nulls =
      replace_words(s, {{"NaN", "null"}, {"Infinity", "null"}, {"undefined", "null"}, {"None", "null"}});
  return replace_words(nulls, {{"True", "true"}, {"False", "false"}});
}

std::string detail::_quote_bare_keys(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '{' || c == ',') {
      size_t j = i + 1;
      while (j < s.size() && is_ascii_space(s[j])) ++j;
      if (j < s.size() && is_ident_start(s[j])) {
        size_t k = j;
        while (k < s.size() && is_ident_char(s[k])) ++k;
        size_t m = k;
        while (m < s.size() && is_ascii_space(s[m])) ++m;
        // Only a word between an opening brace or a comma and a colon is taken for a key. {a : 1,
        // b: 2} becomes {"a": 1, "b": 2}, losing the space before the colon, while [a, b] is left
        // alone.
        if (m < s.size() && s[m] == ':') {
          out.append(s.substr(i, j - i));
          out += '"';
          out.append(s.substr(j, k - j));
          out += "\":";
          i = m + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string detail::_swap_quotes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\'', '"');
  return out;
}

std::string detail::_complete_json(std::string_view s) {
  // Holds the closers still owed, the innermost last. For {"a": [1, 2 it ends as }] and is
  // appended in reverse, giving {"a": [1, 2]}.
  std::string stack;
  bool in_string = false;
  bool escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{': stack += '}'; break;
      case '[': stack += ']'; break;
      case '(': stack += ')'; break;
      case '}': case ']': case ')':
        // A closer that does not match the innermost open bracket is ignored here and stays in the
        // text for the parser to judge.
        if (!stack.empty() && stack.back() == c) stack.pop_back();
        break;
      default: break;
    }
  }
  std::string out(s);
  out.append(stack.rbegin(), stack.rend());
  return out;
}

std::optional<Json> detail::_read_relaxed_literal(std::string_view s) { return LiteralReader::read(s); }

}  // namespace zelkor::text
