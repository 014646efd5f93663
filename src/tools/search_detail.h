#pragma once
// The parts of the search tools that glob and grep share: argument readers,
// paths and the walk over a folder tree. Internal to src/tools/search_*.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/glob_match.h"
#include "tools/arg_read.h"
#include "tools/search.h"

namespace zelkor::tools::search_detail {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class EntryKind { DIR, FILE, LINK, OTHER };

std::string current_dir();
std::string make_absolute(const std::string& p);
std::optional<std::string> resolve_existing(const std::string& given);
std::string join(const std::string& dir, std::string_view name);
/// What an entry read from the folder open as `dir_fd` is; links are not
/// followed. The type readdir gave is used when the file system gives one.
EntryKind entry_kind(int dir_fd, const dirent* ent);
bool is_dot_or_dotdot(const char* n);
bool looks_like_path(const std::string& p);
bool exists(const std::string& path);
bool has_git_component(std::string_view abs);
std::string replace_all(std::string text, std::string_view what, std::string_view with);

/// The regular files (and links to them) below a folder, in the order of
/// their full path text, produced one folder at a time. Sorting each folder's
/// entries by name, with a "/" after the names of folders, gives exactly the
/// order of the full paths: "a.txt" < "a/z.txt" < "b". So the search can
/// start at once and stop at its limit without listing the whole tree.
/// ".git" is skipped, folder links are not followed, and files whose name
/// matches none of the include globs (when there are some) are left out.
class SortedWalk {
 public:
  explicit SortedWalk(const std::vector<text::GlobPattern>& globs) : globs_(globs) {}
  SortedWalk(const SortedWalk&) = delete;
  SortedWalk& operator=(const SortedWalk&) = delete;
  ~SortedWalk() {
    for (auto& f : stack_) closedir(f.dir);
  }

  /// Opens the base folder; false with errno set when it cannot be listed.
  bool start(const std::string& base) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    return push(fd, base);
  }

  /// The next file: the descriptor of its folder, its name and its full path.
  bool next(int* dir_fd, std::string* name, std::string* full_path) {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.index >= f.entries.size()) {
        closedir(f.dir);
        stack_.pop_back();
        continue;
      }
      const Entry& e = f.entries[f.index++];
      if (e.folder) {
        std::string sub = e.key.substr(0, e.key.size() - 1);
        int fd = openat(dirfd(f.dir), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) push(fd, join(f.path, sub));  // an unreadable folder holds nothing to search
        continue;
      }
      *dir_fd = dirfd(f.dir);
      *name = e.key;
      *full_path = join(f.path, e.key);
      return true;
    }
    return false;
  }

 private:
  struct Entry {
    std::string key;  // the name, with "/" appended for folders
    bool folder;
  };
  struct Frame {
    DIR* dir;
    std::string path;
    std::vector<Entry> entries;
    size_t index = 0;
  };

  bool push(int fd, std::string path) {
    DIR* d = fdopendir(fd);
    if (!d) {
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    Frame f{d, std::move(path), {}, 0};
    while (dirent* ent = readdir(d)) {
      if (is_dot_or_dotdot(ent->d_name) || std::strcmp(ent->d_name, ".git") == 0) continue;
      EntryKind kind = entry_kind(dirfd(d), ent);
      if (kind == EntryKind::DIR) {
        f.entries.push_back({std::string(ent->d_name) + '/', true});
        continue;
      }
      if (kind == EntryKind::OTHER) continue;
      std::string_view name(ent->d_name);
      if (!globs_.empty() &&
          std::none_of(globs_.begin(), globs_.end(), [&](const text::GlobPattern& g) { return g.match(name); }))
        continue;
      if (kind == EntryKind::LINK) {
        struct stat st;
        if (fstatat(dirfd(d), ent->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      }
      f.entries.push_back({std::string(name), false});
    }
    std::sort(f.entries.begin(), f.entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    stack_.push_back(std::move(f));
    return true;
  }

  const std::vector<text::GlobPattern>& globs_;
  std::vector<Frame> stack_;
};


}  // namespace zelkor::tools::search_detail
