/*
 * Derives the program's file locations from the environment, the password database and the
 * executable's place on disk, and creates the data directory. config_file and create_data_dir both
 * build on data_dir, which tries the override, then the portable folder, then config_home, which
 * itself falls back on home_dir. home_dir and expand_home share passwd_home for when HOME gives no
 * answer.
 */
#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelkor::paths {
namespace fs = std::filesystem;

namespace {

// The home directory of `user` (the current user when empty) from the
// password database, with the reentrant calls: tools expand paths on worker
// threads at the same time. Empty when there is no such user.
std::string passwd_home(const std::string& user) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = user.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                          : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup runs again. Growth
    // ends at 1 MiB (16384 bytes get there in six doublings); after that the result is empty.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return {};
    // pw_dir points into buf, so it has to be copied into the returned string before buf goes
    // away.
    return found->pw_dir;
  }
}

}  // namespace

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (std::string home = passwd_home(""); !home.empty()) return home;
  return "/";
}

fs::path config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return x;
  return home_dir() / ".config";
}

std::string expand_home(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  size_t slash = path.find('/');
  // For "~ana/x" the slash is at 4, giving the three characters "ana"; for "~/x" it is at 1,
  // giving an empty name, which means the current user.
  std::string user(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  std::string home;
  if (user.empty())
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
  if (home.empty()) home = passwd_home(user);
  if (home.empty()) return std::string(path);  // unknown user: left as written
  if (slash == std::string_view::npos) return home;
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + std::string(path.substr(slash));
}

fs::path expand_user(const std::string& path) { return expand_home(path); }

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

bool is_portable() {
  std::error_code ec;
  return fs::exists(executable_dir() / "portable.txt", ec);
}

fs::path data_dir() {
  std::error_code ec;
  if (const char* d = std::getenv("ZELKOR_DATA_DIR"); d && *d) {
    fs::path p = fs::absolute(expand_user(d), ec);
    // weakly_canonical accepts a path whose last parts do not exist yet, so a data directory still
    // to be created resolves too.
    fs::path resolved = fs::weakly_canonical(p, ec);
    return ec ? p : resolved;
  }
  if (is_portable()) return executable_dir() / "zelkordata";
  return config_home() / "zelkor-tui";
}

void create_data_dir(std::error_code& ec) {
  ec.clear();
  fs::path dir = data_dir().lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // "/x/y/" names "/x/y"
  if (fs::is_directory(dir, ec)) return;
  ec.clear();
  // Only the parents get the default modes. The directory itself is left to mkdir, so it has 0700
  // from the moment it exists.
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return;
  // EEXIST is no error here: another process may have made the directory since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
}

fs::path create_data_dir() {
  std::error_code ec;
  create_data_dir(ec);
  if (ec) throw fs::filesystem_error("cannot create the data directory", data_dir(), ec);
  return data_dir();
}

fs::path config_file() { return data_dir() / "config.json"; }

fs::path prompts_dir() {
  fs::path exe = executable_dir();
  std::error_code ec;
  if (fs::is_directory(exe / "prompts", ec)) return exe / "prompts";
  // With the executable in /usr/bin this gives /usr/share/zelkor/prompts.
  fs::path installed = exe.parent_path() / "share" / "zelkor" / "prompts";
  if (fs::is_directory(installed, ec)) return installed;
  return exe / "prompts";
}

std::string special_file_kind(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ELOOP) return "a symbolic link that loops";
    struct stat link{};
    // stat follows links, so ENOENT may concern the target; lstat looks at the link itself and
    // fails too when nothing has that name.
    if (errno == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return "a symbolic link to nothing";
    return {};
  }
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return {};
}

}  // namespace zelkor::paths
