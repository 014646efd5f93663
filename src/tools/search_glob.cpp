#include "tools/search.h"
// The glob tool.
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
#include "tools/search_detail.h"

namespace zelkor::tools {
namespace {

using namespace search_detail;

// ---------------------------------------------------------------------------
// glob

constexpr const char* GLOB_TRUNCATED_NOTE =
    "\n\n(Results are truncated: showing first {limit} results. Consider using a more specific path or pattern.)";

/// The pattern as a chain of path components; "**" stands for any number of
/// folders. Matching runs as a small state machine over the walk: the state
/// set of a folder holds every position in the chain reached by some suffix
/// of the folder's path, and position 0 is always in it because a match may
/// start in any folder below the base.
class SegmentMatcher {
 public:
  explicit SegmentMatcher(std::string_view pattern) {
    size_t i = 0;
    while (i <= pattern.size()) {
      size_t slash = pattern.find('/', i);
      if (slash == std::string_view::npos) slash = pattern.size();
      std::string_view part = pattern.substr(i, slash - i);
      if (!part.empty() && part != ".") {
        bool star2 = part == "**";
        if (!(star2 && !segments_.empty() && segments_.back().any_folders)) {
          segments_.push_back({star2, star2 ? text::GlobPattern() : text::GlobPattern(part)});
        }
      }
      i = slash + 1;
    }
    // A trailing "/" or "**" can only end at a folder.
    folders_only_ = (!pattern.empty() && pattern.back() == '/') ||
                    (!segments_.empty() && segments_.back().any_folders);
    if (segments_.size() > 62) throw std::invalid_argument("pattern has too many path components");
  }

  bool empty() const { return segments_.empty(); }

  uint64_t start() const { return closure(1); }

  /// The state set after the entry `name` in a folder with state set `s`.
  uint64_t step(uint64_t s, std::string_view name, bool is_dir) const {
    uint64_t next = 0;
    for (size_t i = 0; i < segments_.size(); ++i) {
      if (!(s & (uint64_t{1} << i))) continue;
      const auto& seg = segments_[i];
      if (seg.any_folders) {
        if (is_dir) next |= uint64_t{1} << i;
      } else if (seg.glob.match(name)) {
        next |= uint64_t{1} << (i + 1);
      }
    }
    return closure(next);
  }

  bool accepts(uint64_t s, bool is_dir) const {
    return (s & (uint64_t{1} << segments_.size())) && (is_dir || !folders_only_);
  }

  /// The state set that the children of a folder start from.
  uint64_t descend(uint64_t s) const { return closure(s | 1); }

 private:
  uint64_t closure(uint64_t s) const {
    for (size_t i = 0; i < segments_.size(); ++i)
      if ((s & (uint64_t{1} << i)) && segments_[i].any_folders) s |= uint64_t{1} << (i + 1);
    return s;
  }

  struct Segment {
    bool any_folders;  // "**"
    text::GlobPattern glob;
  };
  std::vector<Segment> segments_;
  bool folders_only_ = false;
};

/// How entries below `base` are shown: relative to the working directory when
/// they lie inside it, otherwise absolute.
std::string display_prefix(const std::string& base) {
  std::string cwd;
  try {
    cwd = current_dir();
  } catch (const std::exception&) {
    return base == "/" ? "/" : base + "/";
  }
  if (base == cwd) return "";
  if (cwd == "/") return base.substr(1) + "/";
  if (base.size() > cwd.size() && base.compare(0, cwd.size(), cwd) == 0 && base[cwd.size()] == '/')
    return base.substr(cwd.size() + 1) + "/";
  return base == "/" ? "/" : base + "/";
}

}  // namespace

namespace {
ToolResult found_none() {
  ToolResult result("No files found");
  result.status.files = 0;
  return result;
}
}  // namespace

ToolResult detail::_glob_execute(const Json& args, const AbortFlag* abort) {
  std::string pattern = string_arg(args, "pattern").value_or("");
  if (pattern.empty()) return ToolResult::error("Error: pattern is required");
  std::optional<std::string> given_path = string_arg(args, "path");
  std::string path = given_path && !given_path->empty() ? std::move(*given_path) : std::string(".");
  long long limit = int_arg(args, "limit").value_or(SEARCH_DEFAULT_LIMIT);
  if (limit < 1) return ToolResult::error("Error: limit must be at least 1");

  auto base = resolve_existing(path);
  if (!base) return ToolResult::error("Error: path does not exist: " + path);
  struct stat st;
  if (stat(base->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return ToolResult::error("Error: glob path must be a directory: " + path);
  if (pattern[0] == '/')
    throw std::invalid_argument("absolute patterns are not supported; pass the folder as path and a relative pattern");

  SegmentMatcher matcher(pattern);
  if (matcher.empty()) return found_none();
  const std::string prefix = display_prefix(*base);

  struct Pending {
    std::string rel;  // relative to the base; empty for the base itself
    uint64_t states;
  };
  std::vector<Pending> stack{{"", matcher.start()}};
  std::vector<std::string> results;
  std::vector<Pending> subdirs;
  bool full = false;
  while (!stack.empty() && !full) {
    Pending here = std::move(stack.back());
    stack.pop_back();
    if (aborted(abort)) return ToolResult::interrupted();
    std::string dir = here.rel.empty() ? *base : join(*base, here.rel);
    DirHandle d(opendir(dir.c_str()));
    if (!d) continue;
    subdirs.clear();
    while (dirent* ent = readdir(d.get())) {
      if (is_dot_or_dotdot(ent->d_name)) continue;
      EntryKind kind = entry_kind(dirfd(d.get()), ent);
      bool is_dir = kind == EntryKind::DIR;
      std::string_view name(ent->d_name);
      uint64_t next = matcher.step(here.states, name, is_dir);
      bool matched = matcher.accepts(next, is_dir);
      if (!matched && !is_dir) continue;
      std::string rel = here.rel.empty() ? std::string(name) : join(here.rel, name);
      if (matched) {
        if (aborted(abort)) return ToolResult::interrupted();
        results.push_back(prefix + rel);
        if (static_cast<long long>(results.size()) >= limit) {
          full = true;
          break;
        }
      }
      if (is_dir) subdirs.push_back({std::move(rel), matcher.descend(next)});
    }
    // Sub-folders are visited in the order they were listed.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }

  if (results.empty()) return found_none();
  std::string out;
  size_t total = 0;
  for (const auto& r : results) total += r.size() + 1;
  out.reserve(total + 160);
  for (size_t i = 0; i < results.size(); ++i) {
    if (i) out += '\n';
    out += results[i];
  }
  ToolStatus status;
  status.files = static_cast<long long>(results.size());
  if (static_cast<long long>(results.size()) >= limit) {
    out += replace_all(GLOB_TRUNCATED_NOTE, "{limit}", std::to_string(limit));
    status.truncated = true;
  }
  return {std::move(out), std::move(status)};
}

}  // namespace zelkor::tools
