#include "tools/search.h"
// The grep tool: the regular expression, the file text and the search.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/debuglog.h"
#include "core/paths.h"
#include "text/glob_match.h"
#include "text/lines.h"
#include "text/regex.h"
#include "tools/file_ops.h"
#include "tools/search_detail.h"

namespace zelkor::tools {
namespace {

using namespace search_detail;

// ---------------------------------------------------------------------------
// grep: the regular expression

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

size_t utf8_len_of_lead(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

/// Skips a bracketed class starting at p[i] == '['; returns the index after it.
size_t skip_class(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      size_t end = p.find(":]", j + 2);
      j = end == std::string_view::npos ? j + 1 : end + 2;
    } else {
      ++j;
    }
  }
  return std::min(p.size(), j + 1);
}

/// Skips a quantifier ("*", "+", "?", "{n,m}", with a lazy or possessive
/// mark) at p[i], if there is one.
size_t skip_quantifier(std::string_view p, size_t i) {
  if (i >= p.size()) return i;
  if (p[i] == '*' || p[i] == '+' || p[i] == '?') {
    ++i;
  } else if (p[i] == '{') {
    size_t j = i + 1;
    while (j < p.size() && ((p[j] >= '0' && p[j] <= '9') || p[j] == ',' || p[j] == ' ')) ++j;
    if (j < p.size() && p[j] == '}' && j > i + 1) {
      i = j + 1;
    } else {
      return i;
    }
  } else {
    return i;
  }
  if (i < p.size() && (p[i] == '+' || p[i] == '?')) ++i;
  return i;
}

}  // namespace

/// The longest run of text that every match of `pattern` must contain, found
/// by a conservative reading of the pattern's top level; empty when the
/// pattern offers none (alternation at the top, inline options, verbs, ...).
/// A line that lacks the run cannot match, so the search looks for the run
/// first and runs the regex only on the lines that contain it.
std::string detail::_required_literal(std::string_view p) {
  if (p.find("(*") != std::string_view::npos || p.find("\\Q") != std::string_view::npos) return {};
  std::string best, cur;
  auto end_run = [&] {
    if (cur.size() > best.size()) best = cur;
    cur.clear();
  };
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '|' || c == ')') return {};
    if (c == '(') {
      if (i + 1 < p.size() && p[i + 1] == '?') {
        // Options switched on for the rest of the pattern, such as "(?i)".
        size_t j = i + 2;
        while (j < p.size() && std::strchr("imnsxJU^-", p[j]) && p[j] != 0) ++j;
        if (j > i + 2 && j < p.size() && p[j] == ')') return {};
      }
      int depth = 0;
      size_t j = i;
      while (j < p.size()) {
        if (p[j] == '\\') {
          j += 2;
          continue;
        }
        if (p[j] == '[') {
          j = skip_class(p, j);
          continue;
        }
        if (p[j] == '(') ++depth;
        if (p[j] == ')' && --depth == 0) break;
        ++j;
      }
      if (j >= p.size()) return {};
      end_run();
      i = skip_quantifier(p, j + 1);
      continue;
    }
    if (c == '[') {
      end_run();
      i = skip_quantifier(p, skip_class(p, i));
      continue;
    }
    if (c == '.' || c == '^' || c == '$') {
      end_run();
      i = skip_quantifier(p, i + 1);
      continue;
    }
    if (c == '*' || c == '+' || c == '?' || c == '{' || c == '}') {
      end_run();
      ++i;
      continue;
    }
    std::string_view lit;
    size_t next;
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      char d = p[i + 1];
      if (is_ascii_alnum(d)) {
        // A class, an assertion, a back reference or a coded character.
        end_run();
        size_t j = i + 2;
        if (d == 'c') {
          ++j;
        } else if (j < p.size() && (p[j] == '{' || ((d == 'k' || d == 'g') && (p[j] == '<' || p[j] == '\'')))) {
          char close = p[j] == '{' ? '}' : (p[j] == '<' ? '>' : '\'');
          size_t end = p.find(close, j + 1);
          j = end == std::string_view::npos ? p.size() : end + 1;
        }
        i = skip_quantifier(p, j);
        continue;
      }
      size_t len = utf8_len_of_lead(static_cast<unsigned char>(d));
      lit = p.substr(i + 1, len);
      next = i + 1 + len;
    } else {
      size_t len = utf8_len_of_lead(static_cast<unsigned char>(c));
      lit = p.substr(i, len);
      next = i + len;
    }
    if (next < p.size() && (p[next] == '*' || p[next] == '?' || p[next] == '{')) {
      // Optional (or counted, which we do not read): not part of the run.
      end_run();
      i = skip_quantifier(p, next);
      if (i == next) ++i;  // a "{" that is no quantifier: the loop ends the run on it
      continue;
    }
    cur.append(lit);
    if (next < p.size() && p[next] == '+') {
      end_run();
      i = skip_quantifier(p, next);
      continue;
    }
    i = next;
  }
  end_run();
  return best;
}

