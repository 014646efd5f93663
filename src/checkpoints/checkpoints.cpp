#include "checkpoints/checkpoints.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "checkpoints/git_api.h"
#include "core/atomic_file.h"
#include "core/debuglog.h"
#include "core/loop_thread.h"

namespace zelkor::checkpoints {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using git::Owned;

namespace {

// ---------------------------------------------------------------- helpers

/// Runs one public operation; a failure that comes as an exception (a folder
/// that cannot be listed, memory) becomes an error value like any other.
template <class F>
auto guarded(F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::exception& e) {
    log_exception("checkpoints");
    return Error{Error::Kind::storage, e.what()};
  }
}

Error storage_error(std::string message) { return Error{Error::Kind::storage, std::move(message)}; }

std::string errno_text(int err) { return std::generic_category().message(err); }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Session ids become file and reference names: the id alphabet only.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Error invalid_session(std::string_view id) {
  return Error{Error::Kind::invalid, "not a session id: \"" + std::string(id) + "\""};
}

// FNV-1a, 64 bits: stable across builds and platforms, and the folder also
// records the path it belongs to, so a collision is detected, not merged.
std::string path_hash(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string oid_text(const git_oid& id) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof id.id);
  for (unsigned char b : id.id) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// ---------------------------------------------------------------- lock

/// The repository lock, held for the whole of one call. A process that
/// removes the repository does so while holding it, so a waiter checks that
/// the file it locked is still the one at the path, and retries otherwise.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Lock& operator=(Lock&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  /// Errno of the failure, 0 on success.
  int acquire(const fs::path& path) {
    for (int attempt = 0;; ++attempt) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 && errno == ENOENT && attempt < 10) {
        // The folder went between making it and opening the lock: make it again.
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        continue;
      }
      if (fd < 0) return errno;
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
          int err = errno;
          ::close(fd);
          return err;
        }
      }
      struct stat held {}, now {};
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
          held.st_dev == now.st_dev) {
        fd_ = fd;
        return 0;
      }
      ::close(fd);
      // Removed while we waited: the folder goes with it; make it again.
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return ec.value();
    }
  }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- session records

struct RedoEntry {
  std::string state;  ///< commit of the project as it was before the restore
  std::vector<std::string> paths;
  std::vector<int> turns;
};

/// What a session keeps in "sessions/{id}.json" beside the repository.
struct SessionState {
  std::string id;
  std::string head;  ///< newest commit of the session's chain (every commit of it is reachable from here)
  std::string last;  ///< the project as the session last left it: what user edits are detected against
  int next_id = 1;
  std::vector<Turn> turns;  ///< oldest first
  std::vector<RedoEntry> redo;
  bool exists = false;  ///< read from a file
};

const char* kind_name(ChangeKind k) {
  switch (k) {
    case ChangeKind::added: return "added";
    case ChangeKind::deleted: return "deleted";
    case ChangeKind::modified: break;
  }
  return "modified";
}

ChangeKind kind_from(const std::string& s) {
  if (s == "added") return ChangeKind::added;
  if (s == "deleted") return ChangeKind::deleted;
  return ChangeKind::modified;
}

Json to_json(const SessionState& s) {
  Json turns = Json::array();
  for (const Turn& t : s.turns) {
    Json changes = Json::array();
    for (const ChangedPath& c : t.changes)
      changes.push_back({{"path", c.path}, {"kind", kind_name(c.kind)}, {"added", c.added_lines},
                         {"removed", c.removed_lines}, {"binary", c.binary}});
    Json skipped = Json::array();
    for (const Skipped& k : t.skipped) skipped.push_back({{"path", k.path}, {"reason", k.reason}});
    turns.push_back({{"id", t.id}, {"time", t.time}, {"prompt", t.prompt}, {"before", t.before}, {"after", t.after},
                     {"undone", t.undone}, {"changes", changes}, {"skipped", skipped}});
  }
  Json redo = Json::array();
  for (const RedoEntry& r : s.redo) redo.push_back({{"state", r.state}, {"paths", r.paths}, {"turns", r.turns}});
  return Json{{"session", s.id}, {"head", s.head}, {"last", s.last}, {"next_id", s.next_id}, {"turns", turns},
              {"redo", redo}};
}

SessionState from_json(const Json& j) {
  SessionState s;
  s.id = j.value("session", "");
  s.head = j.value("head", "");
  s.last = j.value("last", "");
  s.next_id = j.value("next_id", 1);
  for (const Json& t : j.value("turns", Json::array())) {
    Turn turn;
    turn.id = t.value("id", 0);
    turn.time = t.value("time", 0.0);
    turn.prompt = t.value("prompt", "");
    turn.before = t.value("before", "");
    turn.after = t.value("after", "");
    turn.undone = t.value("undone", false);
    for (const Json& c : t.value("changes", Json::array()))
      turn.changes.push_back(ChangedPath{c.value("path", ""), kind_from(c.value("kind", "")), c.value("added", 0),
                                         c.value("removed", 0), c.value("binary", false)});
    for (const Json& k : t.value("skipped", Json::array()))
      turn.skipped.push_back(Skipped{k.value("path", ""), k.value("reason", "")});
    s.turns.push_back(std::move(turn));
  }
  for (const Json& r : j.value("redo", Json::array()))
    s.redo.push_back(RedoEntry{r.value("state", ""), r.value("paths", std::vector<std::string>{}),
                               r.value("turns", std::vector<int>{})});
  s.exists = true;
  return s;
}

fs::path session_file(const fs::path& repo_dir, std::string_view id) {
  return repo_dir / "sessions" / (std::string(id) + ".json");
}

Result<SessionState> load_state(const fs::path& repo_dir, std::string_view id) {
  fs::path file = session_file(repo_dir, id);
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    SessionState s;
    s.id = std::string(id);
    return s;
  }
  Json j = Json::parse(read_text(file), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return storage_error("damaged checkpoint record " + file.string());
  try {
    SessionState s = from_json(j);
    s.id = std::string(id);
    return s;
  } catch (const std::exception& e) {
    return storage_error("damaged checkpoint record " + file.string() + ": " + e.what());
  }
}

std::optional<Error> save_state(const fs::path& repo_dir, const SessionState& s) {
  try {
    fs::create_directories(repo_dir / "sessions");
    write_file_atomic(session_file(repo_dir, s.id), to_json(s).dump(2));
    return std::nullopt;
  } catch (const std::system_error& e) {  // filesystem_error too
    return storage_error(e.what());
  }
}

Turn* find_turn(SessionState& s, int id) {
  for (Turn& t : s.turns)
    if (t.id == id) return &t;
  return nullptr;
}

