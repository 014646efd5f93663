#pragma once
// The one crash-safe way to replace a file: every file that holds user data
// (settings, history, catalog cache, sessions, files the tools write) goes
// through it.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelkor {

/// A replacement of `path` in progress. The data goes to a temporary file
/// with a unique name in the same folder; commit() flushes it to disk, renames
/// it over the target and flushes the folder, so a crash or a full disk never
/// leaves a torn file. Destroyed without commit(), it removes the temporary
/// file and leaves the target alone.
///
/// The new file's permission bits: `mode` when it is not negative; else those
/// of `mode_source` (the target itself when empty) with its owner where the
/// user may keep it, when that is a regular file; else 0666 minus the umask.
///
/// Failures throw std::system_error carrying the errno, its message naming
/// the step and the target ("cannot write /x/settings.json").
class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path path, int mode = -1, const std::filesystem::path& mode_source = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view data);
  void commit();

 private:
  [[noreturn]] void fail(int err, const char* what);

  std::filesystem::path path_;
  std::string tmp_;
  int fd_ = -1;
};

/// Replaces `path` with `data` through an AtomicFile.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, int mode = -1);

}  // namespace zelkor