namespace {

using namespace search_detail;

/// True when the pattern is plain text without any regex syntax.
bool is_plain_text(std::string_view p) {
  for (char c : p)
    if (std::strchr("\\^$.|?*+()[]{}", c) && c != 0) return false;
  return true;
}

// ---------------------------------------------------------------------------
// grep: file text

// Text scanning works on 16 bytes at a time with the compiler's portable
// vector types (SSE2 on x86-64, NEON on ARM).
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

inline Bytes16 load16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
inline bool any_set(V v) {
  uint64_t lanes[2];
  std::memcpy(lanes, &v, sizeof lanes);
  return (lanes[0] | lanes[1]) != 0;
}

/// Marks the bytes that end lines other than "\n": "\v", "\f", "\r" and 0x1C..0x1E.
inline Bytes16 other_boundaries(Bytes16 v) {
  return reinterpret_cast<Bytes16>(((v >= 0x0B) & (v <= 0x0D)) | ((v >= 0x1C) & (v <= 0x1E)));
}

inline bool is_other_boundary_byte(unsigned char c) { return (c >= 0x0B && c <= 0x0D) || (c >= 0x1C && c <= 0x1E); }

/// Whether a line boundary can start with byte `c`: "\n" and the other ASCII
/// ones, or the first byte of U+0085, U+2028 and U+2029.
inline bool may_start_boundary(unsigned char c) { return c == '\n' || is_other_boundary_byte(c) || c == 0xC2 || c == 0xE2; }

/// Length of the valid UTF-8 sequence at t[i] (non-ASCII lead), or 0.
size_t valid_seq(const unsigned char* t, size_t i, size_t n) {
  unsigned char b = t[i];
  if (b >= 0xC2 && b <= 0xDF) return (i + 1 < n && (t[i + 1] & 0xC0) == 0x80) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char b1 = t[i + 1], b2 = t[i + 2];
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    if (b == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char b1 = t[i + 1], b2 = t[i + 2], b3 = t[i + 3];
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80 || (b3 & 0xC0) != 0x80) return 0;
    if (b == 0xF0 && b1 < 0x90) return 0;
    if (b == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

/// Drops the bytes that are not valid UTF-8, in place, and tells whether the
/// text holds any line boundary besides "\n" (then lines are split the slow way).
bool clean_text(char* data, size_t* size) {
  auto* t = reinterpret_cast<unsigned char*>(data);
  size_t n = *size, r = 0, w = 0;
  bool other = false;
  while (r < n) {
    if (r + 32 <= n) {
      Bytes16 a = load16(t + r), b = load16(t + r + 16);
      if (!any_set((a | b) & 0x80)) {
        if (!other) other = any_set(other_boundaries(a) | other_boundaries(b));
        if (w != r) std::memmove(t + w, t + r, 32);
        r += 32;
        w += 32;
        continue;
      }
    }
    unsigned char c = t[r];
    if (c < 0x80) {
      if (is_other_boundary_byte(c)) other = true;
      t[w++] = c;
      ++r;
      continue;
    }
    size_t len = valid_seq(t, r, n);
    if (!len) {
      ++r;  // invalid: dropped
      continue;
    }
    if ((len == 2 && c == 0xC2 && t[r + 1] == 0x85) ||
        (len == 3 && c == 0xE2 && t[r + 1] == 0x80 && (t[r + 2] == 0xA8 || t[r + 2] == 0xA9)))
      other = true;
    if (w != r) std::memmove(t + w, t + r, len);
    r += len;
    w += len;
  }
  *size = w;
  return other;
}

/// Sum of the 16 byte lanes.
inline size_t sum_lanes(Bytes16 v) {
  uint64_t lanes[2];
  std::memcpy(lanes, &v, sizeof lanes);
  size_t sum = 0;
  for (uint64_t x : lanes) {
    x = (x & 0x00FF00FF00FF00FFULL) + ((x >> 8) & 0x00FF00FF00FF00FFULL);
    sum += static_cast<size_t>((x * 0x0001000100010001ULL) >> 48);
  }
  return sum;
}

/// Number of "\n" bytes in [p, p+n).
size_t count_newlines(const char* p, size_t n) {
  auto* t = reinterpret_cast<const unsigned char*>(p);
  size_t count = 0, i = 0;
  while (i + 16 <= n) {
    // Lanes count up to 255 before they are added up.
    Bytes16 acc = {};
    size_t rounds = std::min<size_t>((n - i) / 16, 255);
    for (size_t k = 0; k < rounds; ++k, i += 16) acc -= reinterpret_cast<Bytes16>(load16(t + i) == '\n');
    count += sum_lanes(acc);
  }
  for (; i < n; ++i) count += t[i] == '\n';
  return count;
}

/// Walks a text line by line with the line numbers of the read tool.
class LineCursor {
 public:
  LineCursor(std::string_view text, bool other_boundaries, size_t first_number)
      : t_(text), slow_(other_boundaries), number_(first_number) {}

  bool done() const { return start_ >= t_.size(); }
  size_t number() const { return number_; }
  size_t start() const { return start_; }

  /// The current line's content (without its boundary).
  std::string_view line() {
    find_end();
    return t_.substr(start_, end_ - start_);
  }

  void next() {
    find_end();
    start_ = end_ + boundary_;
    ++number_;
    end_known_ = false;
  }

  /// Moves to the line that holds byte `pos` (at or after the current line).
  void move_to(size_t pos) {
    if (!slow_) {
      if (pos <= start_) return;
      size_t nl = count_newlines(t_.data() + start_, pos - start_);
      if (nl) {
        const void* last = memrchr(t_.data() + start_, '\n', pos - start_);
        start_ = static_cast<size_t>(static_cast<const char*>(last) - t_.data()) + 1;
        number_ += nl;
        end_known_ = false;
      }
      return;
    }
    while (true) {
      find_end();
      if (pos < end_ + boundary_ || end_ >= t_.size()) return;
      next();
    }
  }

 private:
  void find_end() {
    if (end_known_) return;
    end_known_ = true;
    if (!slow_) {
      const void* nl = std::memchr(t_.data() + start_, '\n', t_.size() - start_);
      end_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - t_.data()) : t_.size();
      boundary_ = nl ? 1 : 0;
      return;
    }
    size_t i = start_;
    while (i < t_.size()) {
      size_t b = may_start_boundary(static_cast<unsigned char>(t_[i])) ? text::line_boundary_at(t_, i) : 0;
      if (b) {
        end_ = i;
        boundary_ = b;
        return;
      }
      ++i;
    }
    end_ = t_.size();
    boundary_ = 0;
  }

  std::string_view t_;
  bool slow_;
  size_t start_ = 0, end_ = 0, boundary_ = 0, number_;
  bool end_known_ = false;
};

bool has_line_boundary(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (text::line_boundary_at(s, i)) return true;
  return false;
}

/// Where the last line boundary in `t` ends (0 when there is none).
size_t last_boundary_end(std::string_view t, bool other_boundaries) {
  if (!other_boundaries) {
    const void* nl = memrchr(t.data(), '\n', t.size());
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - t.data()) + 1 : 0;
  }
  auto* u = reinterpret_cast<const unsigned char*>(t.data());
  for (size_t i = t.size(); i-- > 0;) {
    unsigned char c = u[i];
    // The text is valid UTF-8 here, so 0x85 after 0xC2 is U+0085, and 0xA8 or
    // 0xA9 after 0xE2 0x80 is U+2028 or U+2029.
    if (c == '\n' || is_other_boundary_byte(c) || (c == 0x85 && i >= 1 && u[i - 1] == 0xC2) ||
        ((c == 0xA8 || c == 0xA9) && i >= 2 && u[i - 1] == 0x80 && u[i - 2] == 0xE2))
      return i + 1;
  }
  return 0;
}

/// Where the first line boundary in `t` ends (0 when there is none).
size_t first_boundary_end(std::string_view t, bool other_boundaries) {
  if (!other_boundaries) {
    const void* nl = std::memchr(t.data(), '\n', t.size());
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - t.data()) + 1 : 0;
  }
  for (size_t i = 0; i < t.size(); ++i)
    if (may_start_boundary(static_cast<unsigned char>(t[i])))
      if (size_t b = text::line_boundary_at(t, i)) return i + b;
  return 0;
}

