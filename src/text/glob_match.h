#pragma once
// Shell-style wildcards for one path component: "*" (any run of characters,
// a leading dot included), "?" (one character), "[...]" (one character of a
// set, with ranges such as "a-z") and "[!...]" (one character outside it).
// Matching is case-sensitive and works on code points, so "?" takes a whole
// UTF-8 character. A "[" without its closing "]" is an ordinary character, a
// backslash is an ordinary character, and a range written backwards ("z-a")
// contains nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::text {

class GlobPattern {
 public:
  GlobPattern() = default;
  explicit GlobPattern(std::string_view pattern);

  bool match(std::string_view name) const;

  /// The pattern has no wildcard at all: it matches only its own text.
  bool is_literal() const { return kind_ == Kind::LITERAL; }

 private:
  struct Range {
    uint32_t lo, hi;
  };
  struct Token {
    enum Type : uint8_t { TEXT, ONE, STAR, SET };
    explicit Token(Type t) : type(t) {}
    Type type;
    bool negated = false;
    std::string text;           // TEXT: the literal bytes
    std::vector<Range> ranges;  // SET: the members (single characters are ranges of one)
  };
  // Common shapes get a direct comparison instead of the general matcher.
  enum class Kind : uint8_t { LITERAL, ANY, SUFFIX, PREFIX, GENERAL };

  bool match_general(std::string_view name) const;
  static bool set_contains(const Token& set, uint32_t cp);

  std::vector<Token> tokens_;
  Kind kind_ = Kind::LITERAL;
  std::string fixed_;  // LITERAL, SUFFIX and PREFIX: the fixed text
};

/// One-off match of `name` against `pattern`.
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace zelkor::text
