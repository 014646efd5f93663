// The read tool: numbered pages of a text file, directory listings, and a
// short description instead of content for binary files.
//
// A page is produced in one streaming pass: the file is read in fixed-size
// chunks, every line boundary is counted and every byte checked as strict
// UTF-8 (the answer needs the total line count, and a file that is not UTF-8
// anywhere is described as binary), but only the lines of the page are kept.
// Memory therefore stays bounded by the page, whatever the file's size.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/paths.h"
#include "text/lines.h"
#include "text/utf8_scan.h"
#include "tools/file_ops.h"
#include "tools/file_ops_io.h"
#include "tools/arg_read.h"

namespace zelkor::tools {
namespace {

using fileio::path_argument;
using fileio::path_extension;
using fileio::resolve_path;

// The buffer is topped up to this size on each pass, and outside the page the abort flag is looked
// at once per pass, so a larger value also means a later reaction to an abort.
constexpr size_t CHUNK_BYTES = 256 * 1024;
// Bytes of one line kept while paging: enough for 2000 characters of up to
// four bytes each plus one, so that "longer than 2000 characters" is known.
constexpr size_t LINE_KEEP_BYTES = 4 * READ_MAX_LINE_LENGTH + 4;

// Compared with the result of path_extension, so entries need their dot and lower case. Only the
// last suffix is compared: "x.tar.gz" is caught by ".gz", and an entry such as ".tar.gz" could
// never match.
const char* const BINARY_EXTENSIONS[] = {".a",   ".o",   ".7z",   ".gz",   ".so",   ".bin", ".dat",
                                         ".dll", ".doc", ".exe",  ".jar",  ".lib",  ".obj", ".odp",
                                         ".ods", ".odt", ".ppt",  ".pyc",  ".pyo",  ".tar", ".war",
                                         ".xls", ".zip", ".docx", ".pptx", ".wasm", ".xlsx", ".class"};

struct ExtensionKind {
  const char* ext;
  const char* label;
};
// Consulted by _detect_binary_kind after the magic bytes gave no match. An extension may stand
// here without being in BINARY_EXTENSIONS, as ".pdf" does: the content then decides whether the
// file is binary, and this table only supplies a label.
const ExtensionKind EXTENSION_KINDS[] = {
    {".pdf", "PDF document"},       {".docx", "Word document (OOXML)"}, {".xlsx", "Excel spreadsheet (OOXML)"},
    {".pptx", "PowerPoint (OOXML)"}, {".zip", "ZIP archive"},           {".tar", "Tar archive"},
    {".gz", "Gzip archive"},         {".bz2", "Bzip2 archive"},         {".xz", "XZ archive"},
    {".7z", "7-Zip archive"},        {".rar", "RAR archive"},           {".exe", "Windows executable"},
    {".dll", "Windows DLL"},         {".so", "Shared library"},         {".dylib", "macOS shared library"},
    {".pyc", "Python bytecode"},     {".wasm", "WebAssembly module"},   {".class", "Java class file"},
    {".jar", "Java archive"},
};

struct Machine {
  unsigned number;
  const char* name;
};
// Machine numbers as the ELF header stores them. A number that is not listed is printed in hex by
// _elf_arch_info, so a gap here costs only the readable name.
const Machine ELF_MACHINES[] = {{3, "x86"},      {8, "MIPS"},   {20, "PowerPC"}, {22, "s390x"},  {40, "ARM"},
                                {43, "SPARC"},   {62, "x86_64"}, {183, "AArch64"}, {243, "RISC-V"}};

bool starts_with_bytes(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Position of the next byte that needs a closer look from `i` on: a control
// byte (below 0x20, where every ASCII line boundary and tab lives) or a byte
// of a multi-byte sequence (0x80 and up). Everything else is plain content.
inline size_t next_special(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i limit = _mm_set1_epi8(0x20);
  // Works on whole blocks of 64 bytes so that no load reaches past n; the plain loop below takes
  // the rest, or everything where SSE2 is absent.
  while (i + 64 <= n) {
    // Signed compare: bytes 0x80..0xFF are negative, so one test catches both.
    auto mask = [&](size_t at) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, limit))));
    };
    // Each compare yields 16 bits, one per byte, and the shifts line them up so that bit k of m
    // stands for byte i + k.
    uint64_t m = mask(i) | (mask(i + 16) << 16) | (mask(i + 32) << 32) | (mask(i + 48) << 48);
    // The lowest set bit is the first match: a special byte at i + 37 sets bit 5 of the third
    // group, 32 + 5 = 37. The test for zero is needed because __builtin_ctzll is undefined for 0.
    if (m) return i + static_cast<size_t>(__builtin_ctzll(m));
    i += 64;
  }