/// Number of lines in `t`, which ends with a line boundary.
size_t count_lines(std::string_view t, bool other_boundaries) {
  if (!other_boundaries) return count_newlines(t.data(), t.size());
  size_t n = 0;
  for (size_t i = 0; i < t.size();) {
    size_t b = may_start_boundary(static_cast<unsigned char>(t[i])) ? text::line_boundary_at(t, i) : 0;
    if (b) {
      ++n;
      i += b;
    } else {
      ++i;
    }
  }
  return n;
}

/// How many bytes at the end of `t` start a UTF-8 sequence that the next
/// block completes (0 to 3).
size_t unfinished_sequence(std::string_view t) {
  for (size_t k = 1; k <= 3 && k <= t.size(); ++k) {
    auto b = static_cast<unsigned char>(t[t.size() - k]);
    if (b < 0x80) return 0;
    if (b >= 0xC0) return utf8_len_of_lead(b) > k ? k : 0;
  }
  return 0;
}

/// Reads a file block by block and hands on runs of whole lines, so that
/// memory stays bounded whatever the file's size. Invalid UTF-8 is dropped as
/// the bytes arrive; a sequence or a "\r\n" cut by the block's end waits for
/// the next block. A line longer than GREP_LINE_KEEP_BYTES is searched on its
/// first GREP_LINE_KEEP_BYTES (cut before a character) and the rest of it is
/// skipped up to its boundary.
class FileStream {
 public:
  FileStream() : data_(std::make_unique_for_overwrite<char[]>(CAPACITY)) {}

