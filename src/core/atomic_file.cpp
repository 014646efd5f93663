#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace zelkor {
namespace fs = std::filesystem;

namespace {

// A name no other writer of the same file picks: the process, a counter and
// the clock, so writers in several threads and processes never meet.
std::string temp_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  unsigned long mix = static_cast<unsigned long>(stamp) ^ (static_cast<unsigned long>(getpid()) << 20) ^
                      (static_cast<unsigned long>(counter.fetch_add(1)) * 0x9E3779B97F4A7C15ul);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%012lx.tmp", mix & 0xFFFFFFFFFFFFul);
  std::string name(1, '.');
  name.append(target.filename().string()).append(suffix);
  return (target.parent_path() / name).string();
}

}  // namespace

AtomicFile::AtomicFile(fs::path path, int mode, const fs::path& mode_source) : path_(std::move(path)) {
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    tmp_ = temp_name_for(path_);
    // 0666: the umask applies, as for any new file.
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    int err = errno;
    tmp_.clear();
    throw std::system_error(err, std::generic_category(), "cannot create a file beside " + path_.string());
  }
  if (mode >= 0) {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail(errno, "cannot set the mode of");
    return;
  }
  struct stat source {};
  const fs::path& from = mode_source.empty() ? path_ : mode_source;
  if (::stat(from.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) return;
  if (::fchmod(fd_, source.st_mode & 07777) != 0) fail(errno, "cannot set the mode of");
  if (source.st_uid != geteuid() || source.st_gid != getegid()) {
    // Only root (or the owner for the group) may keep the ownership; a
    // failure here is not worth refusing the write for.
    [[maybe_unused]] int ignored = ::fchown(fd_, source.st_uid, source.st_gid);
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void AtomicFile::fail(int err, const char* what) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + path_.string());
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) fail(EBADF, "cannot write");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left > (1u << 30) ? (1u << 30) : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AtomicFile::commit() {
  if (fd_ < 0) fail(EBADF, "cannot write");
  if (::fsync(fd_) != 0) fail(errno, "cannot flush");
  int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) fail(errno, "cannot write");
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) fail(errno, "cannot replace");
  tmp_.clear();
  // Make the rename itself durable; failing that only weakens crash safety.
  std::string dir = path_.parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void write_file_atomic(const fs::path& path, std::string_view data, int mode) {
  AtomicFile file(path, mode);
  file.write(data);
  file.commit();
}

}  // namespace zelkor
