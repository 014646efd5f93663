// The edit tool: exact replacement first, then a fixed cascade of tolerant
// matchers for text the model copied slightly wrong, a guard against tolerant
// matches far larger than what was asked for, and suggestions on a miss.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

#include "core/debuglog.h"
#include "text/lines.h"
#include "text/similarity.h"
#include "text/utf8_scan.h"
#include "tools/file_ops.h"
#include "tools/file_ops_io.h"
#include "tools/arg_read.h"

namespace zelkor::tools {
namespace {

// Cut off before matching and put back as the first piece when the file is written, so an edit
// neither sees the mark nor drops it.
constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr size_t PREVIEW_LINES = 6;
constexpr size_t PREVIEW_LINE_CAP = 240;
constexpr size_t SUGGESTION_CAP = 200;
// The ratio must be strictly greater: with 10 characters on each side, 6 in common give 2*6/20 =
// 0.6 and are rejected, while 7 give 0.7 and pass.
constexpr double SIMILARITY_THRESHOLD = 0.6;
// Work allowed for the similarity windows of one miss, in character
// comparisons. Ordinary misses use a tiny fraction of it; it only stops a
// pathological oldString (hundreds of kilobytes against a similar file) from
// holding a worker for minutes. Counting work instead of time keeps the
// suggestions deterministic.
constexpr size_t SIMILARITY_WORK_BUDGET = 2'000'000'000;

// The result has at least one element, and a final line break adds an empty last one: "a\n" gives
// "a" and "". The elements are views, so the text behind `s` must outlive them. A "\r" stays part
// of its line.
std::vector<std::string_view> split_nl(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Agrees with split_nl(s).size(), so "a\nb\n" counts as 3. The window sizes rely on this.
size_t line_count(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

// Only the pair is converted; a lone "\r" is kept. "a\r\nb\rc" becomes "a\nb\rc".
std::string replace_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t at = s.find("\r\n", start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out += '\n';
    start = at + 2;
  }
  out.append(s.substr(start));
  return out;
}

// Length in bytes of the white-space character at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  uint32_t cp;
  size_t n = text::utf8_decode_at(s, i, &cp);
  // `cp` has no initial value, so the length is tested first and `cp` is read only after a
  // successful decode.
  return n && text::is_space_cp(cp) ? n : 0;
}

// Every run of white space (line breaks included) becomes one blank; the
// result is trimmed.
std::string normalize_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = space_at(s, i)) {
      pending = true;
      i += n;
      continue;
    }
    // The blank is written only once another visible byte follows, which drops a trailing run; the
    // test on `out` drops a leading one. "  a \t b " becomes "a b".
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += s[i++];
  }
  return out;
}

// Number of leading white-space characters of a line.
size_t indent_chars(std::string_view line) {
  // Characters are counted, not bytes or columns, so a tab counts as one just like a blank. dedent
  // removes the same unit.
  size_t i = 0, count = 0;
  while (i < line.size()) {
    size_t n = space_at(line, i);
    if (!n) break;
    i += n;
    ++count;
  }
  return count;
}

// Removes the smallest indentation of the non-blank lines from each of them;
// blank lines stay as they are.
std::string dedent(const std::vector<std::string_view>& lines) {
  // Stays at SIZE_MAX when all lines are blank, which tells the loop below to strip nothing.
  size_t common = SIZE_MAX;
  for (auto l : lines)
    if (!text::strip(l).empty()) common = std::min(common, indent_chars(l));
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k) out += '\n';
    std::string_view l = lines[k];
    if (common != SIZE_MAX && !text::strip(l).empty()) {
      size_t i = 0;
      // `common` is at most this line's own indentation, so each step lands on a white-space
      // character and advances by its byte length. Lines indented by 4 and 6 blanks end up with 0
      // and 2.
      for (size_t c = 0; c < common; ++c) i += space_at(l, i);
      l = l.substr(i);
    }
    out.append(l);
  }
  return out;
}

