#pragma once
// A compiled PCRE2 pattern (UTF mode, JIT when available, bounded matching).
#include <memory>
#include <string>
#include <string_view>

namespace zelkor::text {

class Regex {
 public:
  struct Options {
    bool ignore_case = false;
    bool multiline = false;
  };
  /// Throws std::invalid_argument with PCRE2's message for a bad pattern.
  explicit Regex(std::string_view pattern, Options options);
  explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  /// True when the pattern matches anywhere in `subject`. Throws
  /// std::runtime_error when the match limit is hit.
  bool search(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkor::text