  /// Calls `lines(text, first_line_number, other_boundaries)` for each run of
  /// whole lines (the last line of the file may lack its boundary) and
  /// `between()` once per block. False with errno set when the file cannot
  /// be read; the runs handed on before a failure are then to be discarded.
  template <class Lines, class Between>
  bool scan(int dir, const char* name, Lines&& lines, Between&& between) {
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    // A stop, the time budget or the regex engine giving up ends the search
    // with an exception from inside run(): the file is closed on every way
    // out, keeping the errno a failed read left.
    struct Closer {
      int fd;
      ~Closer() {
        int e = errno;
        close(fd);
        errno = e;
      }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
      // Only regular files are searched: a FIFO or a device swapped in after
      // the listing never blocks the search or feeds it forever.
      errno = EINVAL;
      return false;
    }
    return run(fd, lines, between);
  }

 private:
  static constexpr size_t CAPACITY = GREP_LINE_KEEP_BYTES + GREP_BLOCK_BYTES + 8;

  template <class Lines, class Between>
  bool run(int fd, Lines& lines, Between& between) {
    char* d = data_.get();
    size_t held = 0;          // cleaned bytes of the unfinished line
    char tail[4];             // raw bytes of an unfinished UTF-8 sequence
    size_t tail_size = 0;
    bool other = false;       // a boundary besides "\n" was seen: split the slow way
    bool skipping = false;    // the current line passed the kept length
    size_t number = 1;        // of the line that starts at d[0]
    while (true) {
      std::memcpy(d + held, tail, tail_size);
      size_t filled = held + tail_size;
      ssize_t n;
      do n = read(fd, d + filled, GREP_BLOCK_BYTES);
      while (n < 0 && errno == EINTR);
      if (n < 0) return false;
      bool eof = n == 0;
      filled += static_cast<size_t>(n);
      between();

      tail_size = eof ? 0 : unfinished_sequence(std::string_view(d + held, filled - held));
      std::memcpy(tail, d + filled - tail_size, tail_size);
      size_t fresh = filled - tail_size - held;
      if (clean_text(d + held, &fresh)) other = true;
      size_t size = held + fresh;
      // A "\r" at the end may be the first half of "\r\n".
      bool cr = !eof && size > 0 && d[size - 1] == '\r';
      if (cr) --size;

      size_t begin = 0;
      if (skipping) {
        size_t end = first_boundary_end(std::string_view(d, size), other);
        if (end) {
          skipping = false;
          ++number;
          begin = end;
        } else {
          begin = size;
        }
      }
      std::string_view rest(d + begin, size - begin);
      if (!skipping) {
        size_t end = eof ? rest.size() : last_boundary_end(rest, other);
        if (end) {
          std::string_view whole = rest.substr(0, end);
          if (!lines(whole, number, other)) return true;
          number += count_lines(whole, other);
          rest.remove_prefix(end);
        }
        if (rest.size() > GREP_LINE_KEEP_BYTES) {
          size_t keep = GREP_LINE_KEEP_BYTES;
          while (keep > 0 && (static_cast<unsigned char>(rest[keep]) & 0xC0) == 0x80) --keep;
          if (!lines(rest.substr(0, keep), number, other)) return true;
          skipping = true;
          rest = {};
        }
      } else {
        rest = {};
      }
      if (eof) return true;
      if (!rest.empty()) std::memmove(d, rest.data(), rest.size());
      held = rest.size();
      if (cr) d[held++] = '\r';
    }
  }

