#include "store/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/atomic_file.h"
#include "core/debuglog.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "text/lines.h"

namespace zelkor::store {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr size_t LAST_ENTRY_WINDOW = 4096;

// A stored line as its prompt: a JSON string with some non-blank character.
std::optional<std::string> entry_of(std::string_view line) {
  Json value = Json::parse(line.begin(), line.end(), nullptr, false);
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (text::strip(text).empty()) return std::nullopt;
  return text;
}

// The prompt as one line of the file: \u escapes for everything outside ASCII.
std::string encode(const std::string& text) { return json_text::dumps(Json(text), true); }

// Closes a descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_all(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string data;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

fs::path history_file() { return paths::data_dir() / "prompt-history.jsonl"; }

std::vector<std::string> load_history() {
  try {
    fs::path path = history_file();
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    std::string data = read_all(path);
    std::vector<std::string_view> lines = text::split_lines(data);
    // Only the last entries are wanted: walk from the end and stop early, so
    // a long file costs little. A line with bytes that are not UTF-8 is just
    // a damaged line; it does not cost the rest of the history.
    std::vector<std::string> kept;
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < MAX_HISTORY; ++it) {
      if (text::strip(*it).empty()) continue;
      if (auto entry = entry_of(*it)) kept.push_back(std::move(*entry));
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
  } catch (...) {
    log_exception("history_load");
    return {};
  }
}

std::optional<std::string> detail::_last_entry() {
  try {
    Fd f{::open(history_file().c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
    const size_t size = static_cast<size_t>(st.st_size);
    // The scan never looks further back than the window (plus the final line
    // feed and the stopping byte), so that is all that is read.
    const size_t span = std::min(size, LAST_ENTRY_WINDOW + 2);
    const size_t base = size - span;
    std::string tail(span, '\0');
    size_t got = 0;
    while (got < span) {
      ssize_t n = ::pread(f.fd, tail.data() + got, span - got, static_cast<off_t>(base + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    size_t pos = size - 1;  // absolute offsets
    if (tail[pos - base] == '\n') {
      if (pos == 0) return std::nullopt;
      --pos;
    }
    size_t start = 0;
    for (;;) {
      if (tail[pos - base] == '\n') {
        start = pos + 1;
        break;
      }
      if (pos == 0) {
        start = 0;
        break;
      }
      if (size - pos > LAST_ENTRY_WINDOW) {
        start = pos;
        break;
      }
      --pos;
    }
    std::string_view line(tail.data() + (start - base), size - start);
    return entry_of(line);
  } catch (...) {
    return std::nullopt;
  }
}

size_t detail::_count_lines() {
  Fd f{::open(history_file().c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return 0;
  size_t lines = 0;
  char last = '\n';
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    last = buf[n - 1];
  }
  if (last != '\n') ++lines;
  return lines;
}

void detail::_rewrite(const std::vector<std::string>& entries) {
  paths::create_data_dir();
  std::string data;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) data += '\n';
    data += encode(entries[i]);
  }
  data += '\n';
  write_file_atomic(history_file(), data, 0600);
}

void append_history(const std::string& raw) {
  try {
    std::string text(text::strip(raw));
    if (text.empty()) return;
    if (detail::_last_entry() == text) return;
    paths::create_data_dir();
    fs::path path = history_file();
    Fd f{::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
    if (f.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    if (::fchmod(f.fd, 0600) != 0) log("history_append: cannot set the mode of " + path.string(), debuglog::Level::WARNING);
    std::string line = encode(text) + "\n";
    // A last line cut off without its line feed would swallow this entry.
    struct stat st {};
    char last = '\n';
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0 && ::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
      line.insert(line.begin(), '\n');
    // One write, so lines appended by several processes never interleave.
    ssize_t n;
    do {
      n = ::write(f.fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    if (static_cast<size_t>(n) != line.size())
      throw std::runtime_error("short write to " + path.string());
    ::close(f.fd);
    f.fd = -1;
    if (detail::_count_lines() > TRUNCATE_AT) detail::_rewrite(load_history());
  } catch (...) {
    log_exception("history_append");
  }
}

}  // namespace zelkor::store