#endif
  while (i < n) {
    // The cast matters where plain char is unsigned: without it bytes from 0x80 up would not
    // compare as negative and would be skipped.
    if (static_cast<signed char>(p[i]) < 0x20) return i;
    ++i;
  }
  return n;
}

// Tab and the other control bytes are not boundaries; scan_chunk steps over them as content. The
// boundaries outside ASCII are handled after decoding.
inline bool is_ascii_boundary(unsigned char b) {
  return b == '\n' || b == '\r' || b == '\v' || b == '\f' || b == 0x1c || b == 0x1d || b == 0x1e;
}

// Only used to decide whether a character may be completed by the next chunk. E2 82 at the end of
// a chunk gives 3, so both bytes wait; a stray continuation byte gives 1 and goes to the decoder
// at once.
inline size_t utf8_length_of_lead(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;  // invalid lead: the decoder rejects it
}

// Collects one page of lines while the scanner counts all of them.
class Pager {
 public:
  // start must be at least 1. With a limit of 0 or less nothing is ever collected, but end_line
  // goes on counting, so the total is still right.
  Pager(long long start, long long limit, const AbortFlag* abort)
      : start_(start), limit_(limit), abort_(abort), done_(limit <= 0) {
    collecting_ = !done_ && start_ == 1;
  }

  bool collecting() const { return collecting_; }
  bool interrupted() const { return interrupted_; }

  void append(const char* p, size_t n) {
    if (n == 0) return;
    // Bytes beyond the cap are dropped and only remembered in overflow_, so a line of any length
    // costs bounded memory.
    size_t room = LINE_KEEP_BYTES - std::min(LINE_KEEP_BYTES, cur_.size());
    if (n > room) {
      overflow_ = true;
      n = room;
    }
    cur_.append(p, n);
  }

  void end_line() {
    ++lines_;
    if (collecting_) take_line();
    cur_.clear();
    overflow_ = false;
    collecting_ = !done_ && lines_ + 1 >= start_;
  }

  long long total() const { return lines_; }
  const std::vector<std::string>& page() const { return page_; }
  bool cut() const { return cut_; }
  bool at_limit() const { return static_cast<long long>(page_.size()) >= limit_; }

 private:
  void take_line() {
    // An abort during the page ends the collecting and is reported through interrupted(); the scan
    // loop asks for it after each chunk.
    if (aborted(abort_)) {
      interrupted_ = true;
      done_ = true;
      return;
    }
    std::string shown;
    // A line that overflowed is longer than the limit for certain. Its buffer may end inside a
    // character, but READ_MAX_LINE_LENGTH characters take at most four bytes each, so the prefix
    // ends before that point.
    if (overflow_ || text::code_points(cur_) > READ_MAX_LINE_LENGTH) {
      shown = std::string(text::utf8_prefix(cur_, READ_MAX_LINE_LENGTH)) + LINE_TRUNCATION_SUFFIX;
    } else {
      shown = cur_;
    }
    // Counts the text as shown, including the truncation suffix, plus one for the line feed that
    // joins it to the line before. The number prefix added later is not counted.
    size_t size = shown.size() + (page_.empty() ? 0 : 1);
    // A line that does not fit is left out whole, so a page ends at a line boundary and the next
    // offset starts with this very line.
    if (bytes_ + size > READ_MAX_BYTES) {
      cut_ = true;
      done_ = true;
      return;
    }
    bytes_ += size;
    page_.push_back(std::move(shown));
    if (static_cast<long long>(page_.size()) >= limit_) done_ = true;
  }

  long long start_, limit_;
  const AbortFlag* abort_;
  bool done_;
  bool collecting_ = false;
  bool interrupted_ = false;
  bool cut_ = false;
  bool overflow_ = false;
  long long lines_ = 0;
  size_t bytes_ = 0;
  std::string cur_;
  std::vector<std::string> page_;
};

enum class ScanResult { ok, invalid_utf8, interrupted };