  std::unique_ptr<char[]> data_;
};

struct GrepFailure {
  std::string text;  // the answer that ends the search
};

/// Looks for matching lines in one file and appends them to the answer.
class Searcher {
 public:
  Searcher(const text::Regex* regex, std::string literal, bool plain, long long limit, const AbortFlag* abort)
      : regex_(regex), literal_(std::move(literal)), plain_(plain), limit_(limit), abort_(abort) {
    // A run that contains a line boundary never lies inside one line.
    never_ = !literal_.empty() && has_line_boundary(literal_);
  }

  long long count() const { return count_; }
  void set_count(long long count) { count_ = count; }
  bool full() const { return count_ >= limit_; }

  /// Appends "  Line {n}: {line}" entries for the lines of `text`, the
  /// first of which is line `first_number`; returns how many.
  /// Throws GrepFailure when the regex engine gives up.
  size_t search(std::string_view text, bool other_boundaries, size_t first_number, const std::string& path,
                std::string* out) {
    if (never_) return 0;
    size_t found = 0;
    LineCursor cur(text, other_boundaries, first_number);
    auto take = [&](std::string_view line) {
      out->append("\n  Line ");
      out->append(std::to_string(cur.number()));
      out->append(": ");
      // A matched line is cut as read cuts it: one minified line must not
      // fill the model's context.
      std::string_view shown = text::strip(line);
      if (shown.size() > READ_MAX_LINE_LENGTH && text::code_points(shown) > READ_MAX_LINE_LENGTH) {
        out->append(text::utf8_prefix(shown, READ_MAX_LINE_LENGTH));
        out->append(LINE_TRUNCATION_SUFFIX);
      } else {
        out->append(shown);
      }
      ++found;
      ++count_;
    };
    if (!literal_.empty()) {
      size_t pos = 0;
      while (!full() && pos < text.size()) {
        const void* hit = memmem(text.data() + pos, text.size() - pos, literal_.data(), literal_.size());
        if (!hit) break;
        size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        poll_abort();
        cur.move_to(at);
        std::string_view line = cur.line();
        if (plain_ || check(line, cur.number(), path)) take(line);
        cur.next();
        pos = cur.start();
      }
      return found;
    }
    while (!full() && !cur.done()) {
      poll_abort();
      std::string_view line = cur.line();
      if (!regex_ || check(line, cur.number(), path)) take(line);
      cur.next();
    }
    return found;
  }

