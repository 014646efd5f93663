#include "tools/args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/debuglog.h"
#include "core/json_text.h"
#include "text/lines.h"
#include "text/quoted.h"
#include "text/similarity.h"
#include "text/utf8_scan.h"

namespace zelkor::tools {
namespace {

using text::quoted_value;
using text::value_text;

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
        if (d == '\\') {
          if (p < end) ++p;
        } else if (d == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

/// Standard JSON, or nothing. Values nested too deeply count as unreadable.
std::optional<Json> parse_standard(std::string_view s) {
  if (text_too_deep(s, MAX_ARGUMENT_DEPTH)) return std::nullopt;
  Json v = Json::parse(s.begin(), s.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string first_chars(std::string_view s, size_t n) { return std::string(text::utf8_prefix(s, n)); }

// The text form of a value cut at `n` characters.
std::string value_text_prefix(const Json& v, size_t n) {
  return first_chars(value_text(v, n * 4 + 8), n);
}

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
      return "list";
    case Json::value_t::string:
      return "str";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::null:
      return "NoneType";
    default:
      return "dict";
  }
}

// ---------------------------------------------------------------------------
// The relaxed literal reader.

class LiteralReader {
 public:
  explicit LiteralReader(std::string_view s) : s_(s) {}

 private:
  struct Value {
    Json json;
    bool text_keys = true;  // an object whose keys were all text
  };

  std::string_view s_;
  size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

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

  std::optional<Value> value(int depth) {
    if (depth > MAX_ARGUMENT_DEPTH) return std::nullopt;
    skip();
    if (at_end()) return std::nullopt;
    char c = peek();
    if (c == '[') return sequence(depth, ']');
    if (c == '(') return sequence(depth, ')');
    if (c == '{') return mapping(depth);
    if (c == '\'' || c == '"' || ((c == 'r' || c == 'R' || c == 'u' || c == 'U') && pos_ + 1 < s_.size() &&
                                  (s_[pos_ + 1] == '\'' || s_[pos_ + 1] == '"'))) {
      std::string joined;
      bool any = false;
      while (true) {
        skip();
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
      Value single{std::move(out[0]), text_keys};
      return single;
    }
    (void)text_keys;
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
        text_keys = false;
        name = value_text(key->json);
      }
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

  std::optional<std::string> string_literal() {
    bool raw = false;
    if (!at_end() && (peek() == 'r' || peek() == 'R' || peek() == 'u' || peek() == 'U')) {
      if (pos_ + 1 >= s_.size() || (s_[pos_ + 1] != '\'' && s_[pos_ + 1] != '"')) return std::nullopt;
      raw = peek() == 'r' || peek() == 'R';
      ++pos_;
    }
    if (at_end() || (peek() != '\'' && peek() != '"')) return std::nullopt;
    char q = peek();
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
        if (pos_ + 2 < s_.size() && s_[pos_ + 1] == q && s_[pos_ + 2] == q) {
          pos_ += 3;
          return out;
        }
        out += c;
        ++pos_;
        continue;
      }
      if (c == '\n' && !triple) return std::nullopt;
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return std::nullopt;
      char e = s_[pos_ + 1];
      if (raw) {
        out += c;
        out += e;
        pos_ += 2;
        continue;
      }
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
          text::utf8_append(out, cp);
          break;
        case 'u':
          if (!hex_digits(4, &cp)) return std::nullopt;
          text::utf8_append(out, cp);
          break;
        case 'U':
          if (!hex_digits(8, &cp)) return std::nullopt;
          text::utf8_append(out, cp);
          break;
        default:
          if (e >= '0' && e <= '7') {
            cp = static_cast<uint32_t>(e - '0');
            for (int k = 0; k < 2 && !at_end() && peek() >= '0' && peek() <= '7'; ++k)
              cp = cp * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
            text::utf8_append(out, cp);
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
      if (int_digits == 0 && frac == 0) return std::nullopt;
    } else if (int_digits == 0) {
      return std::nullopt;
    }
    if (peek() == 'e' || peek() == 'E') {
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
    if (!r.at_end()) return std::nullopt;
    if (v->json.is_array()) return std::move(v->json);
    if (v->json.is_object() && v->text_keys) return std::move(v->json);
    return std::nullopt;
  }
};

// ---------------------------------------------------------------------------
// Numbers written as text, for coercion.

/// Reads a finite decimal number the way a lenient reader would: optional
/// sign, digits with single underscores between them, optional fraction and
/// exponent. Nothing for anything else (including inf and nan).
std::optional<double> read_decimal(std::string_view s) {
  std::string clean;
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  auto digits = [&]() {
    size_t n = 0;
    while (i < s.size()) {
      if (digit(i)) {
        clean += s[i++];
        ++n;
      } else if (s[i] == '_' && n > 0 && digit(i + 1)) {
        ++i;
      } else {
        break;
      }
    }
    return n;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  size_t int_part = digits();
  size_t frac_part = 0;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    frac_part = digits();
  }
  if (int_part == 0 && frac_part == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

Json truncated(double v) {
  double t = std::trunc(v);
  if (t >= -9.2e18 && t <= 9.2e18) return Json(static_cast<int64_t>(t));
  return Json(t);
}

std::optional<double> number_from_text(const std::string& raw) {
  std::string_view trimmed = text::strip(raw);
  std::string compact;
  compact.reserve(trimmed.size());
  for (char c : trimmed)
    if (c != ',' && c != ' ') compact += c;
  if (compact.empty()) return std::nullopt;
  return read_decimal(compact);
}

std::string string_form(const Json& v) {
  if (v.is_structured()) return json_text::dumps(v, /*ensure_ascii=*/false);
  return value_text(v);
}

// ---------------------------------------------------------------------------
// Lazily built repair variants.

struct Variants {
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
  std::string_view trimmed = text::strip(text);
  if (trimmed.empty()) return std::nullopt;
  Variants v;
  v.candidate = choose_candidate(trimmed);
  std::vector<std::string_view> tried;
  if (!known_bad.empty()) tried.push_back(known_bad);
  auto attempt = [&](std::string_view s) -> std::optional<Json> {
    for (auto t : tried)
      if (t.size() == s.size() && t == s) return std::nullopt;
    tried.push_back(s);
    auto parsed = parse_standard(s);
    if (parsed && parsed->is_structured()) return parsed;
    return std::nullopt;
  };
  using Getter = std::string_view (*)(Variants&);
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
  if (auto r = LiteralReader::read(v.candidate)) return r;
  if (auto r = LiteralReader::read(v.L())) return r;
  return std::nullopt;
}

ArgsResult parse_error(std::string_view tool_name, std::string_view trimmed) {
  std::string raw = text::quoted_form(first_chars(trimmed, 300));
  return {Json(), "Error: could not parse the arguments of tool '" + std::string(tool_name) +
                      "'. Raw arguments received: " + raw +
                      ". Arguments must be a single valid JSON object (e.g. {\"param\": \"value\"}). "
                      "Call the tool again with correctly formatted JSON."};
}

ArgsResult parse_text(std::string_view tool_name, std::string_view raw) {
  std::string_view trimmed = text::strip(raw);
  if (trimmed.empty()) return {Json::object(), std::nullopt};
  if (auto v = parse_standard(trimmed); v && !v->is_null()) return {std::move(*v), std::nullopt};
  if (auto r = repair(trimmed, trimmed)) return {std::move(*r), std::nullopt};
  // Text that is not valid UTF-8 is read again with the bad bytes replaced,
  // the way a decoder would have handed it over.
  if (!text::utf8_valid(trimmed)) {
    std::string clean = text::utf8_sanitize(trimmed);
    if (auto v = parse_standard(clean); v && !v->is_null()) return {std::move(*v), std::nullopt};
    if (auto r = repair(clean, clean)) return {std::move(*r), std::nullopt};
    return parse_error(tool_name, text::strip(clean));
  }
  return parse_error(tool_name, trimmed);
}

}  // namespace

// ---------------------------------------------------------------------------

const std::vector<ParamAlias>& GLOBAL_PARAM_ALIASES() {
  static const std::vector<ParamAlias> table = {
      {"filePath", {"path", "file_path", "filepath", "fileName", "file_name", "file"}},
      {"oldString", {"old_string", "oldstring", "old"}},
      {"newString", {"new_string", "newstring", "new"}},
      {"replaceAll", {"replace_all", "replaceall"}},
      {"ignoreCase", {"ignore_case", "ignorecase", "case_insensitive"}},
      {"patchText", {"patch_text", "patchtext"}},
      {"numResults", {"num_results", "numresults"}},
      {"contextMaxCharacters",
       {"context_max_characters", "contextmaxcharacters", "context_max_chars", "max_context_characters"}},
      {"max_results", {"maxResults", "maxresults"}},
      {"subagent_type", {"subagentType", "subagenttype"}},
      {"session_id", {"sessionId", "sessionid"}},
      {"workdir", {"work_dir", "working_dir", "cwd"}},
  };
  return table;
}

const std::vector<ToolParamAlias>& TOOL_PARAM_ALIASES() {
  static const std::vector<ToolParamAlias> table = {
      {"read", "filePath", {"path"}},
      {"write", "filePath", {"path"}},
      {"edit", "filePath", {"path"}},
      {"bash", "command", {"cmd", "shell", "shell_command", "script"}},
      {"grep", "pattern", {"regex", "text"}},
      {"grep", "include", {"glob", "file_filter"}},
      {"glob", "pattern", {"glob", "name_pattern"}},
      {"memory", "query", {"search", "search_query", "keyword"}},
      {"websearch", "query", {"search", "search_query"}},
      {"set_title", "title", {"name"}},
  };
  return table;
}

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
        if (!stack.empty() && stack.back() == c) stack.pop_back();
        break;
      default: break;
    }
  }
  std::string out(s);
  out.append(stack.rbegin(), stack.rend());
  return out;
}

std::string detail::_to_snake(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return text::ascii_lower(out);
}

std::optional<Json> detail::_read_relaxed_literal(std::string_view s) { return LiteralReader::read(s); }

std::optional<Json> detail::_repair_json(std::string_view s) { return repair(s, {}); }

ArgsResult parse_tool_arguments(std::string_view tool_name, std::string_view raw) { return parse_text(tool_name, raw); }

ArgsResult parse_tool_arguments(std::string_view tool_name, const Json& raw) {
  if (raw.is_null()) return {Json::object(), std::nullopt};
  if (raw.is_structured()) {
    if (too_deep(raw, MAX_ARGUMENT_DEPTH)) return parse_error(tool_name, value_text(raw, 1300));
    return {raw, std::nullopt};
  }
  if (raw.is_string()) return parse_text(tool_name, raw.get_ref<const std::string&>());
  return parse_text(tool_name, json_text::dumps(raw));
}

std::string schema_label(const Json& schema) {
  std::string label = "any";
  if (schema.is_object()) {
    auto t = schema.find("type");
    if (t != schema.end() && !t->is_null()) label = t->is_string() ? t->get<std::string>() : value_text(*t);
    auto e = schema.find("enum");
    if (e != schema.end() && e->is_array() && !e->empty()) {
      label += " (one of: ";
      bool first = true;
      for (const auto& v : *e) {
        if (!first) label += ", ";
        first = false;
        label += quoted_value(v);
      }
      label += ")";
    }
  }
  return label;
}

std::string format_schema(const Json& parameters) {
  if (!parameters.is_object()) return "(no parameters)";
  auto props = parameters.find("properties");
  if (props == parameters.end() || !props->is_object() || props->empty()) return "(no parameters)";
  std::vector<std::string> required;
  if (auto r = parameters.find("required"); r != parameters.end() && r->is_array())
    for (const auto& n : *r)
      if (n.is_string()) required.push_back(n.get<std::string>());
  std::string out;
  for (auto it = props->begin(); it != props->end(); ++it) {
    if (!out.empty()) out += ", ";
    bool req = std::find(required.begin(), required.end(), it.key()) != required.end();
    out += it.key() + " (" + schema_label(it.value()) + (req ? ", required)" : ", optional)");
  }
  return out;
}

std::optional<Json> detail::_coerce_value(const Json& schema, const Json& value) {
  if (value.is_null()) return value;
  std::string type;
  if (schema.is_object())
    if (auto t = schema.find("type"); t != schema.end() && t->is_string()) type = t->get<std::string>();
  if (type == "string") {
    if (value.is_string()) return value;
    return Json(string_form(value));
  }
  if (type == "integer" || type == "number") {
    bool integer = type == "integer";
    if (value.is_boolean()) return Json(value.get<bool>() ? 1 : 0);
    if (value.is_number_integer()) return value;
    if (value.is_number_float()) {
      double d = value.get<double>();
      if (!integer) return value;
      if (!std::isfinite(d)) return std::nullopt;
      return truncated(d);
    }
    if (value.is_string()) {
      auto d = number_from_text(value.get_ref<const std::string&>());
      if (!d) return std::nullopt;
      return integer ? truncated(*d) : Json(*d);
    }
    return std::nullopt;
  }
  if (type == "boolean") {
    if (value.is_boolean()) return value;
    if (value.is_number()) return Json(value.get<double>() != 0.0);
    if (value.is_string()) {
      std::string v = text::ascii_lower(text::strip(value.get_ref<const std::string&>()));
      if (v == "true" || v == "1" || v == "yes" || v == "on" || v == "y") return Json(true);
      if (v == "false" || v == "0" || v == "no" || v == "off" || v == "n" || v.empty()) return Json(false);
    }
    return std::nullopt;
  }
  if (type == "array") {
    if (value.is_array()) return value;
    if (value.is_string()) {
      std::string_view t = text::strip(value.get_ref<const std::string&>());
      if (!t.empty() && (t[0] == '[' || t[0] == '{')) {
        auto parsed = parse_standard(t);
        if (parsed && parsed->is_array()) return parsed;
        if (parsed && parsed->is_object()) return Json::array({std::move(*parsed)});
      }
    }
    return std::nullopt;
  }
  if (type == "object") {
    if (value.is_object()) return value;
    if (value.is_string()) {
      auto parsed = parse_standard(value.get_ref<const std::string&>());
      if (parsed && parsed->is_object()) return parsed;
    }
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> close_tool_matches(const ToolTable& tools, std::string_view name, size_t n, double cutoff) {
  std::u32string given = text::to_u32(name);
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& t : tools.records()) {
    std::u32string reg = text::to_u32(t.name);
    if (text::similarity_upper_bound(reg, given) < cutoff) continue;
    double r = text::similarity_ratio(reg, given);
    if (r >= cutoff) scored.emplace_back(r, t.name);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(scored[i].second);
  return out;
}

std::string unknown_tool_message(const ToolTable& tools, std::string_view name) {
  std::vector<std::string> names;
  for (const auto& t : tools.records()) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  std::string out = "Unknown tool: '" + std::string(name) + "'. Available tools: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  out += ".";
  auto matches = close_tool_matches(tools, name);
  if (!matches.empty()) {
    out += " Did you mean: ";
    for (size_t i = 0; i < matches.size(); ++i) {
      if (i) out += ", ";
      out += matches[i];
    }
    out += "?";
  }
  return out;
}

ArgsResult normalize_tool_args(const ToolTable& tools, std::string_view tool_name, const Json& args_in) {
  Json parsed_holder;
  const Json* args = &args_in;
  if (args_in.is_string() || args_in.is_null()) {
    ArgsResult parsed = parse_tool_arguments(tool_name, args_in);
    if (!parsed.ok()) return parsed;
    parsed_holder = std::move(parsed.value);
    args = &parsed_holder;
  }

  const ToolRecord* tool = tools.find_tool(tool_name);
  if (!tool) return {Json(), unknown_tool_message(tools, tool_name)};
  const std::string name(tool_name);
  const Json& params = tool->parameters;
  static const Json empty_object = Json::object();
  static const Json empty_array = Json::array();
  const Json* props = &empty_object;
  const Json* required = &empty_array;
  if (params.is_object()) {
    if (auto p = params.find("properties"); p != params.end() && p->is_object()) props = &*p;
    if (auto r = params.find("required"); r != params.end() && r->is_array()) required = &*r;
  }

  if (!args->is_object()) {
    return {Json(), "Error: arguments for tool '" + name + "' must be a JSON object with named parameters, got " +
                        kind_name(*args) + ": " + value_text_prefix(*args, 200) +
                        ". Valid parameters: " + format_schema(params) + "."};
  }

  std::unordered_map<std::string, std::string> names;
  for (auto it = props->begin(); it != props->end(); ++it) {
    const std::string& p = it.key();
    std::string snake = detail::_to_snake(p);
    std::string dashed = snake;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    names[p] = p;
    names[text::ascii_lower(p)] = p;
    names[snake] = p;
    names[dashed] = p;
  }
  for (const auto& row : GLOBAL_PARAM_ALIASES())
    for (const char* alias : row.aliases) names.emplace(alias, row.canonical);
  for (const auto& row : TOOL_PARAM_ALIASES())
    if (tool->name == row.tool)
      for (const char* alias : row.aliases) names[alias] = row.canonical;

  Json result = Json::object();
  for (auto it = args->begin(); it != args->end(); ++it) {
    const std::string& key = it.key();
    auto found = names.find(key);
    if (found == names.end()) found = names.find(text::ascii_lower(key));
    if (found == names.end()) found = names.find(detail::_to_snake(key));
    if (found == names.end()) {
      if (debuglog::enabled())
        log("tool_args:ignored_unknown:" + tool->name + ":" + key, debuglog::Level::DEBUG);
      continue;
    }
    if (result.contains(found->second)) continue;  // the first argument that maps here wins
    result[found->second] = it.value();
  }

  for (auto it = result.begin(); it != result.end(); ++it) {
    auto schema = props->find(it.key());
    if (schema == props->end()) continue;  // reached through the global table: passed on as it is
    auto coerced = detail::_coerce_value(*schema, it.value());
    if (!coerced) {
      return {Json(), "Error: invalid value for parameter '" + it.key() + "' of tool '" + name +
                          "': " + text::quoted_form(value_text_prefix(it.value(), 200)) + ". Expected " +
                          schema_label(*schema) + ". Valid parameters: " + format_schema(params) +
                          ". Call the tool again with a valid value."};
    }
    it.value() = std::move(*coerced);
  }

  for (const auto& r : *required) {
    if (!r.is_string()) continue;
    const std::string& param = r.get_ref<const std::string&>();
    auto v = result.find(param);
    if (v == result.end() || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
      return {Json(), "Error: invalid tool call '" + name + "' - missing required parameter '" + param +
                          "'. Valid parameters: " + format_schema(params) +
                          ". Call the tool again with the correct parameters."};
    }
  }

  for (auto it = result.begin(); it != result.end(); ++it) {
    auto schema = props->find(it.key());
    if (schema == props->end() || !schema->is_object()) continue;
    auto e = schema->find("enum");
    if (e == schema->end() || !e->is_array() || e->empty()) continue;
    bool listed = false;
    for (const auto& allowed : *e)
      if (allowed == it.value()) listed = true;
    if (listed) continue;
    std::string values;
    for (const auto& allowed : *e) {
      if (!values.empty()) values += ", ";
      values += quoted_value(allowed);
    }
    return {Json(), "Error: invalid value " + quoted_value(it.value()) + " for parameter '" + it.key() +
                        "' of tool '" + name + "'. Must be one of: " + values +
                        ". Call the tool again with a valid value."};
  }

  return {std::move(result), std::nullopt};
}

}  // namespace zelkor::tools