// ---------------------------------------------------------------- the repository

using Entry = std::optional<std::pair<git_oid, uint32_t>>;  // id and file mode; nullopt: no file there

bool same_entry(const Entry& a, const Entry& b) {
  if (!a || !b) return !a && !b;
  return a->second == b->second && std::memcmp(a->first.id, b->first.id, sizeof a->first.id) == 0;
}

struct AddPayload;

/// The shadow repository of one project, opened and locked for one call.
class Repo {
 public:
  const git::Api& g;
  git_repository* repo = nullptr;

  Repo(const git::Api& api, Lock lock, Owned<git_repository> r, fs::path root, fs::path dir)
      : g(api), repo(r.get()), lock_(std::move(lock)), owned_(std::move(r)), root_(std::move(root)),
        dir_(std::move(dir)) {}

  const fs::path& root() const { return root_; }
  const fs::path& dir() const { return dir_; }

  Error fail(const std::string& what) const {
    return storage_error(what + " in " + dir_.string() + ": " + git::last_error(g));
  }

  /// Records the project's current files in the index and writes their tree.
  Result<git_oid> write_tree(std::vector<Skipped>* skipped);

  /// A commit of the current files, parented on the session's head; the head
  /// itself when nothing changed since. Moves the head and its reference.
  Result<std::string> snapshot(SessionState& s, std::vector<Skipped>* skipped = nullptr);

  Result<Owned<git_tree>> tree_of(const std::string& commit) const {
    git_oid id;
    if (g.git_oid_fromstr(&id, commit.c_str()) != 0) return storage_error("not a commit id: " + commit);
    git_commit* c = nullptr;
    if (g.git_commit_lookup(&c, repo, &id) != 0) return fail("cannot read commit " + commit);
    Owned<git_commit> commit_owner(c, g.git_commit_free);
    git_tree* t = nullptr;
    if (g.git_commit_tree(&t, c) != 0) return fail("cannot read the tree of " + commit);
    return Owned<git_tree>(t, g.git_tree_free);
  }

  /// The file at `path` in `tree` (blobs and links; folders and nested
  /// repositories count as no file).
  Entry entry(git_tree* tree, const std::string& path) const {
    git_tree_entry* e = nullptr;
    if (g.git_tree_entry_bypath(&e, tree, path.c_str()) != 0) return std::nullopt;
    Owned<git_tree_entry> owner(e, g.git_tree_entry_free);
    if (g.git_tree_entry_type(e) != GIT_OBJECT_BLOB) return std::nullopt;
    return std::make_pair(*g.git_tree_entry_id(e), static_cast<uint32_t>(g.git_tree_entry_filemode(e)));
  }

  bool has_folder(git_tree* tree, const std::string& path) const {
    if (path.empty()) return true;
    git_tree_entry* e = nullptr;
    if (g.git_tree_entry_bypath(&e, tree, path.c_str()) != 0) return false;
    Owned<git_tree_entry> owner(e, g.git_tree_entry_free);
    return g.git_tree_entry_type(e) == GIT_OBJECT_TREE;
  }

  /// Paths whose file differs between two trees, with their line counts.
  Result<std::vector<ChangedPath>> changes(git_tree* from, git_tree* to);
  Result<std::vector<FileDiff>> file_diffs(git_tree* from, git_tree* to);

 private:
  Result<Owned<git_diff>> tree_diff(git_tree* from, git_tree* to);
  int add_changes(git_index* index, AddPayload& p);
  bool set_aside_busy_files(git_index* index, std::set<std::string>& changing,
                            std::map<std::string, git_index_entry>& kept);
  void sync_excludes();
  void find_special_files(const fs::path& dir, const std::string& rel, std::vector<Skipped>& out);

  Lock lock_;
  Owned<git_repository> owned_;
  fs::path root_;
  fs::path dir_;
};

constexpr const char* REF_PREFIX = "refs/zelkor/sessions/";

// The project's own exclude file: in its ".git" folder, or for a linked work
// tree (".git" is a file naming the real one) in the common folder.
fs::path project_exclude_file(const fs::path& root) {
  fs::path dotgit = root / ".git";
  std::error_code ec;
  if (fs::is_directory(dotgit, ec)) return dotgit / "info" / "exclude";
  if (!fs::is_regular_file(dotgit, ec)) return {};
  std::string text = read_text(dotgit);
  if (text.rfind("gitdir:", 0) != 0) return {};
  std::string where = text.substr(7);
  where.erase(0, where.find_first_not_of(" \t"));
  while (!where.empty() && (where.back() == '\n' || where.back() == '\r' || where.back() == ' ')) where.pop_back();
  fs::path gitdir = fs::path(where).is_absolute() ? fs::path(where) : root / where;
  fs::path common = gitdir;
  std::string commondir = read_text(gitdir / "commondir");
  while (!commondir.empty() && (commondir.back() == '\n' || commondir.back() == '\r')) commondir.pop_back();
  if (!commondir.empty()) common = fs::path(commondir).is_absolute() ? fs::path(commondir) : gitdir / commondir;
  return common / "info" / "exclude";
}

std::string escape_ignore_pattern(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '!' || c == '#' || c == ' ') out += '\\';
    out += c;
  }
  return out;
}

void Repo::sync_excludes() {
  std::string text;
  fs::path project = project_exclude_file(root_);
  if (!project.empty()) text = read_text(project);
  if (!text.empty() && text.back() != '\n') text += '\n';
  // The data folder inside the project (a portable install, a data folder in
  // the home folder taken as the project) must not snapshot itself.
  fs::path data = dir_.parent_path().parent_path();
  auto rel = data.lexically_relative(root_);
  if (!rel.empty() && *rel.begin() != ".." && rel != ".") text += "/" + escape_ignore_pattern(rel.generic_string()) + "/\n";
  fs::path mine = dir_ / "info" / "exclude";
  if (read_text(mine) == text) return;
  std::error_code ec;
  fs::create_directories(mine.parent_path(), ec);
  try {
    write_file_atomic(mine, text);
  } catch (const std::exception&) {
    log_exception("checkpoints_exclude");
  }
}

const char* special_kind(mode_t mode) {
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return nullptr;
}