// Scans data[0, n) and returns how many bytes were consumed; fewer than n
// only when the chunk ends inside a sequence that the next chunk completes
// (a multi-byte character, or "\r" that may be followed by "\n").
size_t scan_chunk(const char* p, size_t n, bool eof, Pager& pager, bool* line_open, ScanResult* result) {
  // i is the scan position and seg the start of text not yet given to the pager. For "ab\r\nc" the
  // scan stops at 2, appends "ab", ends the line and sets both to 4; the "c" is handed over after
  // the loop.
  size_t i = 0, seg = 0;
  while (true) {
    i = next_special(p, i, n);
    if (i >= n) break;
    auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      if (!is_ascii_boundary(b)) {
        ++i;
        continue;
      }
      size_t len = 1;
      if (b == '\r') {
        // Waits with a carriage return at the end of the chunk. Otherwise a "\n" opening the next
        // chunk would count as a second line end. At the end of the file nothing can follow, so it
        // counts alone.
        if (i + 1 >= n && !eof) break;
        if (i + 1 < n && p[i + 1] == '\n') len = 2;
      }
      if (pager.collecting()) pager.append(p + seg, i - seg);
      pager.end_line();
      i += len;
      seg = i;
      *line_open = false;
      continue;
    }
    size_t want = utf8_length_of_lead(b);
    // A character cut by the chunk's end is left for the next pass. At the end of the file it goes
    // to the decoder, which has to judge it as it stands.
    if (i + want > n && !eof) break;
    uint32_t cp;
    size_t len = text::utf8_decode_at(std::string_view(p, n), i, &cp);
    if (!len) {
      *result = ScanResult::invalid_utf8;
      return i;
    }
    // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR end a line too. They have to be decoded first,
    // as they take two or three bytes in UTF-8.
    if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      if (pager.collecting()) pager.append(p + seg, i - seg);
      pager.end_line();
      i += len;
      seg = i;
      *line_open = false;
      continue;
    }
    i += len;
  }
  size_t consumed = std::min(i, n);
  // Hands over the start of a line that is still open, because the caller moves the buffer
  // afterwards. If nothing is left over, line_open keeps what the last boundary or an earlier
  // chunk set.
  if (consumed > seg) {
    if (pager.collecting()) pager.append(p + seg, consumed - seg);
    *line_open = true;
  }
  return consumed;
}

std::string listing_error(int err) { return std::string("Error: cannot list directory: ") + std::strerror(err); }

// Lists folders before other entries, each group sorted without regard to ASCII case. All entries
// are read before paging, since the order and the total depend on all of them.
ToolResult read_directory(const std::string& resolved, long long offset, long long limit, const AbortFlag* abort) {
  DIR* dir = ::opendir(resolved.c_str());
  if (!dir) return ToolResult::error(listing_error(errno));
  std::vector<std::string> dirs, others;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // be 0 before each call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (aborted(abort)) {
      ::closedir(dir);
      return ToolResult::interrupted();
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // stat follows a link, so a link to a folder is listed as a folder. DT_UNKNOWN comes from file
    // systems that do not report the type. When stat fails, as for a dangling link, the entry
    // counts as a non-folder.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::stat((resolved + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    (is_dir ? dirs : others).push_back(is_dir ? name + "/" : name);
    // The stat above may have failed and set errno, which would otherwise look like a readdir
    // error after the last entry.
    errno = 0;
  }
  // Saved first because closedir may change errno.
  int err = errno;
  ::closedir(dir);
  if (err) return ToolResult::error(listing_error(err));

  auto by_lower = [](const std::string& a, const std::string& b) { return text::ascii_lower(a) < text::ascii_lower(b); };
  // Stable, so names that differ only in case, such as "README" and "readme", keep the order
  // readdir gave them.
  std::stable_sort(dirs.begin(), dirs.end(), by_lower);
  std::stable_sort(others.begin(), others.end(), by_lower);
  std::vector<std::string> entries = std::move(dirs);
  entries.insert(entries.end(), others.begin(), others.end());

  const size_t total = entries.size();
  size_t from = 0, count = 0;
  bool capped = total > READ_MAX_DIR_ENTRIES;
  // Above the cap offset and limit are not used: the listing starts at the first entry and has
  // READ_MAX_DIR_ENTRIES of them.
  if (capped) {
    count = READ_MAX_DIR_ENTRIES;
  } else {
    long long first = std::max(offset, 1LL) - 1;
    // An offset past the end gives an empty page. With 10 entries, offset 4 and limit 3 give from
    // 3 and count 3, and the note names entry 6 as the last one shown.
    from = static_cast<size_t>(std::min<long long>(first, static_cast<long long>(total)));
    long long room = static_cast<long long>(total - from);
    count = static_cast<size_t>(std::clamp<long long>(limit, 0, room));
  }

  std::string out = "<path>" + resolved + "</path>\n<type>directory</type>\n<entries>\n";
  if (count == 0) {
    out += "No files found\n";
  } else {
    for (size_t k = from; k < from + count; ++k) out += entries[k] + "\n";
  }
  size_t last = from + count;
  if (capped) {
    out += "(Showing first 1000 of " + std::to_string(total) + " entries. Use a more specific path or pattern.)";
  } else if (last < total) {
    out += "(Showing " + std::to_string(count) + " of " + std::to_string(total) +
           " entries. Use 'offset' parameter to read beyond entry " + std::to_string(last) + ")";
  } else {
    out += "(" + std::to_string(total) + " entries)";
  }
  out += "\n</entries>";
  ToolResult result(std::move(out));
  result.status.files = static_cast<long long>(total);
  result.status.lines = static_cast<long long>(count);
  result.status.truncated = last < total;
  return result;
}