// The file text as lines split at "\n", with where each starts, kept as views
// into the text so that a window of lines is one substring.
struct FileLines {
  // Nothing is copied, so `content` must outlive this object and the views taken from it.
  explicit FileLines(std::string_view content) : text(content), lines(split_nl(content)) {
    starts.reserve(lines.size());
    size_t at = 0;
    for (auto l : lines) {
      starts.push_back(at);
      // The extra 1 is the line break that split_nl removed: "ab\ncd" has starts 0 and 3.
      at += l.size() + 1;
    }
    trimmed.reserve(lines.size());
    for (auto l : lines) trimmed.push_back(text::strip(l));
  }
  // Lines [first, first + n) without the final line break.
  std::string_view window(size_t first, size_t n) const {
    // Needs n >= 1 and first + n <= lines.size(); the callers' loop conditions keep to this.
    size_t end = starts[first + n - 1] + lines[first + n - 1].size();
    return text.substr(starts[first], end - starts[first]);
  }
  std::string_view text;
  std::vector<std::string_view> lines;
  std::vector<size_t> starts;
  std::vector<std::string_view> trimmed;
};

using Matches = std::vector<std::string>;

// Compares each window of as many lines as `old` has, ignoring white space at both ends of every
// line. The result is the file's own text with its indentation, not the text of `old`, so the
// caller can find it again by exact search.
Matches line_trimmed(const FileLines& f, std::string_view old, size_t max) {
  Matches out;
  auto o = split_nl(old);
  size_t n = o.size();
  std::vector<std::string_view> ot;
  for (auto l : o) ot.push_back(text::strip(l));
  for (size_t i = 0; i + n <= f.lines.size() && out.size() < max; ++i) {
    size_t k = 0;
    while (k < n && f.trimmed[i + k] == ot[k]) ++k;
    if (k == n) out.emplace_back(f.window(i, n));
  }
  return out;
}

// Only the first and last lines are compared, so the lines between them may differ freely; the
// block's length is the only other check. Gives at most one match.
Matches block_anchor(const FileLines& f, std::string_view old) {
  auto o = split_nl(old);
  size_t n = o.size();
  if (n < 3) return {};
  std::string_view first = text::strip(o.front()), last = text::strip(o.back());
  // The block may be a quarter longer or shorter than `old`, and at least one line: 3 lines accept
  // 3 to 4, since a block has at least 3, and 12 lines accept 9 to 15.
  size_t tolerance = std::max<size_t>(1, n / 4);
  size_t count = f.lines.size();
  // next_last[j]: the first line at or after j whose trimmed text is the last
  // anchor, so each first anchor finds its partner in constant time.
  std::vector<size_t> next_last(count + 1, SIZE_MAX);
  // Filled from the end, so each entry can take over its successor's answer; the additional entry
  // at `count` stays SIZE_MAX and means no anchor follows.
  for (size_t j = count; j-- > 0;) next_last[j] = f.trimmed[j] == last ? j : next_last[j + 1];
  for (size_t i = 0; i < count; ++i) {
    if (f.trimmed[i] != first || i + 2 >= count) continue;
    // Starting two lines down leaves at least one line between the anchors. Only the nearest last
    // anchor is tried; if its block has the wrong length, the search moves on to the next first
    // anchor.
    size_t j = next_last[i + 2];
    if (j == SIZE_MAX) continue;
    size_t block = j - i + 1;
    // The sizes are unsigned, so the smaller is subtracted from the larger to avoid wrapping
    // round.
    size_t diff = block > n ? block - n : n - block;
    if (diff <= tolerance) return {std::string(f.window(i, block))};
  }
  return {};
}

// Tests single file lines, while line breaks in `old` count as white space. An `old` of "a\n b"
// therefore matches the one line "a   b". The match is the whole line, indentation included.
Matches whitespace_normalized(const FileLines& f, std::string_view old, size_t max) {
  Matches out;
  std::string want = normalize_ws(old);
  for (size_t i = 0; i < f.lines.size() && out.size() < max; ++i) {
    // The normalized line is never longer than the trimmed line.
    if (f.trimmed[i].size() < want.size()) continue;
    if (normalize_ws(f.lines[i]) == want) out.emplace_back(f.lines[i]);
  }
  return out;
}

// Indentation may be shifted as a block, but the lines must keep their offsets to each other: "a\n
// b" matches "    a\n      b" and not "    a\n    b".
Matches indentation_flexible(const FileLines& f, std::string_view old, size_t max) {
  Matches out;
  auto o = split_nl(old);
  size_t n = o.size();
  std::string want = dedent(o);
  std::vector<std::string_view> ol;
  for (auto l : o) ol.push_back(text::lstrip(l));
  for (size_t i = 0; i + n <= f.lines.size() && out.size() < max; ++i) {
    // Equal texts after removing indentation have equal lines after removing
    // all leading white space: a cheap test before building anything.
    size_t k = 0;
    while (k < n && text::lstrip(f.lines[i + k]) == ol[k]) ++k;
    if (k < n) continue;
    std::vector<std::string_view> w(f.lines.begin() + static_cast<long>(i), f.lines.begin() + static_cast<long>(i + n));
    if (dedent(w) == want) out.emplace_back(f.window(i, n));
  }
  return out;
}

