/*
 * Turns user-supplied paths into absolute, resolved ones and gives the searches small tests on
 * names, paths and directory entries. A path goes through home expansion, then is put behind the
 * working directory if relative, then has its links resolved. Nothing is cached: the working
 * directory is read again for each relative path, so a change of directory takes effect at once.
 */
#include "tools/search_detail.h"
// Argument readers, paths and the tree walk of the search tools.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"

namespace zelkor::tools::search_detail {

// ---------------------------------------------------------------------------
// Paths

std::string current_dir() {
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small, so it doubles from 4096 to 8192 and so on; another
  // error, such as a deleted working directory, throws.
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "cannot read the working directory");
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::string make_absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  std::string cwd = current_dir();
  // The root already ends in a slash; adding one would give "//etc". "." and ".." are left in
  // place here.
  if (cwd != "/") cwd += '/';
  return cwd + p;
}

/// The user's path with "~" expanded, made absolute and resolved; nothing
/// when it does not lead to an existing entry.
std::optional<std::string> resolve_existing(const std::string& given) {
  std::string abs = make_absolute(paths::expand_home(given));
  // With a null buffer realpath allocates the result, which must be released with free. It fails
  // on missing entries, but also on link loops or folders that may not be searched.
  char* real = realpath(abs.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  free(real);
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  // An empty dir also gets the slash, so join("", "a") gives "/a".
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

EntryKind entry_kind(int dir_fd, const dirent* ent) {
  switch (ent->d_type) {
    case DT_DIR: return EntryKind::DIR;
    case DT_REG: return EntryKind::FILE;
    case DT_LNK: return EntryKind::LINK;
    case DT_UNKNOWN: break;
    default: return EntryKind::OTHER;
  }
  // Some file systems report no type. The link itself is examined, not its target, so the answer
  // agrees with DT_LNK above; dir_fd must be the directory the entry was read from.
  struct stat st;
  if (fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::OTHER;
  if (S_ISDIR(st.st_mode)) return EntryKind::DIR;
  if (S_ISREG(st.st_mode)) return EntryKind::FILE;
  if (S_ISLNK(st.st_mode)) return EntryKind::LINK;
  return EntryKind::OTHER;
}

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Endings are compared whole and case-sensitively, so ".ts" does not cover ".tsx" and each needs
// its own entry.
const char* const PATH_LIKE_ENDINGS[] = {".php", ".py",   ".js",   ".ts",  ".tsx", ".go",  ".rs",   ".c",
                                         ".cpp", ".h",    ".json", ".md",  ".txt", ".html", ".css", ".java",
                                         ".rb",  ".sh",   ".jsx",  ".vue", ".yaml", ".yml"};

bool looks_like_path(const std::string& p) {
  if (p.starts_with("~") || p.starts_with("/") || p.starts_with("./") || p.starts_with("../")) return true;
  if (p.size() >= 2 && p[1] == ':') return true;
  for (const char* end : PATH_LIKE_ENDINGS)
    if (p.ends_with(end)) return true;
  return false;
}

bool exists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as not existing.
  return stat(path.c_str(), &st) == 0;
}

bool has_git_component(std::string_view abs) {
  size_t i = 0;
  while (i < abs.size()) {
    size_t slash = abs.find('/', i);
    if (slash == std::string_view::npos) slash = abs.size();
    // Whole components are compared: "/a/.git/x" matches, "/a/.github" does not.
    if (abs.substr(i, slash - i) == ".git") return true;
    i = slash + 1;
  }
  return false;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Skipping the inserted text keeps it from being replaced again: "a" to "aa" turns "aba" into
    // "aabaa". `what` must not be empty, since an empty text is found at every position.
    pos += with.size();
  }
  return text;
}

}  // namespace zelkor::tools::search_detail