// Expects a path already known to be a regular file. It takes a sample to rule out binary content,
// scans the file to its end with a Pager, then puts the page and a closing note together.
ToolResult read_text_file(const std::string& given, const std::string& resolved, long long offset, long long limit,
                          const AbortFlag* abort) {
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ToolResult::error(std::string("Error: cannot read file: ") + std::strerror(errno));
  // Closes the descriptor on every way out, including the early returns.
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::string buf(CHUNK_BYTES + 8, '\0');
  size_t have = 0;
  bool eof = false;
  // Tops the buffer up to want bytes in total, counting those already there, and returns 0 or the
  // errno value. Short reads are repeated; eof is set only when read returns 0, so a file that
  // ends exactly at want is not yet known to be finished.
  auto fill = [&](size_t want) -> int {
    while (have < want && !eof) {
      ssize_t n = ::read(fd, buf.data() + have, want - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) eof = true;
      have += static_cast<size_t>(n);
    }
    return 0;
  };

  if (int err = fill(READ_SAMPLE_BYTES))
    return ToolResult::error(std::string("Error: cannot read file: ") + std::strerror(err));
  // A copy, because the buffer is overwritten by later chunks and the sample is needed again if
  // invalid UTF-8 turns up further on. The bytes also stay in buf, so the scan still begins at the
  // first byte.
  std::string sample = buf.substr(0, std::min(have, READ_SAMPLE_BYTES));
  if (detail::_is_binary_file(given, sample)) return detail::_binary_file_info(given, resolved, sample);

  Pager pager(std::max(offset, 1LL), limit, abort);
  bool line_open = false;
  for (;;) {
    if (int err = fill(CHUNK_BYTES))
      return ToolResult::error(std::string("Error: cannot read file: ") + std::strerror(err));
    if (aborted(abort)) return ToolResult::interrupted();
    ScanResult result = ScanResult::ok;
    size_t used = scan_chunk(buf.data(), have, eof, pager, &line_open, &result);
    // One invalid sequence makes the whole file binary, even when the requested page was already
    // collected.
    if (result == ScanResult::invalid_utf8) return detail::_binary_file_info(given, resolved, sample);
    if (pager.interrupted()) return ToolResult::interrupted();
    // Without eof the loop goes on even if the chunk was used up, since only a further read shows
    // whether more follows.
    if (eof && used >= have) break;
    // Keep the unfinished tail (at most a few bytes) for the next chunk.
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
  // Counts a last line without a line end: "a\nb" has two lines, "a\n" has one and an empty file
  // none.
  if (line_open) pager.end_line();
  if (pager.interrupted()) return ToolResult::interrupted();

  const long long total = pager.total();
  const long long start = std::max(offset, 1LL);
  // One past the end is allowed and gives an empty page with the end-of-file note: for 10 lines,
  // offset 11 passes and 12 is an error. An empty file accepts any offset.
  if (total > 0 && start > total + 1) {
    return ToolResult::error("Error: Offset " + std::to_string(offset) + " is out of range for this file (" +
                             std::to_string(total) + " lines)");
  }
  const auto& page = pager.page();
  // Start 5 with three lines gives last 7, and the next offset is 8. An empty page gives start -
  // 1.
  const long long last = start + static_cast<long long>(page.size()) - 1;

  std::string out = "<path>" + resolved + "</path>\n<type>file</type>\n<content>\n";
  for (size_t k = 0; k < page.size(); ++k) {
    if (k) out += '\n';
    out += std::to_string(start + static_cast<long long>(k));
    out += ": ";
    out += page[k];
  }
  std::string range = std::to_string(start) + "-" + std::to_string(last);
  std::string next = std::to_string(last + 1);
  ToolStatus status;
  status.lines = static_cast<long long>(page.size());
  status.total_lines = total;
  // The byte cap is tested first, as it always leaves lines over. Reaching the limit counts only
  // if lines remain: a 10-line file read with limit 10 gets the end-of-file note.
  if (pager.cut()) {
    out += "\n(Output capped at 50 KB. Showing lines " + range + ". Use offset=" + next + " to continue.)";
    status.truncated = true;
  } else if (pager.at_limit() && total > last) {
    out += "\n(Showing lines " + range + " of " + std::to_string(total) + ". Use offset=" + next + " to continue.)";
    status.truncated = true;
  } else {
    out += "\n(End of file - total " + std::to_string(total) + " lines)";
  }
  out += "\n</content>";
  return {std::move(out), std::move(status)};
}

}  // namespace

