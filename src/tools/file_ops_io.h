#pragma once
// File-system helpers shared by the file tools: path resolution, whole-file
// reads, folder creation and crash-safe replacement. Failures throw
// std::runtime_error with strerror wording ("Permission denied: /a/b").
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::tools::fileio {

/// "~" expanded, made absolute from the current folder, symbolic links and
/// ".." resolved as far as the path exists; the rest is kept lexically.
std::string resolve_path(std::string_view path);

/// Last dot-suffix of the final component, lower-cased, with its dot
/// (".txt"); "" when there is none (".bashrc" has none).
std::string path_extension(std::string_view path);

/// The path argument: "filePath", or "path" when that is absent or empty;
/// "" when neither holds text.
std::string path_argument(const nlohmann::ordered_json& args);

/// The text value of `key`, or `fallback` when absent or not text.
std::string string_argument(const nlohmann::ordered_json& args, const char* key, std::string fallback = {});

[[noreturn]] void throw_errno(int err, std::string_view path);

/// The largest file the editing tools read whole.
inline constexpr size_t MAX_EDIT_FILE_BYTES = size_t{50} << 20;

/// Whole content of a regular file of at most MAX_EDIT_FILE_BYTES. Throws on
/// failure: a directory gives "Is a directory", anything else that is not a
/// regular file (a FIFO, a device, a socket) "Not a regular file: {path}",
/// a larger file "File too large to edit: ...". It never blocks on a FIFO
/// or reads from a device.
std::string read_file(const std::string& path);

/// The same without initializing the buffer first: for large files that are
/// only looked at, never grown.
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};
FileBytes read_file_bytes(const std::string& path);

/// Creates every missing folder above `path`.
void make_parent_dirs(const std::string& path);

/// Replaces the file at `path` (already resolved) by `data`: written to a
/// temporary file in the same folder, flushed to disk and renamed over the
/// target, so a crash or a full disk leaves either the old or the new file,
/// never a torn one. An existing file keeps its permission bits (and owner
/// when we may keep it); a new file gets 0666 minus the umask.
void atomic_replace(const std::string& path, std::string_view data);
/// The new content given as pieces written one after another, so that a
/// large file need not be assembled in memory first.
void atomic_replace(const std::string& path, const std::vector<std::string_view>& pieces);

/// Like atomic_replace, but the permission bits come from `mode_source`
/// (used when a patch moves a file).
void atomic_replace_like(const std::string& path, std::string_view data, const std::string& mode_source);

}  // namespace zelkor::tools::fileio