Matches trimmed_boundary(const FileLines& f, std::string_view old, size_t max) {
  std::string_view want = text::strip(old);
  // Without white space at its ends `old` has nothing to trim, so this matcher does not apply.
  if (want.size() == old.size()) return {};
  Matches out;
  size_t n = line_count(old);
  for (size_t i = 0; i + n <= f.lines.size() && out.size() < max; ++i) {
    // The window has as many lines as the untrimmed `old`. Its inner text must equal the trimmed
    // text exactly, and the match returned still carries the window's outer white space.
    std::string_view w = f.window(i, n);
    if (w.size() >= want.size() && text::strip(w) == want) out.emplace_back(w);
  }
  return out;
}

// The first match of the first matcher that finds any.
std::optional<std::string> first_tolerant_match(std::string_view content, std::string_view old) {
  FileLines f(content);
  // The order decides which text gets replaced, because a later matcher runs only when all earlier
  // ones found nothing. A limit of 1 lets each stop at its first hit.
  for (int step = 0; step < 5; ++step) {
    Matches m;
    switch (step) {
      case 0: m = line_trimmed(f, old, 1); break;
      case 1: m = block_anchor(f, old); break;
      case 2: m = whitespace_normalized(f, old, 1); break;
      case 3: m = indentation_flexible(f, old, 1); break;
      case 4: m = trimmed_boundary(f, old, 1); break;
    }
    if (!m.empty()) return m.front();
  }
  return std::nullopt;
}

// Counts of the pattern's characters in a sliding window, for the multiset
// bound of the ratio: common = sum over characters of min(window, pattern).
class SlidingCommon {
 public:
  explicit SlidingCommon(const std::u32string& pattern) {
    for (char32_t c : pattern) {
      int id = intern(c);
      // A new character gets the next free id, equal to the current size, so both tables grow by
      // one together and ids stay valid indexes.
      if (static_cast<size_t>(id) >= want_.size()) want_.push_back(0), have_.push_back(0);
      ++want_[static_cast<size_t>(id)];
    }
  }
  void add(char32_t c) {
    int id = find(c);
    if (id < 0) return;
    auto k = static_cast<size_t>(id);
    // Tested before counting up, so only as many copies as the pattern holds add to the total. For
    // the pattern "aab", adding "a" three times gives 1, 2, 2.
    if (have_[k] < want_[k]) ++common_;
    ++have_[k];
  }
  void remove(char32_t c) {
    int id = find(c);
    if (id < 0) return;
    auto k = static_cast<size_t>(id);
    // The mirror of add: count down first, then test. With three "a" held and two wanted, removing
    // one leaves the total at 2; removing another lowers it to 1. Remove only characters added
    // before.
    --have_[k];
    if (have_[k] < want_[k]) --common_;
  }
  size_t common() const { return common_; }

 private:
  int intern(char32_t c) {
    if (int id = find(c); id >= 0) return id;
    int id = static_cast<int>(want_.size());
    if (c < 128)
      ascii_[c] = id;
    else
      other_[c] = id;
    return id;
  }
  int find(char32_t c) const {
    if (c < 128) return ascii_[c];
    auto it = other_.find(c);
    return it == other_.end() ? -1 : it->second;
  }
  // Each place must start at -1 for "not in the pattern", since 0 is a valid id and plain zero
  // initialization would be wrong. The macros spell out 8 * 8 * 2 = 128 entries.
  int ascii_[128] = {
#define M1 -1, -1, -1, -1, -1, -1, -1, -1
#define M8 M1, M1, M1, M1, M1, M1, M1, M1
      M8, M8};
#undef M1
#undef M8
  std::unordered_map<char32_t, int> other_;
  std::vector<long> want_, have_;
  size_t common_ = 0;
};