// The index skips what is neither a file, a link nor a folder without a word;
// this walk names those entries so that the caller can say what was left out.
// File types come from the folder listing, so it costs one read per folder.
void Repo::find_special_files(const fs::path& dir, const std::string& rel, std::vector<Skipped>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, std::string>> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (rel.empty() && name == ".git") continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    unsigned char type = e->d_type;
    mode_t mode = 0;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      mode = st.st_mode;
    } else {
      mode = type == DT_DIR    ? S_IFDIR
             : type == DT_SOCK ? S_IFSOCK
             : type == DT_FIFO ? S_IFIFO
             : type == DT_CHR  ? S_IFCHR
             : type == DT_BLK  ? S_IFBLK
                               : S_IFREG;
    }
    if (S_ISDIR(mode)) {
      subdirs.emplace_back(name, path);
    } else if (const char* kind = special_kind(mode)) {
      int ignored = 0;
      if (g.git_ignore_path_is_ignored(&ignored, repo, path.c_str()) == 0 && !ignored)
        out.push_back(Skipped{path, kind});
    }
  }
  ::closedir(d);
  for (auto& [name, path] : subdirs) {
    std::error_code ec;
    if (fs::exists(dir / name / ".git", ec)) continue;  // a nested repository: not ours to walk
    int ignored = 0;
    if (g.git_ignore_path_is_ignored(&ignored, repo, (path + "/").c_str()) == 0 && ignored) continue;
    find_special_files(dir / name, path, out);
  }
}

constexpr const char* TOO_LARGE = "larger than 10 MiB";
constexpr const char* CHANGING = "changing while read";

struct AddPayload {
  const fs::path* root;
  std::vector<Skipped>* left_out;
  const std::set<std::string>* changing;  ///< files that changed while being read: kept as they were
  std::string last;                       ///< the path last let through
  struct stat last_stat {};               ///< and what it was then

  /// Whether the file last let through is no longer what it was: a read
  /// that failed on it was another program's doing, not the disk's.
  bool last_changed() const {
    struct stat now {};
    if (last.empty() || ::lstat((*root / last).c_str(), &now) != 0) return !last.empty();
    return now.st_size != last_stat.st_size || now.st_mtim.tv_sec != last_stat.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != last_stat.st_mtim.tv_nsec;
  }
};