// A listed extension settles it, even for an empty sample; then a single zero byte does. Otherwise
// the share of control bytes decides, with bytes 9 to 13 (tab, line ends and the like) left out of
// the count.
bool detail::_is_binary_file(std::string_view path, std::string_view sample) {
  std::string ext = path_extension(path);
  for (const char* e : BINARY_EXTENSIONS)
    if (ext == e) return true;
  if (sample.empty()) return false;
  size_t control = 0;
  for (unsigned char c : sample) {
    if (c == 0) return true;
    if (c < 9 || (c >= 14 && c < 32)) ++control;
  }
  // Exactly 30 percent is still text: 3 control bytes in 10 pass, 4 make the file binary. The
  // empty sample was handled above, so this never divides by zero.
  return static_cast<double>(control) / static_cast<double>(sample.size()) > 0.3;
}

std::string detail::_detect_binary_kind(std::string_view head, std::string_view ext) {
  head = head.substr(0, std::min<size_t>(head.size(), 16));
  struct Magic {
    std::string_view bytes;
    const char* label;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps zero bytes in the length. As a plain C string the ICO entry would have
  // length 0, and an empty prefix matches every file.
  static const Magic magics[] = {
      {"\x7f\x45\x4c\x46"sv, "ELF binary"},
      {"MZ"sv, "PE/Windows executable"},
      {"\xfe\xed\xfa\xce"sv, "Mach-O binary"},
      {"\xfe\xed\xfa\xcf"sv, "Mach-O binary"},
      {"\xce\xfa\xed\xfe"sv, "Mach-O binary"},
      {"\xcf\xfa\xed\xfe"sv, "Mach-O binary"},
      {"PK\x03\x04"sv, "ZIP archive"},
      {"\x1f\x8b\x08"sv, "Gzip archive"},
      {"\x89PNG\r\n"sv, "PNG image"},
      {"\xff\xd8\xff"sv, "JPEG image"},
      {"GIF8"sv, "GIF image"},
      {"\x00\x00\x01\x00"sv, "ICO image"},
      {"RIFF"sv, "RIFF container (WAV/WEBP/etc)"},
      {"#!/bin"sv, "Shell script"},
  };
  // The first match wins, and the content goes before the extension; an empty result means that
  // neither table knows the file.
  for (const auto& m : magics)
    if (starts_with_bytes(head, m.bytes)) return m.label;
  for (const auto& k : EXTENSION_KINDS)
    if (ext == k.ext) return k.label;
  return {};
}

// Reads the fixed start of an ELF header: byte 4 is the class, byte 5 the byte order, bytes 18 and
// 19 the machine. With fewer than 20 bytes the machine is left out, with fewer than 5 the result
// is empty.
std::string detail::_elf_arch_info(std::string_view head) {
  if (head.size() < 5) return {};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  std::string bits = byte(4) == 2 ? "64-bit" : "32-bit";
  unsigned char data = head.size() > 5 ? byte(5) : 0;
  std::string order = data == 1 ? "little-endian" : data == 2 ? "big-endian" : "";
  std::string out;
  if (head.size() >= 20) {
    // The machine number is stored in the file's own byte order: 3E 00 in a little-endian file
    // gives 62, x86_64.
    unsigned number = data == 1 ? (byte(18) | (byte(19) << 8)) : ((byte(18) << 8) | byte(19));
    std::string machine;
    for (const auto& m : ELF_MACHINES)
      if (m.number == number) machine = m.name;
    if (machine.empty()) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "machine=0x%x", number);
      machine = hex;
    }
    out = bits + " " + order + " " + machine;
  } else {
    out = bits + " " + order;
  }
  // Without a known byte order the short form ends in a blank, which is stripped here.
  return std::string(text::strip(out));
}

