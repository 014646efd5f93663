/*
 * Gives the file tools their path handling and their whole-file reads and writes on top of POSIX
 * calls. A read opens the file, checks type and size on the open descriptor, then fills a buffer
 * that starts at the reported size. A write checks the target first and then passes its pieces to
 * AtomicFile, whose commit completes the replacement; the public replace functions all end in
 * replace_keeping_mode_of. None of them calls make_parent_dirs, so a caller that needs new folders
 * does that beforehand. No state is kept between calls.
 */
#include "tools/file_ops_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "tools/arg_read.h"

namespace zelkor::tools::fileio {
namespace fs = std::filesystem;

std::string resolve_path(std::string_view given) {
  std::string expanded = paths::expand_home(given);
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(expanded), ec);
  // Errors are not reported here: when a step fails, the path is carried on in its less resolved
  // form, and the caller's own stat or open then names the problem.
  if (ec) p = fs::path(expanded);
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) r = p.lexically_normal();
  std::string s = r.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string path_extension(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t lead = 0;
  while (lead < name.size() && name[lead] == '.') ++lead;
  size_t dot = name.find_last_of('.');
  // A dot among the leading ones starts no extension: ".bashrc" has lead 1 and dot 0, so the
  // result is empty, while ".a.TXT" has dot 2 and gives ".txt".
  if (dot == std::string_view::npos || dot < lead) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string string_argument(const nlohmann::ordered_json& args, const char* key, std::string fallback) {
  return string_arg(args, key).value_or(std::move(fallback));
}

std::string path_argument(const nlohmann::ordered_json& args) {
  std::string p = string_argument(args, "filePath");
  if (p.empty()) p = string_argument(args, "path");
  return p;
}

void throw_errno(int err, std::string_view path) {
  throw std::runtime_error(std::string(std::strerror(err)) + ": " + std::string(path));
}

FileBytes read_file_bytes(const std::string& path) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting
  // for a writer; the type is checked before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_errno(errno, path);
  // throw_errno does not return, so neither does fail. The error number comes in by value, which
  // keeps it intact when close changes errno.
  auto fail = [&](int err) {
    ::close(fd);
    throw_errno(err, path);
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) fail(errno);
  if (S_ISDIR(st.st_mode)) fail(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("Not a regular file: " + path);
  }
  auto too_large = [&](long long bytes) {
    ::close(fd);
    char mib[32];
    // Shown in units of 2^20 bytes with one decimal: 57671680 bytes read as "55.0 MiB".
    std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(bytes) / (1 << 20));
    throw std::runtime_error("File too large to edit: " + path + " (" + mib + " MiB; the limit is " +
                             std::to_string(MAX_EDIT_FILE_BYTES >> 20) + " MiB)");
  };
  if (static_cast<unsigned long long>(st.st_size) > MAX_EDIT_FILE_BYTES) too_large(st.st_size);
  FileBytes out;
  // The spare byte lets a file of unchanged size finish without growing the buffer: 100 bytes get
  // a capacity of 101, the first read fills 100 and the next returns 0. Files that report size 0
  // although they have content, as in /proc, start with 64 KiB.
  size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 1 << 16;
  out.data.reset(new char[capacity]);
  for (;;) {
    if (out.size == capacity) {
      // The file grew while we read it, or has no size (a pipe): double.
      size_t bigger = capacity * 2;
      std::unique_ptr<char[]> grown(new char[bigger]);
      std::memcpy(grown.get(), out.data.get(), out.size);
      out.data = std::move(grown);
      capacity = bigger;
    }
    ssize_t n = ::read(fd, out.data.get() + out.size, std::min<size_t>(capacity - out.size, 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    out.size += static_cast<size_t>(n);
    // A file that grows while it is read stops at the limit all the same.
    if (out.size > MAX_EDIT_FILE_BYTES) too_large(static_cast<long long>(out.size));
  }
  ::close(fd);
  return out;
}

std::string read_file(const std::string& path) { return std::string(read_file_bytes(path).view()); }

void make_parent_dirs(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  std::string acc;
  // Builds the path up one component at a time: "/x/y/f" tests "/", then "/x", then "/x/y".
  for (const auto& part : parent) {
    std::string piece = part.string();
    if (piece == "/") {
      acc.assign(1, '/');
      continue;
    }
    if (!acc.empty() && acc.back() != '/') acc += '/';
    acc += piece;
    struct stat st{};
    if (::stat(acc.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, acc);
      continue;
    }
    if (errno != ENOENT) throw_errno(errno, acc);
    // EEXIST is accepted because another process may create the folder between the stat and the
    // mkdir.
    if (::mkdir(acc.c_str(), 0777) != 0 && errno != EEXIST) throw_errno(errno, acc);
  }
}

void atomic_replace(const std::string& path, std::string_view data) { atomic_replace_like(path, data, path); }

namespace {
void check_target(const std::string& path) {
  struct stat target{};
  // stat follows links, so the type of the link's target counts. A missing target passes, since
  // the replacement then creates a new file.
  if (::stat(path.c_str(), &target) == 0) {
    if (S_ISDIR(target.st_mode)) throw_errno(EISDIR, path);
    if (!S_ISREG(target.st_mode)) throw std::runtime_error("Not a regular file: " + path);
    // Renaming over a file needs only the folder's permission; a file the
    // user made read-only must still refuse, as writing into it would.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) throw_errno(errno, path);
  } else if (errno != ENOENT) {
    throw_errno(errno, path);
  }
}
void replace_keeping_mode_of(const std::string& path, const std::vector<std::string_view>& pieces,
                             const std::string& mode_source) {
  // Must come before AtomicFile, so that a refused target is left alone and no write is begun.
  check_target(path);
  try {
    AtomicFile file(path, -1, mode_source);
    for (std::string_view piece : pieces) file.write(piece);
    file.commit();
  } catch (const std::system_error& e) {
    // Turns the error code back into the "reason: path" wording used elsewhere here, naming the
    // target path.
    throw_errno(e.code().value(), path);
  }
}
}  // namespace

void atomic_replace(const std::string& path, const std::vector<std::string_view>& pieces) {
  replace_keeping_mode_of(path, pieces, path);
}

void atomic_replace_like(const std::string& path, std::string_view data, const std::string& mode_source) {
  replace_keeping_mode_of(path, {data}, mode_source);
}

}  // namespace zelkor::tools::fileio
