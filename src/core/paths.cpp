#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zelkor::paths {
namespace fs = std::filesystem;

namespace {
fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}
}  // namespace

fs::path expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  auto slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  fs::path home;
  if (user.empty()) {
    home = home_dir();
  } else {
    passwd* pw = getpwnam(user.c_str());
    if (!pw || !pw->pw_dir) return path;  // unknown user: left as written
    home = pw->pw_dir;
  }
  if (slash == std::string::npos) return home;
  return home / path.substr(slash + 1);
}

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
    fs::path resolved = fs::weakly_canonical(p, ec);
    return ec ? p : resolved;
  }
  if (is_portable()) return executable_dir() / "zelkordata";
  fs::path config_home;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute())
    config_home = x;
  else
    config_home = home_dir() / ".config";
  return config_home / "zelkor-tui";
}

void create_data_dir(std::error_code& ec) {
  ec.clear();
  fs::path dir = data_dir().lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // "/x/y/" names "/x/y"
  if (fs::is_directory(dir, ec)) return;
  ec.clear();
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return;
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
  fs::path installed = exe.parent_path() / "share" / "zelkor" / "prompts";
  if (fs::is_directory(installed, ec)) return installed;
  return exe / "prompts";
}

}  // namespace zelkor::paths
