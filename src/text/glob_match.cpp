/*
 * Parses a wildcard pattern once into tokens and then tests names against it. The constructor
 * merges neighbouring text and stars, then picks a kind from the tokens left; match answers the
 * simple kinds with one byte comparison and walks the tokens for the rest. Sets and names are
 * decoded by the same function, so an invalid byte in a set still matches that byte in a name.
 */
#include "text/glob_match.h"

namespace zelkor::text {
namespace {

// Decodes the character at s[i]. A byte that does not start a valid UTF-8
// sequence stands for itself, mapped into the low surrogates (0xDC80..0xDCFF)
// so that it can never equal a real character.
uint32_t decode_at(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  size_t n;
  uint32_t c;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    c = b & 0x07;
  } else {
    *len = 1;
    return 0xDC00 + b;
  }
  // A sequence cut off by the end of the text gives up only its lead byte; the caller goes on at
  // the next byte.
  if (i + n > s.size()) {
    *len = 1;
    return 0xDC00 + b;
  }
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      *len = 1;
      return 0xDC00 + b;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid too: C0 AF would decode to
  // 0x2F, so C0 becomes 0xDCC0 instead. Refusing encoded surrogates keeps the range for stray
  // bytes free of real characters.
  if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    *len = 1;
    return 0xDC00 + b;
  }
  *len = n;
  return c;
}

}  // namespace

GlobPattern::GlobPattern(std::string_view p) {
  size_t i = 0;
  auto add_text = [this](std::string_view bytes) {
    if (!tokens_.empty() && tokens_.back().type == Token::TEXT) {
      tokens_.back().text.append(bytes);
    } else {
      Token t(Token::TEXT);
      t.text.assign(bytes);
      tokens_.push_back(std::move(t));
    }
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      // Runs of stars are one star.
      if (tokens_.empty() || tokens_.back().type != Token::STAR) tokens_.push_back(Token(Token::STAR));
      ++i;
    } else if (c == '?') {
      tokens_.push_back(Token(Token::ONE));
      ++i;
    } else if (c == '[') {
      // The set ends at the first "]" that is not its first member; without
      // one, the "[" is an ordinary character.
      size_t j = i + 1;
      if (j < p.size() && p[j] == '!') ++j;
      // "[]a]" is thus a set of "]" and "a", while "[!]" has no end and is read as text.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) {
        add_text("[");
        ++i;
        continue;
      }
      Token set(Token::SET);
      size_t k = i + 1;
      if (p[k] == '!') {
        set.negated = true;
        ++k;
      }
      std::vector<uint32_t> chars;
      // Decoding cannot run past j: the "]" there is ASCII and never continues a sequence.
      while (k < j) {
        size_t len;
        chars.push_back(decode_at(p, k, &len));
        k += len;
      }
      for (size_t m = 0; m < chars.size(); ++m) {
        // A "-" makes a range only with a character on both sides: "[a-]" holds "a" and "-". A
        // backwards range is skipped whole, so "[!z-a]" takes any one character.
        if (m + 2 < chars.size() && chars[m + 1] == '-') {
          if (chars[m] <= chars[m + 2]) set.ranges.push_back({chars[m], chars[m + 2]});
          m += 2;
        } else {
          set.ranges.push_back({chars[m], chars[m]});
        }
      }
      tokens_.push_back(std::move(set));
      i = j + 1;
    } else {
      size_t len;
      decode_at(p, i, &len);
      add_text(p.substr(i, len));
      i += len;
    }
  }

  // The empty pattern leaves fixed_ empty and matches only the empty name.
  if (tokens_.empty()) {
    kind_ = Kind::LITERAL;
  } else if (tokens_.size() == 1 && tokens_[0].type == Token::TEXT) {
    kind_ = Kind::LITERAL;
    fixed_ = tokens_[0].text;
  } else if (tokens_.size() == 1 && tokens_[0].type == Token::STAR) {
    kind_ = Kind::ANY;
  } else if (tokens_.size() == 2 && tokens_[0].type == Token::STAR && tokens_[1].type == Token::TEXT) {
    // "*.cpp" ends up here with ".cpp" as the fixed text.
    kind_ = Kind::SUFFIX;
    fixed_ = tokens_[1].text;
  } else if (tokens_.size() == 2 && tokens_[0].type == Token::TEXT && tokens_[1].type == Token::STAR) {
    kind_ = Kind::PREFIX;
    fixed_ = tokens_[0].text;
  } else {
    kind_ = Kind::GENERAL;
  }
}

bool GlobPattern::set_contains(const Token& set, uint32_t cp) {
  bool in = false;
  for (const auto& r : set.ranges) {
    if (cp >= r.lo && cp <= r.hi) {
      in = true;
      break;
    }
  }
  return in != set.negated;
}

bool GlobPattern::match(std::string_view name) const {
  switch (kind_) {
    case Kind::LITERAL:
      return name == fixed_;
    case Kind::ANY:
      return true;
    case Kind::SUFFIX:
      // The size test comes first because the subtraction would wrap around for a name shorter
      // than the suffix.
      return name.size() >= fixed_.size() && name.substr(name.size() - fixed_.size()) == fixed_;
    case Kind::PREFIX:
      return name.substr(0, fixed_.size()) == fixed_;
    case Kind::GENERAL:
      break;
  }
  return match_general(name);
}

// Every token but the star consumes a fixed amount of text, so remembering
// only the latest star and letting it take one more character on a mismatch
// is enough (no exponential backtracking).
bool GlobPattern::match_general(std::string_view name) const {
  constexpr size_t NONE = static_cast<size_t>(-1);
  size_t t = 0, i = 0;
  size_t star_t = NONE, star_i = 0;
  while (true) {
    if (t < tokens_.size()) {
      const Token& tok = tokens_[t];
      if (tok.type == Token::STAR) {
        star_t = t;
        star_i = i;
        ++t;
        continue;
      }
      bool ok = false;
      size_t next = i;
      if (tok.type == Token::TEXT) {
        // i never exceeds name.size(), so substr cannot throw; near the end it returns a shorter
        // piece, which compares unequal.
        ok = name.substr(i, tok.text.size()) == tok.text;
        next = i + tok.text.size();
      } else if (i < name.size()) {
        size_t len;
        uint32_t cp = decode_at(name, i, &len);
        ok = tok.type == Token::ONE || set_contains(tok, cp);
        next = i + len;
      }
      if (ok) {
        i = next;
        ++t;
        continue;
      }
    } else if (i == name.size()) {
      return true;
    }
    // Also reached when the tokens run out before the name does. For "a*b?" and "abbc", the first
    // try stops at offset 3; the star then takes the first "b", and the retry from offset 2
    // reaches the end.
    if (star_t == NONE || star_i >= name.size()) return false;
    size_t len;
    decode_at(name, star_i, &len);
    star_i += len;
    i = star_i;
    t = star_t + 1;
  }
}

// Parses the pattern on each call; for many names, keep a GlobPattern.
bool glob_match(std::string_view pattern, std::string_view name) { return GlobPattern(pattern).match(name); }

}  // namespace zelkor::text