// Asked for each path the index would add or update: files over the size
// limit stay out (and are taken out when they grew past it), and so do
// nested repositories, which the index would otherwise refuse as a whole
// (they come as the folder's name with a "/"). True: leave it out.
bool leave_out(const char* path, AddPayload* p) {
  std::string_view name(path);
  if (p->changing->count(path)) {
    p->left_out->push_back(Skipped{path, CHANGING});
    return true;
  }
  if (name.ends_with('/')) {
    name.remove_suffix(1);
    p->left_out->push_back(Skipped{std::string(name), "nested repository"});
    return true;
  }
  struct stat st {};
  if (::lstat((*p->root / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > MAX_FILE_BYTES) {
    p->left_out->push_back(Skipped{path, TOO_LARGE});
    return true;
  }
  p->last = path;
  p->last_stat = st;
  return false;
}

// What `git add -A` does, with the comparison of the index and the files
// made here rather than by the library's own add-all: that one loads every
// changed file's content through a memory map to look for binary data, and
// a file another program cuts short meanwhile would end the process with a
// bus error. Here files are only read. 0, or libgit2's error code.
int Repo::add_changes(git_index* index, AddPayload& p) {
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_TYPECHANGE |
               GIT_DIFF_SKIP_BINARY_CHECK;
  git_diff* raw = nullptr;
  if (int rc = g.git_diff_index_to_workdir(&raw, repo, index, &opts)) return rc;
  Owned<git_diff> diff(raw, g.git_diff_free);
  size_t n = g.git_diff_num_deltas(raw);
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = g.git_diff_get_delta(raw, i);
    switch (d->status) {
      case GIT_DELTA_DELETED:
        if (int rc = g.git_index_remove_bypath(index, d->old_file.path)) return rc;
        break;
      case GIT_DELTA_ADDED:
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_UNTRACKED:
      case GIT_DELTA_TYPECHANGE:
        if (leave_out(d->new_file.path, &p)) break;
        if (int rc = g.git_index_add_bypath(index, d->new_file.path)) return rc;
        break;
      case GIT_DELTA_UNREADABLE:
        p.left_out->push_back(Skipped{d->new_file.path, "unreadable"});
        break;
      default:
        break;
    }
  }
  return 0;
}

// Finds the tracked files whose size or time changes within a moment (some
// program is writing them right now), takes their entries out of the index
// into `kept` and names them in `changing`. False when there is none.
bool Repo::set_aside_busy_files(git_index* index, std::set<std::string>& changing,
                                std::map<std::string, git_index_entry>& kept) {
  struct Seen {
    std::string path;
    struct stat st;
  };
  std::vector<Seen> dirty;
  size_t n = g.git_index_entrycount(index);
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = g.git_index_get_byindex(index, i);
    struct stat st {};
    if (::lstat((root_ / e->path).c_str(), &st) != 0) continue;
    if (static_cast<uint32_t>(st.st_size) != e->file_size || static_cast<int32_t>(st.st_mtim.tv_sec) != e->mtime.seconds ||
        static_cast<uint32_t>(st.st_mtim.tv_nsec) != e->mtime.nanoseconds)
      dirty.push_back({e->path, st});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool any = false;
  for (const Seen& d : dirty) {
    struct stat now {};
    if (::lstat((root_ / d.path).c_str(), &now) == 0 && now.st_size == d.st.st_size &&
        now.st_mtim.tv_sec == d.st.st_mtim.tv_sec && now.st_mtim.tv_nsec == d.st.st_mtim.tv_nsec)
      continue;
    const git_index_entry* e = g.git_index_get_bypath(index, d.path.c_str(), 0);
    if (!e || kept.count(d.path)) continue;
    kept.emplace(d.path, *e);
    changing.insert(d.path);
    g.git_index_remove(index, d.path.c_str(), 0);
    any = true;
  }
  return any;
}

Result<git_oid> Repo::write_tree(std::vector<Skipped>* skipped) {
  sync_excludes();
  git_index* raw = nullptr;
  if (g.git_repository_index(&raw, repo) != 0) return fail("cannot open the index");
  Owned<git_index> index(raw, g.git_index_free);
  if (g.git_index_read(raw, 0) != 0) return fail("cannot read the index");
  std::vector<Skipped> left_out;
  std::set<std::string> changing;
  std::map<std::string, git_index_entry> kept;  // busy files' entries, set aside
  // A file that another program writes while it is read (a log, a build's
  // output) fails the whole pass. When it was being added, it keeps what the
  // snapshot had of it; when it was being compared, a moment later it is
  // usually still. Either way the pass starts again, the files already read
  // now clean.
  for (int waits = 0, set_asides = 0;;) {
    left_out.clear();
    AddPayload payload{&root_, &left_out, &changing, {}};
    if (add_changes(raw, payload) == 0) break;
    std::string why = git::last_error(g);
    // Grown or cut short between its size and its bytes being read.
    bool changed = why.find("changed before we could read it") != std::string::npos ||
                   why.find("failed to read file into stream") != std::string::npos ||
                   why.find("error reading file for hashing") != std::string::npos;
    // (The library words a failed write of the object, a full disk, like a
    // failed read: only a file that did change counts as changing.)
    if (changed && payload.last_changed() && !changing.count(payload.last) && changing.size() < 100) {
      changing.insert(payload.last);
    } else if (changed && waits < 3) {
      ++waits;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (changed && set_asides++ < 5 && set_aside_busy_files(raw, changing, kept)) {
      // Still being written when compared with the index: those files are
      // taken out of the comparison and get their old entries back below.
    } else {
      return storage_error("cannot record the files of " + root_.string() + " in " + dir_.string() + ": " + why);
    }
  }
  for (const Skipped& s : left_out)
    if (s.reason == TOO_LARGE && g.git_index_get_bypath(raw, s.path.c_str(), 0))
      g.git_index_remove_bypath(raw, s.path.c_str());
  for (auto& [path, entry] : kept) {
    entry.path = path.c_str();
    if (g.git_index_add(raw, &entry) != 0) return fail("cannot keep the entry of " + path);
  }
  // The tree first: writing it fills the index's tree cache, which the
  // index file then keeps, so that the next snapshot of an unchanged tree
  // writes no tree at all.
  git_oid tree;
  if (g.git_index_write_tree(&tree, raw) != 0) return fail("cannot write the tree");
  if (g.git_index_write(raw) != 0) return fail("cannot write the index");
  if (skipped) {
    *skipped = std::move(left_out);
    find_special_files(root_, "", *skipped);
    std::sort(skipped->begin(), skipped->end(), [](const Skipped& a, const Skipped& b) { return a.path < b.path; });
  }
  return tree;
}

Result<std::string> Repo::snapshot(SessionState& s, std::vector<Skipped>* skipped) {
  auto tree_id = write_tree(skipped);
  if (!tree_id) return tree_id.error();
  git_oid parent{};
  bool has_parent = false;
  if (!s.head.empty() && g.git_oid_fromstr(&parent, s.head.c_str()) == 0) {
    git_commit* c = nullptr;
    if (g.git_commit_lookup(&c, repo, &parent) == 0) {
      Owned<git_commit> owner(c, g.git_commit_free);
      if (g.git_oid_equal(g.git_commit_tree_id(c), &tree_id.value())) return s.head;
      has_parent = true;
    }
  }
  git_tree* t = nullptr;
  if (g.git_tree_lookup(&t, repo, &tree_id.value()) != 0) return fail("cannot read the tree");
  Owned<git_tree> tree(t, g.git_tree_free);
  git_signature* sig = nullptr;
  auto when = static_cast<git_time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  if (g.git_signature_new(&sig, "zelkor", "zelkor@localhost", when, 0) != 0) return fail("cannot sign a commit");
  Owned<git_signature> signature(sig, g.git_signature_free);
  git_commit* parent_commit = nullptr;
  if (has_parent && g.git_commit_lookup(&parent_commit, repo, &parent) != 0) return fail("cannot read the head");
  Owned<git_commit> parent_owner(parent_commit, g.git_commit_free);
  const git_commit* parents[] = {parent_commit};
  git_oid commit;
  std::string message = "snapshot of session " + s.id + "\n";
  if (g.git_commit_create(&commit, repo, nullptr, sig, sig, nullptr, message.c_str(), t, has_parent ? 1 : 0,
                          parents) != 0)
    return fail("cannot write a commit");
  git_reference* ref = nullptr;
  std::string ref_name = REF_PREFIX + s.id;
  if (g.git_reference_create(&ref, repo, ref_name.c_str(), &commit, 1, "snapshot") != 0)
    return fail("cannot write " + ref_name);
  g.git_reference_free(ref);
  s.head = oid_text(commit);
  return s.head;
}

ChangeKind kind_of(const git_diff_delta* d) {
  return d->status == GIT_DELTA_ADDED     ? ChangeKind::added
         : d->status == GIT_DELTA_DELETED ? ChangeKind::deleted
                                          : ChangeKind::modified;
}

const char* path_of(const git_diff_delta* d) {
  return d->status == GIT_DELTA_DELETED ? d->old_file.path : d->new_file.path;
}

Result<Owned<git_diff>> Repo::tree_diff(git_tree* from, git_tree* to) {
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
  git_diff* raw = nullptr;
  if (g.git_diff_tree_to_tree(&raw, repo, from, to, &opts) != 0) return fail("cannot compare snapshots");
  return Owned<git_diff>(raw, g.git_diff_free);
}

Result<std::vector<ChangedPath>> Repo::changes(git_tree* from, git_tree* to) {
  auto diff = tree_diff(from, to);
  if (!diff) return diff.error();
  git_diff* raw = diff->get();
  std::vector<ChangedPath> out;
  size_t n = g.git_diff_num_deltas(raw);
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = g.git_diff_get_delta(raw, i);
    ChangedPath c;
    c.kind = kind_of(d);
    c.path = path_of(d);
    git_patch* p = nullptr;
    if (g.git_patch_from_diff(&p, raw, i) == 0 && p) {
      Owned<git_patch> patch(p, g.git_patch_free);
      // Made binary or not by loading the patch.
      c.binary = (g.git_diff_get_delta(raw, i)->flags & GIT_DIFF_FLAG_BINARY) != 0;
      size_t context = 0, added = 0, removed = 0;
      if (!c.binary && g.git_patch_line_stats(&context, &added, &removed, p) == 0) {
        c.added_lines = static_cast<int>(added);
        c.removed_lines = static_cast<int>(removed);
      }
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const ChangedPath& a, const ChangedPath& b) { return a.path < b.path; });
  return out;
}

Result<std::vector<FileDiff>> Repo::file_diffs(git_tree* from, git_tree* to) {
  auto diff = tree_diff(from, to);
  if (!diff) return diff.error();
  git_diff* raw = diff->get();
  std::vector<FileDiff> out;
  size_t n = g.git_diff_num_deltas(raw);
  for (size_t i = 0; i < n; ++i) {
    git_patch* p = nullptr;
    if (g.git_patch_from_diff(&p, raw, i) != 0 || !p) return fail("cannot compare snapshots");
    Owned<git_patch> patch(p, g.git_patch_free);
    const git_diff_delta* d = g.git_diff_get_delta(raw, i);
    FileDiff f;
    f.kind = kind_of(d);
    f.path = path_of(d);
    f.binary = (d->flags & GIT_DIFF_FLAG_BINARY) != 0;
    if (f.binary) f.lines.push_back(DiffLine{DiffLine::Kind::note, "Binary file changed", 0, 0});
    size_t hunks = g.git_patch_num_hunks(p);
    for (size_t h = 0; h < hunks; ++h) {
      const git_diff_hunk* hunk = nullptr;
      size_t lines = 0;
      if (g.git_patch_get_hunk(&hunk, &lines, p, h) != 0) return fail("cannot compare snapshots");
      std::string header(hunk->header, hunk->header_len);
      while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.pop_back();
      f.lines.push_back(DiffLine{DiffLine::Kind::hunk, header, 0, 0});
      for (size_t l = 0; l < lines; ++l) {
        const git_diff_line* line = nullptr;
        if (g.git_patch_get_line_in_hunk(&line, p, h, l) != 0) return fail("cannot compare snapshots");
        DiffLine out_line;
        switch (line->origin) {
          case GIT_DIFF_LINE_ADDITION: out_line.kind = DiffLine::Kind::added; break;
          case GIT_DIFF_LINE_DELETION: out_line.kind = DiffLine::Kind::removed; break;
          case GIT_DIFF_LINE_CONTEXT: out_line.kind = DiffLine::Kind::context; break;
          default:
            f.lines.push_back(DiffLine{DiffLine::Kind::note, "No newline at end of file", 0, 0});
            continue;
        }
        out_line.text.assign(line->content, line->content_len);
        if (!out_line.text.empty() && out_line.text.back() == '\n') out_line.text.pop_back();
        out_line.old_line = line->old_lineno > 0 ? line->old_lineno : 0;
        out_line.new_line = line->new_lineno > 0 ? line->new_lineno : 0;
        f.lines.push_back(std::move(out_line));
      }
    }
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const FileDiff& a, const FileDiff& b) { return a.path < b.path; });
  return out;
}

