// The write tool: replaces a file's whole content, creating missing folders
// and keeping a UTF-8 byte order mark that the old file had.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/debuglog.h"
#include "text/lines.h"
#include "tools/file_ops.h"
#include "tools/file_ops_io.h"
#include "tools/arg_read.h"

namespace zelkor::tools {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// True when the existing file at `path` begins with a byte order mark.
bool starts_with_bom(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fileio::throw_errno(errno, path);
  char head[3];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fileio::throw_errno(err, path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == 3 && std::string_view(head, 3) == BOM;
}

}  // namespace

ToolResult detail::_write_execute(const Json& args, const AbortFlag*) {
  std::string given = fileio::path_argument(args);
  if (given.empty()) return ToolResult::error("Error: filePath is required");
  std::optional<std::string> given_content = string_arg(args, "content");
  if (!given_content) return ToolResult::error("Error: content is required (use an empty string for an empty file)");
  std::string content = std::move(*given_content);

  std::string resolved = fileio::resolve_path(given);
  struct stat st{};
  bool existed = ::stat(resolved.c_str(), &st) == 0;
  if (!existed && errno != ENOENT) fileio::throw_errno(errno, given);
  if (existed && S_ISDIR(st.st_mode)) fileio::throw_errno(EISDIR, given);

  bool bom = existed && S_ISREG(st.st_mode) && starts_with_bom(resolved);
  fileio::make_parent_dirs(resolved);
  // A model that read the file saw the mark at the start of line 1 and may
  // send it back: never write it twice.
  if (bom && content.compare(0, BOM.size(), BOM) != 0) content.insert(0, BOM);
  fileio::atomic_replace(resolved, content);
  ToolResult result((existed ? "Wrote file successfully: " : "Created file successfully: ") + given);
  result.status.added = static_cast<long long>(text::split_lines(content).size());
  result.status.files = 1;
  return result;
}

std::optional<FileChange> detail::_write_change(const Json& args) {
  try {
    std::string given = fileio::path_argument(args);
    std::optional<std::string> content = string_arg(args, "content");
    if (given.empty() || !content) return std::nullopt;
    FileChange change;
    change.path = fileio::resolve_path(given);
    struct stat st{};
    bool existed = ::stat(change.path.c_str(), &st) == 0;
    if (!existed && errno != ENOENT) return std::nullopt;
    if (existed && S_ISDIR(st.st_mode)) return std::nullopt;
    bool bom = false;
    if (existed && S_ISREG(st.st_mode)) {
      fileio::FileBytes bytes = fileio::read_file_bytes(change.path);
      change.before = std::string(bytes.view());
      bom = change.before->starts_with(BOM);
    }
    if (bom && content->compare(0, BOM.size(), BOM) != 0) content->insert(0, BOM);
    change.after = std::move(*content);
    return change;
  } catch (...) {
    log_exception("write_preview");
    return std::nullopt;
  }
}

}  // namespace zelkor::tools