// Returns windows in file order, not best first, and stops at `max`. Each window passes through
// three tests of rising cost: character counts, a bound on the common subsequence, and then the
// real ratio.
std::vector<std::string> similar_windows(std::string_view content, std::string_view old, size_t max) {
  std::vector<std::string> out;
  auto file_lines = split_nl(content);
  size_t n = line_count(old);
  if (n < 2 || file_lines.size() < n) return out;

  text::LcsBound lcs(text::to_u32(old));
  const std::u32string& old32 = lcs.pattern();
  SlidingCommon sliding(old32);
  // Only the window's lines are held decoded, so memory follows the window,
  // not the file.
  std::deque<std::u32string> window;
  size_t wlen = 0;
  // Keeps `wlen` and the counts equal to those of the window's lines joined by line breaks,
  // without building that text for windows that are ruled out early.
  auto push = [&](std::string_view line) {
    if (!window.empty()) {
      sliding.add(U'\n');
      ++wlen;
    }
    window.push_back(text::to_u32(line));
    for (char32_t c : window.back()) sliding.add(c);
    wlen += window.back().size();
  };
  // Removes the front line and the line break after it, so the window must hold at least two
  // lines. The early return for n < 2 ensures this.
  auto pop = [&] {
    for (char32_t c : window.front()) sliding.remove(c);
    wlen -= window.front().size();
    window.pop_front();
    sliding.remove(U'\n');
    --wlen;
  };
  for (size_t k = 0; k < n; ++k) push(file_lines[k]);

  size_t work = 0;
  std::u32string joined;
  for (size_t i = 0; i + n <= file_lines.size(); ++i) {
    if (i > 0) {
      pop();
      push(file_lines[i + n - 1]);
    }
    // Never zero, because `old` has at least one line break here.
    double total = static_cast<double>(old32.size() + wlen);
    // Each bound is never below the ratio, so a window it rules out could not
    // have been suggested.
    if (2.0 * static_cast<double>(sliding.common()) / total <= SIMILARITY_THRESHOLD) continue;
    work += lcs.cost(wlen);
    // Running out of budget ends the search but keeps the windows found so far.
    if (work > SIMILARITY_WORK_BUDGET) break;
    joined.clear();
    for (const auto& l : window) {
      if (&l != &window.front()) joined += U'\n';
      joined += l;
    }
    // The largest length whose bound does not pass, in the same arithmetic.
    auto fails = [&](size_t len) { return 2.0 * static_cast<double>(len) / total <= SIMILARITY_THRESHOLD; };
    // The division gives only an estimate; the two loops then correct for rounding in either
    // direction. For a total of 20 the estimate is 6, which fails at exactly 0.6 while 7 passes,
    // so the common subsequence must be longer than 6.
    size_t needed = static_cast<size_t>(total * SIMILARITY_THRESHOLD / 2.0);
    while (fails(needed + 1)) ++needed;
    while (needed > 0 && !fails(needed)) --needed;
    if (!lcs.lcs_exceeds(joined, needed)) continue;
    work += old32.size() * wlen;
    if (work > SIMILARITY_WORK_BUDGET) break;
    if (text::similarity_ratio(old32, joined) > SIMILARITY_THRESHOLD) {
      // The lines are views into `content`, so pointer differences give their offsets and the
      // window can be cut out in its original form.
      size_t begin = static_cast<size_t>(file_lines[i].data() - content.data());
      size_t end = static_cast<size_t>(file_lines[i + n - 1].data() - content.data()) + file_lines[i + n - 1].size();
      out.emplace_back(content.substr(begin, end - begin));
      if (out.size() >= max) break;
    }
  }
  return out;
}

std::string clip(std::string_view s, size_t cap) {
  std::string_view head = text::utf8_prefix(s, cap);
  std::string out(head);
  // The dots mark a real cut and come on top of `cap`.
  if (head.size() < s.size()) out += "...";
  return out;
}

std::string preview(std::string_view old, std::string_view neu) {
  std::string out;
  // Each side is capped separately: a text of 10 lines shows 6 and then a line with the sign and
  // dots. An empty new text still gives a lone "+", because split_nl returns one empty line.
  auto part = [&](std::string_view s, char sign) {
    auto lines = split_nl(s);
    for (size_t k = 0; k < lines.size() && k < PREVIEW_LINES; ++k) {
      if (!out.empty()) out += '\n';
      out += sign;
      out += clip(lines[k], PREVIEW_LINE_CAP);
    }
    if (lines.size() > PREVIEW_LINES) {
      out += '\n';
      out += sign;
      out += "...";
    }
  };
  part(old, '-');
  part(neu, '+');
  return out;
}

// Looks only at the start of the text: "12: x" counts as a prefix, "12:x" and "x" do not.
bool has_line_number_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > 0 && s.substr(i, 2) == ": ";
}