// What the shadow repository's own configuration pins down, whatever the
// user's global configuration says: bytes stored as they are (no line-end
// or filter conversion, so a restore is byte-identical), modes and links
// kept, and no background garbage collection of objects a session still
// names.
std::optional<std::string> configure(const git::Api& g, git_repository* repo) {
  git_config* raw = nullptr;
  if (g.git_repository_config(&raw, repo) != 0) return git::last_error(g);
  Owned<git_config> cfg(raw, g.git_config_free);
  struct {
    const char* key;
    bool value;
  } bools[] = {{"core.filemode", true}, {"core.symlinks", true}, {"core.autocrlf", false},
               {"core.safecrlf", false}, {"core.ignorecase", false}, {"core.logallrefupdates", false}};
  for (auto& b : bools)
    if (g.git_config_set_bool(raw, b.key, b.value) != 0) return git::last_error(g);
  if (g.git_config_set_int32(raw, "gc.auto", 0) != 0) return git::last_error(g);
  return std::nullopt;
}

constexpr const char* ATTRIBUTES = "* -text -filter -ident\n";

// ---------------------------------------------------------------- restoring

/// Parents of `rel` inside root: every one a real folder (never a link).
/// Missing ones are made when `create`. An empty string when safe, else why not.
std::string prepare_parents(const fs::path& root, const std::string& rel, bool create) {
  fs::path at = root;
  fs::path parent = fs::path(rel).parent_path();
  for (const auto& part : parent) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno_text(errno);
      if (!create) return "";
      if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return errno_text(errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return at.lexically_relative(root).generic_string() + " is not a folder";
  }
  return "";
}

struct Restorer {
  const Repo& r;
  git_tree* target;
  RestoreResult& result;

  void fail(const std::string& path, std::string message) { result.failed.push_back({path, std::move(message)}); }

