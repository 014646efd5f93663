#pragma once
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace zelkor {

/// Replaces `path` with `data`: written to a temporary file in the same folder,
/// flushed, then renamed over the target, so a crash or a full disk never
/// leaves a torn file. `mode` gives the permission bits of the new file
/// (-1: keep those of the file it replaces, else 0644 minus the umask).
/// Throws std::system_error naming the cause.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, int mode = -1);

}  // namespace zelkor