std::string detail::_binary_file_info(std::string_view path, std::string_view resolved, std::string_view sample) {
  std::string res(resolved);
  struct stat st{};
  // The size is only informative, so a failed stat gives 0 instead of an error.
  long long size = ::stat(res.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  std::string ext = path_extension(resolved);
  std::string out = "<path>" + res + "</path>\n<type>binary</type>\n<size>" + std::to_string(size) +
                    "</size>\n<extension>" + ext + "</extension>";
  std::string kind = detail::_detect_binary_kind(sample.substr(0, std::min<size_t>(16, sample.size())), ext);
  if (!kind.empty()) out += "\n<format>" + kind + "</format>";
  // Compares with the label text in the magic table, so renaming that label would drop the arch
  // entry.
  if (kind == "ELF binary") {
    std::string arch = detail::_elf_arch_info(sample.substr(0, std::min<size_t>(20, sample.size())));
    if (!arch.empty()) out += "\n<arch>" + arch + "</arch>";
  }
  out +=
      "\n<note>This is a binary file and cannot be read as text. Use other tools (e.g., file command via bash) to "
      "inspect it.</note>";
  return out;
}

// Offers up to three names from the folder of path, in the order readdir gives them. The folder is
// kept as the caller wrote it, so "src/util" can yield "src/util.cpp". If the folder cannot be
// opened, the list is empty.
std::vector<std::string> detail::_suggest_similar_files(std::string_view path) {
  std::string p(path);
  size_t slash = p.find_last_of('/');
  std::string folder, base;
  if (slash == std::string::npos) {
    base = p;
  } else {
    base = p.substr(slash + 1);
    folder = p.substr(0, slash);
    // Like a dirname: "/a" has the folder "/", "a//b" has "a".
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) folder = "/";
  }
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return out;
  std::string want = text::ascii_lower(base);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string lower = text::ascii_lower(name);
    // Containment in either direction, ignoring ASCII case: "util" finds "Util.cpp", and
    // "util.cpp.txt" finds "util.cpp".
    if (lower.find(want) == std::string::npos && want.find(lower) == std::string::npos) continue;
    std::string shown = folder.empty() ? name : (folder.back() == '/' ? folder + name : folder + "/" + name);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    out.push_back(std::move(shown));
    if (out.size() == 3) break;
  }
  ::closedir(dir);
  return out;
}

// Resolves the path and lets the type found by stat choose the reader. User mistakes come back as
// error results, while an unexpected stat failure is thrown.
ToolResult detail::_read_execute(const Json& args, const AbortFlag* abort) {
  std::string given = path_argument(args);
  if (given.empty()) return ToolResult::error("Error: filePath is required");
  long long offset = int_arg(args, "offset").value_or(1);
  long long limit = int_arg(args, "limit").value_or(READ_DEFAULT_LIMIT);
  std::string resolved = resolve_path(given);

  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0) {
    int err = errno;
    // These four codes mean that the name leads nowhere, which deserves suggestions. Others, such
    // as a denied permission, say nothing about whether the file exists.
    if (err != ENOENT && err != ENOTDIR && err != ELOOP && err != ENAMETOOLONG) fileio::throw_errno(err, given);
    // A link that loops or points at nothing is there: say what it is
    // rather than offer itself as a similar name.
    if (std::string kind = paths::special_file_kind(resolved); !kind.empty())
      return ToolResult::error("Error: " + given + " is " + kind);
    std::string out = "Error: File not found: " + given;
    auto similar = detail::_suggest_similar_files(given);
    if (!similar.empty()) {
      out += "\n\nDid you mean one of these?\n";
      for (size_t k = 0; k < similar.size(); ++k) out += (k ? "\n" : "") + similar[k];
    }
    return ToolResult::error(std::move(out));
  }
  if (S_ISDIR(st.st_mode)) return read_directory(resolved, offset, limit, abort);
  if (S_ISREG(st.st_mode)) return read_text_file(given, resolved, offset, limit, abort);
  // FIFOs, sockets and devices end here without being opened, as opening or reading one could
  // block.
  std::string kind = paths::special_file_kind(resolved);
  return ToolResult::error("Error: " + given + " is not a file or directory" + (kind.empty() ? "" : " (" + kind + ")"));
}

}  // namespace zelkor::tools