  void remove(const std::string& path) {
    std::string why = prepare_parents(r.root(), path, false);
    if (!why.empty()) return fail(path, why);
    fs::path full = r.root() / path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) return result.restored.push_back(path);
      return fail(path, errno_text(errno));
    }
    if (S_ISDIR(st.st_mode)) return fail(path, "is a folder");
    if (::unlink(full.c_str()) != 0) return fail(path, errno_text(errno));
    result.restored.push_back(path);
    // Folders this removal left empty go too, unless they were there before.
    for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (r.has_folder(target, dir.generic_string())) break;
      if (::rmdir((r.root() / dir).c_str()) != 0) break;  // not empty (or already gone)
    }
  }

  void write(const std::string& path, const std::pair<git_oid, uint32_t>& entry) {
    const git::Api& g = r.g;
    std::string why = prepare_parents(r.root(), path, true);
    if (!why.empty()) return fail(path, why);
    git_blob* raw = nullptr;
    if (g.git_blob_lookup(&raw, r.repo, &entry.first) != 0) return fail(path, git::last_error(g));
    Owned<git_blob> blob(raw, g.git_blob_free);
    std::string_view content(static_cast<const char*>(g.git_blob_rawcontent(raw)),
                             static_cast<size_t>(g.git_blob_rawsize(raw)));
    fs::path full = r.root() / path;
    struct stat st {};
    bool exists = ::lstat(full.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return fail(path, "is a folder");
    if (entry.second == GIT_FILEMODE_LINK) {
      // A new link beside the old name, renamed over it: never a moment
      // without either.
      fs::path tmp = full.parent_path() / ("." + full.filename().string() + ".zelkor-restore");
      ::unlink(tmp.c_str());
      if (::symlink(std::string(content).c_str(), tmp.c_str()) != 0) return fail(path, errno_text(errno));
      if (::rename(tmp.c_str(), full.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(path, errno_text(err));
      }
      return result.restored.push_back(path);
    }
    bool executable = entry.second == GIT_FILEMODE_BLOB_EXECUTABLE;
    int mode = -1;
    if (exists && S_ISREG(st.st_mode)) {
      mode_t m = st.st_mode & 07777;
      m = executable ? (m | ((m & 0444) >> 2)) : (m & ~mode_t(0111));
      mode = static_cast<int>(m);
    }
    try {
      AtomicFile out(full, mode);
      out.write(content);
      out.commit();
    } catch (const std::system_error& e) {
      return fail(path, errno_text(e.code().value()));
    }
    if (mode < 0 && executable && ::lstat(full.c_str(), &st) == 0)
      ::chmod(full.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
    result.restored.push_back(path);
  }
};

}  // namespace

// ---------------------------------------------------------------- public

int Turn::added_lines() const {
  int n = 0;
  for (const ChangedPath& c : changes) n += c.added_lines;
  return n;
}

int Turn::removed_lines() const {
  int n = 0;
  for (const ChangedPath& c : changes) n += c.removed_lines;
  return n;
}

fs::path find_project_root(const fs::path& working_dir) {
  std::error_code ec;
  fs::path start = fs::canonical(working_dir, ec);
  if (ec) return {};
  for (fs::path p = start;; p = p.parent_path()) {
    if (fs::exists(p / ".git", ec)) return p;
    if (p == p.root_path() || p.parent_path() == p) break;
  }
  return start;
}

Checkpoints::Checkpoints(const fs::path& working_dir, const fs::path& data_dir)
    : data_dir_(data_dir), root_(find_project_root(working_dir)) {
  if (!root_.empty()) repo_dir_ = data_dir_ / "checkpoints" / path_hash(root_.string());
}

namespace {

// libgit2 guards the index and each reference with a ".lock" file of its
// own. Every writer holds the repository lock first, so one found while we
// hold it was left by a process that died mid-write; left there, it would
// turn checkpoints off for this project for good.
void clear_stale_locks(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / "index.lock", ec);
  for (fs::recursive_directory_iterator it(dir / "refs", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".lock") fs::remove(it->path(), ec);
}

/// Opens (and first makes, when `create`) the project's repository, locked.
/// Without `create`, a project with no repository yet is nullopt.
/// Without `work_tree` the project is not looked at (it may be gone): for
/// the clean-up, which only reads and prunes the repository.
Result<std::optional<Repo>> open_repo(const fs::path& root, const fs::path& dir, bool create, bool work_tree = true) {
  if (root.empty()) return storage_error("the working folder does not exist");
  if (on_event_loop_thread()) log("checkpoints: called on an event loop's thread", debuglog::Level::WARNING);
  std::string why;
  const git::Api* g = git::api(&why);
  if (!g) return storage_error(why);
  std::error_code ec;
  if (!create && !fs::exists(dir / "HEAD", ec)) return std::optional<Repo>{};
  fs::create_directories(dir, ec);
  if (ec) return storage_error("cannot create " + dir.string() + ": " + ec.message());
  Lock lock;
  if (int err = lock.acquire(dir / "lock")) return storage_error("cannot lock " + dir.string() + ": " + errno_text(err));
  clear_stale_locks(dir);
  fs::path project_file = dir / "project";
  git_repository* raw = nullptr;
  if (!fs::exists(dir / "HEAD", ec)) {
    if (!create) return std::optional<Repo>{};
    // Made bare, and given its work tree only in memory below: a repository
    // made with a work tree would write a ".git" link into the project.
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
    if (g->git_repository_init_ext(&raw, dir.c_str(), &opts) != 0)
      return storage_error("cannot create " + dir.string() + ": " + git::last_error(*g));
    Owned<git_repository> made(raw, g->git_repository_free);
    if (auto err = configure(*g, raw)) return storage_error("cannot configure " + dir.string() + ": " + *err);
    try {
      fs::create_directories(dir / "info");
      write_file_atomic(dir / "info" / "attributes", ATTRIBUTES);
      write_file_atomic(project_file, root.string() + "\n");
    } catch (const std::exception& e) {
      return storage_error(e.what());
    }
    raw = made.release();
  } else {
    std::string recorded = read_text(project_file);
    if (!recorded.empty() && recorded.back() == '\n') recorded.pop_back();
    if (recorded != root.string())
      return storage_error(dir.string() + " holds the checkpoints of " + recorded + ", not of " + root.string());
    if (g->git_repository_open_bare(&raw, dir.c_str()) != 0)
      return storage_error("cannot open " + dir.string() + ": " + git::last_error(*g));
  }
  Owned<git_repository> repo(raw, g->git_repository_free);
  // In memory only (no link file written into the project, no configuration changed).
  if (work_tree && g->git_repository_set_workdir(raw, root.c_str(), 0) != 0)
    return storage_error("cannot open " + dir.string() + ": " + git::last_error(*g));
  return std::optional<Repo>(std::in_place, *g, std::move(lock), std::move(repo), root, dir);
}

}  // namespace

Result<PendingTurn> Checkpoints::begin_turn(std::string_view session, std::string_view prompt) {
  return guarded([&]() -> Result<PendingTurn> {
    if (!valid_session_id(session)) return invalid_session(session);
    auto opened = open_repo(root_, repo_dir_, true);
    if (!opened) return opened.error();
    Repo& r = **opened;
    auto state = load_state(repo_dir_, session);
    if (!state) return state.error();
    PendingTurn p;
    p.session = std::string(session);
    p.prompt = std::string(prompt);
    p.time = now_seconds();
    auto commit = r.snapshot(*state, &p.skipped);
    if (!commit) return commit.error();
    p.before = commit.value();
    if (state->last.empty()) state->last = p.before;
    if (auto err = save_state(repo_dir_, *state)) return *err;
    return p;
  });
}

Result<std::optional<Turn>> Checkpoints::end_turn(const PendingTurn& pending) {
  return guarded([&]() -> Result<std::optional<Turn>> {
    if (!valid_session_id(pending.session)) return invalid_session(pending.session);
    auto opened = open_repo(root_, repo_dir_, true);
    if (!opened) return opened.error();
    Repo& r = **opened;
    auto state = load_state(repo_dir_, pending.session);
    if (!state) return state.error();
    std::vector<Skipped> skipped;
    auto after = r.snapshot(*state, &skipped);
    if (!after) return after.error();
    state->last = after.value();
    state->redo.clear();
    std::optional<Turn> turn;
    if (after.value() != pending.before) {
      auto from = r.tree_of(pending.before);
      if (!from) return from.error();
      auto to = r.tree_of(after.value());
      if (!to) return to.error();
      auto changes = r.changes(from->get(), to->get());
      if (!changes) return changes.error();
      if (!changes->empty()) {
        Turn t;
        t.id = state->next_id++;
        t.time = pending.time;
        t.prompt = pending.prompt;
        t.before = pending.before;
        t.after = after.value();
        t.changes = std::move(changes.value());
        t.skipped = std::move(skipped);
        state->turns.push_back(t);
        turn = std::move(t);
      }
    }
    if (auto err = save_state(repo_dir_, *state)) return *err;
    return turn;
  });
}

Result<std::vector<Turn>> Checkpoints::turns(std::string_view session) {
  return guarded([&]() -> Result<std::vector<Turn>> {
    if (!valid_session_id(session)) return invalid_session(session);
    auto opened = open_repo(root_, repo_dir_, false);
    if (!opened) return opened.error();
    if (!opened.value()) return std::vector<Turn>{};
    auto state = load_state(repo_dir_, session);
    if (!state) return state.error();
    std::vector<Turn> out(state->turns.rbegin(), state->turns.rend());
    return out;
  });
}

Result<std::vector<FileDiff>> Checkpoints::diff(std::string_view session, int turn) {
  return guarded([&]() -> Result<std::vector<FileDiff>> {
    if (!valid_session_id(session)) return invalid_session(session);
    auto opened = open_repo(root_, repo_dir_, false);
    if (!opened) return opened.error();
    if (!opened.value()) return Error{Error::Kind::not_found, "no turn " + std::to_string(turn)};
    Repo& r = **opened;
    auto state = load_state(repo_dir_, session);
    if (!state) return state.error();
    Turn* t = find_turn(*state, turn);
    if (!t) return Error{Error::Kind::not_found, "no turn " + std::to_string(turn)};
    auto from = r.tree_of(t->before);
    if (!from) return from.error();
    auto to = r.tree_of(t->after);
    if (!to) return to.error();
    return r.file_diffs(from->get(), to->get());
  });
}

namespace {

enum class Action { undo, restore_before, redo };

/// The restore worked out against the project as it is now.
struct Work {
  RestorePlan plan;
  std::string target;   ///< commit whose files the paths get
  std::string current;  ///< commit of the project now
  std::vector<int> turns;
};

Result<Work> work_out(Repo& r, SessionState& s, Action action, int turn) {
  Work w;
  std::set<std::string> candidates;
  if (action == Action::redo) {
    if (s.redo.empty()) return Error{Error::Kind::nothing, "nothing to redo"};
    const RedoEntry& e = s.redo.back();
    w.target = e.state;
    candidates.insert(e.paths.begin(), e.paths.end());
    w.turns = e.turns;
  } else {
    int from = turn;
    if (action == Action::undo) {
      from = 0;
      for (auto it = s.turns.rbegin(); it != s.turns.rend(); ++it)
        if (!it->undone) {
          from = it->id;
          break;
        }
      if (from == 0) return Error{Error::Kind::nothing, "nothing to undo"};
    }
    Turn* first = find_turn(s, from);
    if (!first) return Error{Error::Kind::not_found, "no turn " + std::to_string(from)};
    w.target = first->before;
    for (auto it = s.turns.rbegin(); it != s.turns.rend(); ++it) {
      if (it->id < from || it->undone) continue;
      w.turns.push_back(it->id);
      for (const ChangedPath& c : it->changes) candidates.insert(c.path);
    }
    if (w.turns.empty()) return Error{Error::Kind::nothing, "nothing to undo"};
  }
  w.plan.turns = w.turns;
  auto current = r.snapshot(s);
  if (!current) return current.error();
  w.current = current.value();
  auto now = r.tree_of(w.current);
  if (!now) return now.error();
  auto target = r.tree_of(w.target);
  if (!target) return target.error();
  std::optional<Owned<git_tree>> last;
  if (!s.last.empty()) {
    auto t = r.tree_of(s.last);
    if (!t) return t.error();
    last.emplace(std::move(t.value()));
  }
  for (const std::string& p : candidates) {
    Entry here = r.entry(now->get(), p);
    if (same_entry(here, r.entry(target->get(), p))) continue;
    w.plan.paths.push_back(p);
    if (last && !same_entry(here, r.entry(last->get(), p))) w.plan.edited.push_back(p);
  }
  return w;
}

}  // namespace

namespace {

/// The repository, the session's record and the restore worked out, for a
/// plan and for the restore itself.
struct Prepared {
  Repo repo;
  SessionState state;
  Work work;
};

Result<Prepared> prepare(const fs::path& root, const fs::path& dir, std::string_view session, Action action,
                         int turn) {
  if (!valid_session_id(session)) return invalid_session(session);
  auto opened = open_repo(root, dir, false);
  if (!opened) return opened.error();
  if (!opened.value())
    return action == Action::restore_before ? Error{Error::Kind::not_found, "no turn " + std::to_string(turn)}
                                            : Error{Error::Kind::nothing, action == Action::redo ? "nothing to redo"
                                                                                                 : "nothing to undo"};
  auto state = load_state(dir, session);
  if (!state) return state.error();
  auto w = work_out(**opened, *state, action, turn);
  if (!w) return w.error();
  return Prepared{std::move(**opened), std::move(*state), std::move(*w)};
}

Result<RestorePlan> plan_of(const fs::path& root, const fs::path& dir, std::string_view session, Action action,
                            int turn) {
  return guarded([&]() -> Result<RestorePlan> {
    auto prepared = prepare(root, dir, session, action, turn);
    if (!prepared) return prepared.error();
    // The snapshot just taken moved the head; keep it so that its commit stays reachable.
    if (auto err = save_state(dir, prepared->state)) return *err;
    return prepared->work.plan;
  });
}

Result<RestoreResult> run_restore(const fs::path& root, const fs::path& dir, std::string_view session, Action action,
                                  int turn) {
  return guarded([&]() -> Result<RestoreResult> {
    auto prepared = prepare(root, dir, session, action, turn);
    if (!prepared) return prepared.error();
    Repo& r = prepared->repo;
    SessionState* state = &prepared->state;
    Work* w = &prepared->work;
    auto target = r.tree_of(w->target);
    if (!target) return target.error();
    RestoreResult result;
    result.turns = w->turns;
    Restorer restorer{r, target->get(), result};
    // Removals first: a file that took a folder's place goes before the
    // folder's files come back, and the other way round.
    std::vector<std::pair<std::string, std::pair<git_oid, uint32_t>>> writes;
    for (const std::string& p : w->plan.paths) {
      Entry e = r.entry(target->get(), p);
      if (e)
        writes.emplace_back(p, *e);
      else
        restorer.remove(p);
    }
    for (auto& [p, e] : writes) restorer.write(p, e);
    std::sort(result.restored.begin(), result.restored.end());
    if (action == Action::redo) {
      for (int id : w->turns)
        if (Turn* t = find_turn(*state, id)) t->undone = false;
      state->redo.pop_back();
    } else {
      for (int id : w->turns)
        if (Turn* t = find_turn(*state, id)) t->undone = true;
      state->redo.push_back(RedoEntry{w->current, w->plan.paths, w->turns});
    }
    auto after = r.snapshot(*state);
    if (!after) return after.error();
    state->last = after.value();
    if (auto err = save_state(dir, *state)) return *err;
    return result;
  });
}

}  // namespace

Result<RestorePlan> Checkpoints::plan_undo(std::string_view session) {
  return plan_of(root_, repo_dir_, session, Action::undo, 0);
}
Result<RestorePlan> Checkpoints::plan_restore_before(std::string_view session, int turn) {
  return plan_of(root_, repo_dir_, session, Action::restore_before, turn);
}
Result<RestorePlan> Checkpoints::plan_redo(std::string_view session) {
  return plan_of(root_, repo_dir_, session, Action::redo, 0);
}
Result<RestoreResult> Checkpoints::undo(std::string_view session) {
  return run_restore(root_, repo_dir_, session, Action::undo, 0);
}
Result<RestoreResult> Checkpoints::restore_before(std::string_view session, int turn) {
  return run_restore(root_, repo_dir_, session, Action::restore_before, turn);
}
Result<RestoreResult> Checkpoints::redo(std::string_view session) {
  return run_restore(root_, repo_dir_, session, Action::redo, 0);
}

Result<std::string> Checkpoints::latest_session() {
  return guarded([&]() -> Result<std::string> {
    auto opened = open_repo(root_, repo_dir_, false);
    if (!opened) return opened.error();
    if (!opened.value()) return std::string();
    std::string best;
    double best_time = -1;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(repo_dir_ / "sessions", ec)) {
      if (f.path().extension() != ".json") continue;
      std::string id = f.path().stem().string();
      if (!valid_session_id(id)) continue;
      auto state = load_state(repo_dir_, id);
      if (!state) continue;
      for (const Turn& t : state->turns)
        if (!t.undone && t.time > best_time) {
          best_time = t.time;
          best = id;
        }
    }
    return best;
  });
}