 private:
  // Huge files can take a while; the flag and the time budget are also
  // looked at now and then inside one file, not only between files.
  void poll_abort() {
    if ((++steps_ & 63) != 0) return;
    check_stop();
  }

 public:
  void check_stop() const {
    if (aborted(abort_)) throw GrepFailure{INTERRUPTED_TEXT};
    check_budget();
  }

  void check_budget() const {
    if (std::chrono::steady_clock::now() > deadline_) throw GrepFailure{"Error: the search was stopped after " + std::to_string(GREP_TIME_BUDGET.count()) +
                        " seconds. Narrow the path, add an include filter or simplify the pattern."};
  }

 private:

  bool check(std::string_view line, size_t number, const std::string& path) {
    try {
      return regex_->search(line);
    } catch (const text::RegexMatchError& e) {
      fail(e, number, path);
    }
  }

  [[noreturn]] static void fail(const text::RegexMatchError& e, size_t number, const std::string& path) {
    std::string reason = e.what();
    if (e.limit()) {
      throw GrepFailure{"Error: the regex is too expensive to match (" + reason + " on line " +
                        std::to_string(number) + " of " + path +
                        "). Simplify the pattern: avoid nested or adjacent quantifiers over the same text, "
                        "such as (a+)+ or (\\w+\\s*)*, and anchor it with literal text where you can."};
    }
    throw GrepFailure{"Error: regex matching failed (" + reason + ") on line " + std::to_string(number) + " of " +
                      path};
  }

  const text::Regex* regex_;
  std::string literal_;
  bool plain_;
  bool never_ = false;
  long long limit_;
  const AbortFlag* abort_;
  long long count_ = 0;
  size_t steps_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + GREP_TIME_BUDGET;
};

}  // namespace