// Replaces every non-overlapping occurrence of `from`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to, size_t* count) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  *count = 0;
  for (;;) {
    size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    // The search goes on behind the match in the source, never in the inserted text, so replacing
    // "a" by "aa" ends. In "aaa", "aa" is replaced once.
    start = at + from.size();
    ++*count;
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

std::vector<std::string> detail::_line_trimmed_replacer(std::string_view content, std::string_view old) {
  return line_trimmed(FileLines(content), old, SIZE_MAX);
}
std::vector<std::string> detail::_block_anchor_replacer(std::string_view content, std::string_view old) {
  return block_anchor(FileLines(content), old);
}
std::vector<std::string> detail::_whitespace_normalized_replacer(std::string_view content, std::string_view old) {
  return whitespace_normalized(FileLines(content), old, SIZE_MAX);
}
std::vector<std::string> detail::_indentation_flexible_replacer(std::string_view content, std::string_view old) {
  return indentation_flexible(FileLines(content), old, SIZE_MAX);
}
std::vector<std::string> detail::_trimmed_boundary_replacer(std::string_view content, std::string_view old) {
  return trimmed_boundary(FileLines(content), old, SIZE_MAX);
}

std::vector<std::string> detail::_find_all_matches(std::string_view content, std::string_view old) {
  FileLines f(content);
  std::vector<std::string> out;
  auto add = [&](Matches m) { out.insert(out.end(), m.begin(), m.end()); };
  add(line_trimmed(f, old, SIZE_MAX));
  add(block_anchor(f, old));
  add(whitespace_normalized(f, old, SIZE_MAX));
  add(indentation_flexible(f, old, SIZE_MAX));
  add(trimmed_boundary(f, old, SIZE_MAX));
  return out;
}

bool detail::_is_disproportionate_match(std::string_view matched, std::string_view old) {
  size_t lo = line_count(old), lm = line_count(matched);
  if (lm >= std::max(lo + 3, 2 * lo)) return true;
  if (lo == 1) return false;
  size_t s = text::code_points(text::strip(old));
  return text::code_points(text::strip(matched)) > std::max(s + 500, 4 * s);
}

std::vector<std::string> detail::_find_similar_matches(std::string_view content, std::string_view old, size_t max) {
  if (max == 0) return {};
  std::vector<std::string> out;
  if (line_count(old) > 1) out = similar_windows(content, old, max);
  if (!out.empty()) return out;
  auto file_lines = split_nl(content);
  auto containing = [&](std::string_view needle) {
    std::string want = text::ascii_lower(text::strip(needle));
    for (auto l : file_lines) {
      if (text::ascii_lower(text::strip(l)).find(want) != std::string::npos) out.emplace_back(l);
      if (out.size() >= max) break;
    }
  };
  containing(split_nl(old).front());
  if (out.empty()) containing(old);
  return out;
}

namespace {

// An edit worked out up to the write: the file as read and the pieces of its
// new content. The pieces point into the plan's own buffers, so a plan stays
// where it was made.
struct EditPlan {
  std::string given, resolved;
  fileio::FileBytes bytes;
  std::string_view content;  // the text compared, "\n" line ends, no mark
  std::string content_store, updated, image;
  std::string old, neu, target;
  std::vector<std::string_view> pieces;
  size_t count = 0;
  bool bom = false;
  EditPlan() = default;
  EditPlan(const EditPlan&) = delete;
  EditPlan& operator=(const EditPlan&) = delete;
};

// Fills `p` for the call; the tool's answer instead when the edit cannot be
// made. Throws for the failures the dispatcher reports.
std::optional<ToolResult> plan_edit(const Json& args, EditPlan& p) {
  p.given = fileio::path_argument(args);
  const std::string& given = p.given;
  if (given.empty()) return ToolResult::error("Error: filePath is required");
  std::string old_raw = fileio::string_argument(args, "oldString");
  std::string new_raw = fileio::string_argument(args, "newString");
  bool replace_every = bool_arg(args, "replaceAll").value_or(false);

  if (has_line_number_prefix(old_raw))
    return ToolResult::error(
        "Error: oldString must not include line number prefixes (e.g., '1: '). Use the exact text from the file, "
        "without the line number prefix.");
  if (old_raw.empty())
    return ToolResult::error("Error: oldString must not be empty. Use write to create or overwrite a file.");
  if (old_raw == new_raw) return ToolResult::error("Error: oldString and newString must be different");

  p.resolved = fileio::resolve_path(given);
  struct stat st{};
  if (::stat(p.resolved.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ToolResult::error("Error: file does not exist: " + given);
    fileio::throw_errno(errno, given);
  }
  p.bytes = fileio::read_file_bytes(p.resolved);
  p.bom = p.bytes.view().starts_with(BOM);
  std::string_view body = p.bytes.view().substr(p.bom ? BOM.size() : 0);
  size_t bad = text::utf8_first_invalid(body);
  if (bad != body.size())
    throw std::runtime_error("cannot decode " + given + " as UTF-8 (invalid byte at offset " +
                             std::to_string(bad + (p.bom ? BOM.size() : 0)) + ")");

  bool crlf = body.find("\r\n") != std::string_view::npos;
  p.content = body;
  if (crlf) {
    p.content_store = replace_crlf(body);
    p.content = p.content_store;
  }
  std::string_view content = p.content;
  p.old = replace_crlf(old_raw);
  p.neu = replace_crlf(new_raw);
  const std::string& old = p.old;
  const std::string& neu = p.neu;

  p.target = old;
  if (content.find(old) == std::string_view::npos) {
    auto match = first_tolerant_match(content, old);
    if (!match) {
      std::string out =
          "Error: oldString not found in " + given + ". It must match exactly, including whitespace and indentation.";
      auto similar = detail::_find_similar_matches(content, old, 3);
      if (!similar.empty()) {
        out += "\n\nDid you mean one of these?\n";
        for (size_t k = 0; k < similar.size(); ++k) out += (k ? "\n- " : "- ") + clip(similar[k], SUGGESTION_CAP);
      }
      return ToolResult::error(std::move(out));
    }
    if (detail::_is_disproportionate_match(*match, old))
      return ToolResult::error(
          "Error: Refusing replacement because the matched span is much larger than oldString. Re-read the file "
          "and provide the full exact oldString for the intended replacement.");
    p.target = std::move(*match);
  }
  const std::string& target = p.target;

  // The new text as pieces: for the usual single replacement in an LF file
  // they are slices of the old text, written out without assembling a copy.
  std::vector<std::string_view>& pieces = p.pieces;
  if (replace_every) {
    p.updated = replace_all(content, target, neu, &p.count);
    pieces = {p.updated};
  } else {
    size_t at = content.find(target);
    if (content.find(target, at + target.size()) != std::string_view::npos)
      return ToolResult::error("Error: found multiple matches for oldString in " + given +
                               ". Provide more surrounding lines or use replaceAll.");
    pieces = {content.substr(0, at), neu, content.substr(at + target.size())};
    p.count = 1;
  }

  if (crlf) {
    std::string& image = p.image;
    size_t total = 0;
    for (auto piece : pieces) total += piece.size();
    image.reserve(total + total / 16);
    for (auto piece : pieces) {
      size_t start = 0;
      for (;;) {
        size_t nl = piece.find('\n', start);
        if (nl == std::string_view::npos) break;
        image.append(piece.substr(start, nl - start)).append("\r\n");
        start = nl + 1;
      }
      image.append(piece.substr(start));
    }
    pieces = {image};
  }
  if (p.bom) pieces.insert(pieces.begin(), BOM);
  return std::nullopt;
}

}  // namespace

ToolResult detail::_edit_execute(const Json& args, const AbortFlag*) {
  EditPlan p;
  if (auto answer = plan_edit(args, p)) return std::move(*answer);
  fileio::atomic_replace(p.resolved, p.pieces);
  ToolResult result("Edited " + p.given + " successfully\nReplacements: " + std::to_string(p.count) + "\n```diff\n" +
                    preview(p.old, p.neu) + "\n```");
  result.status.removed = static_cast<long long>(p.count * split_nl(p.target).size());
  result.status.added = static_cast<long long>(p.count * (p.neu.empty() ? 0 : split_nl(p.neu).size()));
  result.status.files = 1;
  return result;
}

std::optional<FileChange> detail::_edit_change(const Json& args) {
  try {
    EditPlan p;
    if (plan_edit(args, p)) return std::nullopt;
    FileChange change;
    change.path = p.resolved;
    change.before = std::string(p.bytes.view());
    std::string after;
    for (auto piece : p.pieces) after += piece;
    change.after = std::move(after);
    return change;
  } catch (...) {
    log_exception("edit_preview");
    return std::nullopt;
  }
}

}  // namespace zelkor::tools
