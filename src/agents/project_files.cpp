#include "agents/project_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/paths.h"
#include "text/lines.h"
#include "text/utf8_scan.h"

namespace zelkor::agents {
namespace fs = std::filesystem;

namespace {

FileStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

int64_t ctime_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

const char* kind_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// `p` made absolute and without "." and ".." parts, without touching links.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path a = p.is_absolute() ? p : fs::absolute(p, ec);
  return a.lexically_normal();
}

}  // namespace

std::optional<fs::path> find_project_root(const fs::path& cwd) {
  fs::path dir = normal(cwd);
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  for (;;) {
    struct stat st {};
    if (::stat((dir / ".git").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return dir;
    fs::path up = dir.parent_path();
    if (up == dir || up.empty()) return std::nullopt;
    dir = up;
  }
}

fs::path user_config_dir() { return paths::config_home() / "zelkor"; }

std::string display_path(const fs::path& file, const fs::path& cwd, bool from_home) {
  fs::path f = normal(file);
  if (from_home) {
    fs::path home = normal(paths::home_dir());
    fs::path rel = f.lexically_relative(home);
    if (!rel.empty() && *rel.begin() != "..") return (fs::path("~") / rel).string();
    return f.string();
  }
  fs::path rel = f.lexically_relative(normal(cwd));
  if (!rel.empty()) return rel.string();
  return f.string();
}

FileProbe probe_file(const fs::path& path) {
  FileProbe probe;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return probe;
    probe.kind = FileProbe::OTHER;
    probe.reason = std::strerror(errno);
    return probe;
  }
  if (S_ISLNK(st.st_mode)) {
    probe.link = true;
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
      probe.kind = FileProbe::OTHER;
      probe.stamp = stamp_of(st);
      probe.ctime_ns = ctime_of(st);
      probe.reason = errno == ENOENT ? "a dangling link" : std::strerror(errno);
      return probe;
    }
    st = target;
  }
  probe.stamp = stamp_of(st);
  probe.ctime_ns = ctime_of(st);
  if (S_ISREG(st.st_mode)) {
    probe.kind = FileProbe::REGULAR;
  } else {
    probe.kind = FileProbe::OTHER;
    probe.reason = kind_name(st.st_mode);
  }
  return probe;
}

bool resolves_inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path f = fs::canonical(file, ec);
  if (ec) return false;
  fs::path d = fs::canonical(folder, ec);
  if (ec) return false;
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi)
    if (fi == f.end() || *fi != *di) return false;
  return true;
}

FileRead read_regular_file(const fs::path& path, size_t limit) {
  FileRead r;
  // O_NONBLOCK: a FIFO put in the file's place since it was looked at opens
  // at once instead of waiting for a writer; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    r.reason = std::strerror(errno);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.reason = std::strerror(errno);
    ::close(fd);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.reason = kind_name(st.st_mode);
    ::close(fd);
    return r;
  }
  r.size = st.st_size;
  r.stamp = stamp_of(st);
  const size_t want = limit + 1;
  r.bytes.resize(std::min<size_t>(want, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096));
  size_t got = 0;
  for (;;) {
    if (got == r.bytes.size()) {
      if (r.bytes.size() >= want) break;
      r.bytes.resize(std::min(want, r.bytes.size() * 2));
    }
    ssize_t n = ::read(fd, r.bytes.data() + got, r.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.reason = std::strerror(errno);
      ::close(fd);
      r.bytes.clear();
      return r;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  r.bytes.resize(got);
  r.ok = true;
  return r;
}

std::string prompt_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string t = bytes.find('\r') == std::string_view::npos ? std::string(bytes) : text::normalize_newlines(bytes);
  if (!text::utf8_valid_fast(t)) t = text::utf8_sanitize(t);
  return t;
}

fs::path working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

fs::path project_root_or(const fs::path& cwd) { return find_project_root(cwd).value_or(cwd); }

}  // namespace zelkor::agents