std::vector<std::string> expand_include_globs(std::string_view include) {
  std::vector<std::string> pieces;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= include.size(); ++i) {
    char c = i < include.size() ? include[i] : ',';
    if (c == '{') ++depth;
    if (c == '}' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      pieces.emplace_back(text::strip(include.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::vector<std::string> globs;
  auto add = [&](std::string g) {
    while (g.starts_with("**/")) g.erase(0, 3);
    if (!g.empty()) globs.push_back(std::move(g));
  };
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    size_t open = piece.find('{');
    size_t close = open == std::string::npos ? std::string::npos : piece.find('}', open + 1);
    if (close == std::string::npos) {
      add(piece);
      continue;
    }
    std::string before = piece.substr(0, open), after = piece.substr(close + 1);
    std::string_view options(piece.data() + open + 1, close - open - 1);
    size_t s = 0;
    for (size_t i = 0; i <= options.size(); ++i) {
      if (i == options.size() || options[i] == ',') {
        std::string_view opt = text::strip(options.substr(s, i - s));
        if (!opt.empty()) add(before + std::string(opt) + after);
        s = i + 1;
      }
    }
  }
  return globs;
}

ToolResult detail::_grep_execute(const Json& args, const AbortFlag* abort) {
  std::string pattern = string_arg(args, "pattern").value_or("");
  if (pattern.empty()) return ToolResult::error("Error: pattern is required");
  std::string path = string_arg(args, "path").value_or("");
  if (path.empty()) path = ".";
  std::optional<std::string> include = string_arg(args, "include");
  bool ignore_case = bool_arg(args, "ignoreCase").value_or(false);
  long long limit = int_arg(args, "limit").value_or(SEARCH_DEFAULT_LIMIT);
  if (limit < 1) return ToolResult::error("Error: limit must be at least 1");

  // Models often pass the file to search as the pattern. When the pattern
  // names something that exists, take it as the path instead.
  if (looks_like_path(pattern) && exists(make_absolute(paths::expand_home(pattern)))) {
    std::string old_path = path;
    path = pattern;
    if (old_path != ".")
      pattern = old_path;
    else
      pattern = include.value_or("");
    include.reset();
  }

  auto base = resolve_existing(path);
  if (!base) return ToolResult::error("Error: path does not exist: " + path);

  std::optional<text::Regex> regex;
  if (!pattern.empty()) {
    try {
      regex.emplace(pattern, text::Regex::Options{.ignore_case = ignore_case,
                                                  .unicode_classes = true,
                                                  .valid_utf_subjects = true,
                                                  .match_limit = GREP_MATCH_LIMIT,
                                                  .depth_limit = GREP_DEPTH_LIMIT});
    } catch (const text::RegexError& e) {
      return ToolResult::error("Error: invalid regex: " + std::string(e.what()) + " at position " +
                               std::to_string(e.offset()));
    }
  }

  std::string literal;
  bool plain = false;
  if (regex && !ignore_case) {
    plain = is_plain_text(pattern);
    literal = plain ? pattern : detail::_required_literal(pattern);
  }
  Searcher searcher(regex ? &*regex : nullptr, literal, plain, limit, abort);
  FileStream stream;
  std::string body;
  std::string group;

  // Searches one file; false when the search must end with `*answer`.
  auto search_file = [&](int dir_fd, const std::string& name, const std::string& full, std::string* answer) {
    if (aborted(abort)) {
      *answer = INTERRUPTED_TEXT;
      return false;
    }
    try {
      searcher.check_budget();
      group.clear();
      size_t found = 0;
      long long before = searcher.count();
      bool read = stream.scan(
          dir_fd, name.c_str(),
          [&](std::string_view lines, size_t first, bool other) {
            found += searcher.search(lines, other, first, full, &group);
            return !searcher.full();
          },
          [&] { searcher.check_stop(); });
      if (!read) {
        // What the file gave before the failure is left out with the rest.
        searcher.set_count(before);
        log_exception("grep_read:" + full,
                      std::make_exception_ptr(std::system_error(errno, std::generic_category(), full)));
        return true;
      }
      if (found > 0) {
        body += "\n\n";
        body += full;
        body += ':';
        body += group;
      }
    } catch (const GrepFailure& failure) {
      *answer = failure.text;
      return false;
    }
    return !searcher.full();
  };

  std::string answer;
  struct stat st;
  bool folder = stat(base->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (has_git_component(*base)) {
    // Everything below a ".git" folder is skipped.
  } else if (folder) {
    std::vector<text::GlobPattern> globs;
    if (include)
      for (const auto& g : expand_include_globs(*include)) globs.emplace_back(g);
    SortedWalk walk(globs);
    if (!walk.start(*base)) {
      log_exception("grep_traverse",
                    std::make_exception_ptr(std::system_error(errno, std::generic_category(), *base)));
      return ToolResult::error("Error: unable to traverse path");
    }
    int dir_fd;
    std::string name, full;
    while (walk.next(&dir_fd, &name, &full))
      if (!search_file(dir_fd, name, full, &answer)) break;
  } else if (S_ISREG(st.st_mode)) {
    search_file(AT_FDCWD, *base, *base, &answer);
  }
  if (!answer.empty())
    return ToolResult::with(answer == INTERRUPTED_TEXT ? Outcome::cancelled : Outcome::error, std::move(answer));

  ToolStatus status;
  status.matches = searcher.count();
  status.truncated = searcher.full();
  if (searcher.count() == 0) return {"No files found", std::move(status)};
  std::string out = "Found " + std::to_string(searcher.count()) + " matches";
  if (searcher.full()) out += " (more matches available)";
  out += body;
  if (searcher.full()) out += "\n\n(Results truncated. Consider using a more specific path or pattern.)";
  return {std::move(out), std::move(status)};
}

}  // namespace zelkor::tools
