#pragma once
// A compiled PCRE2 pattern: UTF mode, JIT when available, bounded matching.
// The one wrapper of PCRE2 in the program.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelkor::text {

/// A pattern PCRE2 refused; `what()` is PCRE2's message.
class RegexError : public std::invalid_argument {
 public:
  RegexError(const std::string& message, size_t offset) : std::invalid_argument(message), offset_(offset) {}
  /// Where in the pattern the error was found (bytes).
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

/// A match that could not finish; `what()` is PCRE2's message.
class RegexMatchError : public std::runtime_error {
 public:
  RegexMatchError(const std::string& message, bool limit) : std::runtime_error(message), limit_(limit) {}
  /// True when a match, depth, heap or JIT stack limit stopped it (the
  /// pattern backtracks too much), false for any other failure.
  bool limit() const { return limit_; }

 private:
  bool limit_;
};

class Regex {
 public:
  struct Options {
    bool ignore_case = false;
    bool multiline = false;
    /// \w, \d, \b and the POSIX classes follow Unicode properties, not ASCII.
    bool unicode_classes = false;
    /// The caller only passes valid UTF-8 subjects, so they are not checked
    /// again; otherwise any bytes may be searched (invalid sequences never
    /// match).
    bool valid_utf_subjects = false;
    /// Bound on the backtracking work of one search, and on its nesting (the
    /// latter applies to the interpreter only; JIT code has its own stack).
    uint32_t match_limit = 10'000'000;
    uint32_t depth_limit = 10'000;
  };
  /// Throws RegexError for a bad pattern. `\C` (a single byte in UTF mode)
  /// is refused.
  explicit Regex(std::string_view pattern, Options options);
  explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  /// True when the pattern matches anywhere in `subject`. Throws
  /// RegexMatchError when the search cannot finish. Safe to call from
  /// several threads at once: scratch memory is per thread.
  bool search(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkor::text