// ---------------------------------------------------------------- clean-up

namespace {

/// Every object a remaining session or the index still needs.
Result<std::unordered_set<std::string>> reachable(Repo& r) {
  const git::Api& g = r.g;
  std::unordered_set<std::string> seen;
  std::vector<git_oid> trees;
  // The index's tree: the stat cache and the tree cache name these objects,
  // and the next snapshot reuses them without writing them again.
  {
    git_index* raw = nullptr;
    if (g.git_repository_index(&raw, r.repo) != 0) return r.fail("cannot open the index");
    Owned<git_index> index(raw, g.git_index_free);
    if (g.git_index_read(raw, 0) != 0) return r.fail("cannot read the index");
    if (g.git_index_entrycount(raw) > 0) {
      git_oid tree;
      if (g.git_index_write_tree(&tree, raw) != 0) return r.fail("cannot write the tree");
      trees.push_back(tree);
    }
  }
  git_strarray refs{};
  if (g.git_reference_list(&refs, r.repo) != 0) return r.fail("cannot list references");
  std::vector<std::string> names(refs.strings, refs.strings + refs.count);
  g.git_strarray_dispose(&refs);
  git_revwalk* walk_raw = nullptr;
  if (g.git_revwalk_new(&walk_raw, r.repo) != 0) return r.fail("cannot walk commits");
  Owned<git_revwalk> walk(walk_raw, g.git_revwalk_free);
  bool any = false;
  for (const std::string& name : names) {
    git_oid id;
    if (g.git_reference_name_to_id(&id, r.repo, name.c_str()) != 0) continue;
    if (g.git_revwalk_push(walk_raw, &id) != 0) return r.fail("cannot walk commits");
    any = true;
  }
  git_oid commit;
  while (any && g.git_revwalk_next(&commit, walk_raw) == 0) {
    seen.insert(oid_text(commit));
    git_commit* c = nullptr;
    if (g.git_commit_lookup(&c, r.repo, &commit) != 0) return r.fail("cannot read a commit");
    trees.push_back(*g.git_commit_tree_id(c));
    g.git_commit_free(c);
  }
  while (!trees.empty()) {
    git_oid id = trees.back();
    trees.pop_back();
    if (!seen.insert(oid_text(id)).second) continue;
    git_tree* t = nullptr;
    if (g.git_tree_lookup(&t, r.repo, &id) != 0) return r.fail("cannot read a tree");
    Owned<git_tree> tree(t, g.git_tree_free);
    size_t n = g.git_tree_entrycount(t);
    for (size_t i = 0; i < n; ++i) {
      const git_tree_entry* e = g.git_tree_entry_byindex(t, i);
      git_object_t type = g.git_tree_entry_type(e);
      if (type == GIT_OBJECT_TREE)
        trees.push_back(*g.git_tree_entry_id(e));
      else if (type == GIT_OBJECT_BLOB)
        seen.insert(oid_text(*g.git_tree_entry_id(e)));
    }
  }
  return seen;
}

/// Deletes the loose objects nothing reaches (the store never packs).
std::optional<Error> prune(Repo& r) {
  auto keep = reachable(r);
  if (!keep) return keep.error();
  std::error_code ec;
  for (const auto& fan : fs::directory_iterator(r.dir() / "objects", ec)) {
    std::string prefix = fan.path().filename().string();
    if (prefix.size() != 2 || !fan.is_directory()) continue;
    for (const auto& obj : fs::directory_iterator(fan.path(), ec)) {
      std::string id = prefix + obj.path().filename().string();
      if (id.size() != GIT_OID_HEXSZ || keep->count(id)) continue;
      fs::remove(obj.path(), ec);
    }
    fs::remove(fan.path(), ec);  // only when empty
  }
  return std::nullopt;
}

std::optional<Error> forget_in(const fs::path& dir, std::string_view session) {
  fs::path record = session_file(dir, session);
  std::error_code ec;
  if (!fs::exists(record, ec)) return std::nullopt;
  std::string root = read_text(dir / "project");
  if (!root.empty() && root.back() == '\n') root.pop_back();
  auto opened = open_repo(root, dir, false, false);
  if (!opened) return opened.error();
  if (!opened.value()) return std::nullopt;
  Repo& r = **opened;
  if (!fs::remove(record, ec) && ec) return storage_error("cannot remove " + record.string() + ": " + ec.message());
  std::string ref = REF_PREFIX + std::string(session);
  r.g.git_reference_remove(r.repo, ref.c_str());
  bool others = false;
  for (const auto& f : fs::directory_iterator(dir / "sessions", ec))
    if (f.path().extension() == ".json") others = true;
  if (!others) {
    // Removed while locked; a process waiting for the lock sees that the
    // file it waited on is gone and starts afresh.
    fs::remove_all(dir, ec);
    if (ec) return storage_error("cannot remove " + dir.string() + ": " + ec.message());
    return std::nullopt;
  }
  return prune(r);
}

}  // namespace

std::optional<Error> forget_session(const fs::path& data_dir, std::string_view session) {
  return guarded([&]() -> std::optional<Error> {
    if (!valid_session_id(session)) return invalid_session(session);
    std::optional<Error> first;
    std::error_code ec;
    for (const auto& project : fs::directory_iterator(data_dir / "checkpoints", ec)) {
      if (!project.is_directory()) continue;
      if (auto err = forget_in(project.path(), session); err && !first) first = err;
    }
    return first;
  });
}

}  // namespace zelkor::checkpoints
