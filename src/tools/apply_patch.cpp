// The apply_patch tool: one envelope adds, updates, moves and deletes several
// files. Operations run one after another in the patch's order; each one is
// worked out completely in memory before its file is touched, so a failing
// operation leaves its file as it was, and the answer names what was applied
// before it.
//
// Hunks are placed by their own lines: the context and removed lines of a
// hunk must appear, exactly and in order, at or after the position where the
// previous hunk ended. A hunk that cannot be found fails the operation instead
// of being applied somewhere else. "@@ text" headers are position hints: the
// next hunk is looked for from the first line at or after the current
// position whose trimmed text equals the hint (or, failing that, contains it).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/debuglog.h"
#include "text/lines.h"
#include "text/utf8_scan.h"
#include "tools/file_ops.h"
#include "tools/file_ops_io.h"

namespace zelkor::tools {
namespace {

// The UTF-8 byte order mark, three bytes long. read_utf8_file takes it off and apply_update puts
// it back.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

enum class OpKind { add, update, remove };

// One operation as parse_patch leaves it. Nothing has been checked against the disk yet, and path
// is still the text the patch gave.
struct FileOp {
  OpKind kind;
  std::string path;
  // No value means no move. An empty string means a "*** Move to:" header without a path, which is
  // refused when the operation runs, not while parsing.
  std::optional<std::string> move_to;
  // For an add, the file's lines with the leading '+' already removed. For an update, the raw
  // patch lines, signs and "@@" headers included, because detail::_apply_patch_hunks needs both.
  std::vector<std::string> lines;
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += sep;
    out += items[k];
  }
  return out;
}

// The position hint of an "@@" header: its text, trimmed, with a leading
// unified-diff range ("-12,7 +12,8 @@") dropped, since line numbers written
// by a model are rarely right and the hunk's own lines place it anyway.
std::string header_hint(std::string_view header) {
  // A header "@@ -12,7 +12,8 @@ int main()" leaves "-12,7 +12,8 @@ int main()" here. The part
  // before the second "@@" holds a '+' and nothing but digits, signs, commas and spaces, so it is
  // dropped and the hint is "int main()".
  std::string_view rest = text::strip(header.substr(2));
  if (starts_with(rest, "-")) {
    size_t close = rest.find("@@");
    std::string_view range = rest.substr(0, close);
    // Both tests are needed: a hint that is real file text, such as "- 12", has no '+', and "-a +
    // b" has letters, so both stay hints.
    bool is_range = range.find('+') != std::string_view::npos &&
                    range.find_first_not_of("-+0123456789, ") == std::string_view::npos;
    if (is_range) rest = close == std::string_view::npos ? std::string_view{} : text::strip(rest.substr(close + 2));
  }
  return std::string(rest);
}

struct Hunk {
  std::string hint;                                 // empty: no position hint
  std::vector<std::pair<char, std::string>> lines;  // sign and text
};

std::string quote_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 2);
  out.append(1, '\'').append(line).append(1, '\'');
  return out;
}

// Returns the index of the first occurrence of `seq` in `lines` at or after
// `from`, or SIZE_MAX.
size_t find_sequence(const std::vector<std::string>& lines, const std::vector<const std::string*>& seq, size_t from) {
  // A sequence longer than the file cannot match. In the loop the bound is written as a sum, since
  // subtracting unsigned sizes could wrap around.
  if (seq.size() > lines.size()) return SIZE_MAX;
  for (size_t i = from; i + seq.size() <= lines.size(); ++i) {
    size_t k = 0;
    while (k < seq.size() && lines[i + k] == *seq[k]) ++k;
    if (k == seq.size()) return i;
  }
  return SIZE_MAX;
}

// Two full passes, so an equal line far down wins over a nearer line that merely contains the
// hint. The caller passes a hint that is not empty; an empty one would match the first blank line.
size_t find_hint(const std::vector<std::string>& lines, std::string_view hint, size_t from) {
  for (size_t i = from; i < lines.size(); ++i)
    if (text::strip(lines[i]) == hint) return i;
  for (size_t i = from; i < lines.size(); ++i)
    if (text::strip(lines[i]).find(hint) != std::string_view::npos) return i;
  return SIZE_MAX;
}

// Quotes at most three lines, so that a long hunk does not flood the error message.
std::string describe_lines(const std::vector<const std::string*>& seq) {
  std::string out;
  size_t shown = std::min<size_t>(seq.size(), 3);
  for (size_t k = 0; k < shown; ++k) out += (k ? ", " : "") + quote_line(*seq[k]);
  if (seq.size() > shown) out += ", ...";
  return out;
}

// A failure whose text is ready for the user. detail::_apply_patch_execute catches it with the
// other exceptions and puts the list of applied operations in front.
struct PatchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Turns the envelope's lines into operations. Failure is signalled through *error, which is
// written on failure alone, so callers pass an empty string and test that instead of the returned
// list.
std::vector<FileOp> parse_patch(const std::vector<std::string_view>& lines, std::string* error) {
  std::vector<FileOp> ops;
  // `skip` is the length of the header's fixed part, such as 13 for "*** Add File:"; it must
  // change together with the header text.
  auto start_op = [&](OpKind kind, std::string_view line, size_t skip) -> bool {
    std::string path(text::strip(line.substr(skip)));
    if (path.empty()) {
      *error = "Error: missing file path in " + quote_line(text::strip(line));
      return false;
    }
    ops.push_back(FileOp{kind, std::move(path), std::nullopt, {}});
    return true;
  };
  for (std::string_view line : lines) {
    if (starts_with(line, "*** Begin Patch")) continue;
    // The end marker is skipped where it stands and does not stop the loop, so operations after it
    // are still read.
    if (text::strip(line) == "*** End Patch") continue;
    if (starts_with(line, "*** Add File:")) {
      if (!start_op(OpKind::add, line, 13)) return {};
      continue;
    }
    if (starts_with(line, "*** Update File:")) {
      if (!start_op(OpKind::update, line, 16)) return {};
      continue;
    }
    if (starts_with(line, "*** Delete File:")) {
      if (!start_op(OpKind::remove, line, 16)) return {};
      continue;
    }
    if (starts_with(line, "*** Move to:")) {
      if (ops.empty()) {
        *error = "Error: Move to without a preceding file operation";
        return {};
      }
      FileOp& op = ops.back();
      if (op.kind != OpKind::update) {
        *error = "Error: Move to is only allowed after Update File (found after " +
                 std::string(op.kind == OpKind::add ? "Add File: " : "Delete File: ") + op.path + ")";
        return {};
      }
      op.move_to = std::string(text::strip(line.substr(12)));
      continue;
    }
    if (ops.empty()) continue;  // prose before the first operation
    FileOp& op = ops.back();
    if (starts_with(line, "@@")) {
      if (op.kind == OpKind::update) {
        op.lines.emplace_back(line);  // kept raw: the applier reads hints and hunk breaks from it
        continue;
      }
      // Under an add or delete, a bare "@@" carries nothing and is dropped. With text after it, it
      // goes on to the checks below, where an add refuses it.
      if (text::strip(line.substr(2)).empty()) continue;
    }
    if (op.kind == OpKind::add && !starts_with(line, "+")) {
      *error = "Error: invalid line in Add File block for " + quote_line(op.path) + ": " + quote_line(line) +
               " (must start with '+')";
      return {};
    }
    // An add loses its '+' here since its lines are the content itself. The others keep the whole
    // line, as the sign of an update line is read later.
    if (op.kind == OpKind::add)
      op.lines.emplace_back(line.substr(1));
    else
      op.lines.emplace_back(line);
  }
  if (ops.empty()) *error = "Error: patch rejected: empty patch";
  return ops;
}

// `resolved` is the path that is read and `given` the one shown in messages. The mark's three
// bytes are added back to the reported offset: a bad byte at index 10 after the mark was removed
// is byte 13 of the file.
std::string read_utf8_file(const std::string& resolved, const std::string& given, bool* bom) {
  std::string bytes = fileio::read_file(resolved);
  *bom = bytes.compare(0, BOM.size(), BOM) == 0;
  if (*bom) bytes.erase(0, BOM.size());
  size_t bad = text::utf8_first_invalid(bytes);
  if (bad != bytes.size())
    throw PatchError("cannot decode " + given + " as UTF-8 (invalid byte at offset " +
                     std::to_string(bad + (*bom ? BOM.size() : 0)) + ")");
  return bytes;
}

// Builds the new content in memory and writes nothing, which lets both the real run and the
// preview use it. Line ends come out as "\n" whatever the file had.
std::string apply_update(const FileOp& op, const std::string& resolved, bool* bom) {
  std::string text = text::normalize_newlines(read_utf8_file(resolved, op.path, bom));
  std::vector<std::string> old_lines;
  size_t start = 0;
  for (;;) {
    // Splits at "\n" alone, not with split_lines, so a form feed or U+2028 inside a line stays
    // there and is written back unchanged.
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      old_lines.emplace_back(text.substr(start));
      break;
    }
    old_lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // The text after the last "\n" is empty when the file ends with one: "a\nb\n" gives "a", "b",
  // "". Dropping that piece keeps it from becoming an extra blank line, and leaves an empty file
  // with no lines.
  if (!old_lines.empty() && old_lines.back().empty()) old_lines.pop_back();
  // Frees the buffer before the patched copy is built; clear() could keep the memory allocated.
  std::string().swap(text);

  std::string reason;
  auto result = detail::_apply_patch_hunks(old_lines, op.lines, &reason);
  if (!result) throw PatchError(reason);
  std::string out = join(*result, "\n");
  // Non-empty content ends in a newline even if the old file did not. When no lines are left, the
  // file becomes empty.
  if (!out.empty()) out += '\n';
  // The mark was set aside so that the first line compares as the model
  // wrote it; it goes back in front of the new content.
  if (*bom) out.insert(0, BOM);
  return out;
}

void remove_file(const std::string& resolved, const std::string& given) {
  struct stat st{};
  // lstat does not follow links, so a link to a directory is not refused and unlink removes the
  // link itself. Directories are tested first because unlink may report them with a different
  // error code on some systems.
  if (::lstat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fileio::throw_errno(EISDIR, given);
  if (::unlink(resolved.c_str()) != 0) fileio::throw_errno(errno, given);
}

bool exists(const std::string& resolved) {
  struct stat st{};
  if (::stat(resolved.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot be there. Other
  // errors, such as a denied search permission, are raised instead of passing for a missing file.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  // Must not return, since no return statement follows it.
  fileio::throw_errno(errno, resolved);
}

}  // namespace

std::optional<std::vector<std::string>> detail::_apply_patch_hunks(const std::vector<std::string>& old_lines,
                                                           const std::vector<std::string>& hunk_lines,
                                                           std::string* error) {
  // Group the lines into hunks; "@@" headers separate them.
  std::vector<Hunk> hunks(1);
  // Counts the lines without the "@@" headers, over all hunks of the operation; the error below
  // reports this number.
  size_t k = 0;
  for (const std::string& line : hunk_lines) {
    if (starts_with(line, "@@")) {
      // An untouched hunk is reused, so a leading "@@" does not leave an empty one in front. Two
      // hints in a row make two hunks, the first without lines: "@@ class A" then "@@ def f" looks
      // for the second from where the first was found.
      if (!hunks.back().lines.empty() || !hunks.back().hint.empty()) hunks.emplace_back();
      hunks.back().hint = header_hint(line);
      continue;
    }
    ++k;
    // An entirely empty line is refused too; a blank context line has to be written as a single
    // space.
    if (line.empty() || (line[0] != '+' && line[0] != '-' && line[0] != ' ')) {
      *error = "Invalid line " + std::to_string(k) + " in hunk: " + quote_line(line) + " (must start with '+', '-' or ' ')";
      return std::nullopt;
    }
    hunks.back().lines.emplace_back(line[0], line.substr(1));
  }

  std::vector<std::string> out;
  out.reserve(old_lines.size() + hunk_lines.size());
  // Index of the first old line not yet dealt with: `out` holds the finished result for all lines
  // before it. It never moves back, so hunks must follow the file's order. As a count of lines
  // passed, it also serves as the line number in the messages.
  size_t cursor = 0;
  for (size_t h = 0; h < hunks.size(); ++h) {
    const Hunk& hunk = hunks[h];
    if (!hunk.hint.empty()) {
      size_t at = find_hint(old_lines, hunk.hint, cursor);
      if (at == SIZE_MAX) {
        *error = "could not find the line " + quote_line("@@ " + hunk.hint) + " after line " + std::to_string(cursor) +
                 " of the file. Copy a line of the file exactly after '@@ ', or use a plain '@@'.";
        return std::nullopt;
      }
      out.insert(out.end(), old_lines.begin() + static_cast<long>(cursor), old_lines.begin() + static_cast<long>(at));
      // Stops on the hint line, not after it, so that line may also be the hunk's first context
      // line.
      cursor = at;
    }
    // The pointers refer into `hunks`, which no longer changes at this point.
    std::vector<const std::string*> expected;  // context and removed lines, in order
    for (const auto& [sign, text] : hunk.lines)
      if (sign != '+') expected.push_back(&text);
    size_t at = cursor;
    // A hunk of '+' lines alone has nothing to look for and goes in at the cursor: before the hint
    // line if there is a hint, otherwise right after the previous hunk or at the top of the file.
    if (!expected.empty()) {
      at = find_sequence(old_lines, expected, cursor);
      if (at == SIZE_MAX) {
        *error = "hunk " + std::to_string(h + 1) + " does not match the file: its context and removed lines (" +
                 describe_lines(expected) + ") do not appear in this order after line " + std::to_string(cursor) +
                 ". Re-read the file and copy those lines exactly, with their white space.";
        return std::nullopt;
      }
    }
    out.insert(out.end(), old_lines.begin() + static_cast<long>(cursor), old_lines.begin() + static_cast<long>(at));
    cursor = at;
    // With old lines a, b, c and the hunk " a", "-b", "+x", the match is at 0: a is copied, b is
    // passed over, x is added, and the final insert brings c, giving a, x, c. The match above
    // guarantees that old_lines[cursor] exists.
    for (const auto& [sign, text] : hunk.lines) {
      if (sign == '+') {
        out.push_back(text);
      } else {
        if (sign == ' ') out.push_back(old_lines[cursor]);
        ++cursor;
      }
    }
  }
  out.insert(out.end(), old_lines.begin() + static_cast<long>(cursor), old_lines.end());
  return out;
}

// Parses the whole patch before touching a file, so a malformed patch changes nothing. After that
// there is no rollback, and each operation sees what earlier ones left on disk. The abort flag is
// not looked at.
ToolResult detail::_apply_patch_execute(const Json& args, const AbortFlag*) {
  std::string raw = fileio::string_argument(args, "patchText");
  if (raw.empty()) return ToolResult::error("Error: patchText is required");
  // strip returns a view into the temporary string, so it must be copied within this statement.
  std::string patch(text::strip(text::normalize_newlines(raw)));
  if (!starts_with(patch, "*** Begin Patch")) return ToolResult::error("Error: patch must start with '*** Begin Patch'");

  std::string error;
  std::vector<FileOp> ops = parse_patch(text::split_lines(patch), &error);
  if (!error.empty()) return ToolResult::error(error);

  std::vector<std::string> entries;
  ToolStatus status;
  // Both counters need a value before the loop, which adds to them by dereferencing.
  status.added = 0;
  status.removed = 0;
  for (const FileOp& op : ops) {
    // Reads `entries` at the time of the call, so the message names what had been applied when the
    // failure came.
    auto prefix = [&] {
      return entries.empty() ? "Unable to apply patch at " + op.path
                             : "Patch partially applied before failing at " + op.path + ". Applied: " + join(entries, ", ");
    };
    try {
      std::string resolved = fileio::resolve_path(op.path);
      switch (op.kind) {
        case OpKind::add: {
          // An add without lines gives an empty file. There is no test for an existing file, so
          // the path's old content is replaced.
          std::string content = join(op.lines, "\n");
          if (!content.empty() && content.back() != '\n') content += '\n';
          fileio::make_parent_dirs(resolved);
          fileio::atomic_replace(resolved, content);
          entries.push_back("A " + op.path);
          *status.added += static_cast<long long>(op.lines.size());
          break;
        }
        case OpKind::remove: {
          // Deleting a missing file is no error, but it leaves no entry either.
          if (!exists(resolved)) break;
          remove_file(resolved, op.path);
          entries.push_back("D " + op.path);
          break;
        }
        case OpKind::update: {
          if (!exists(resolved)) return ToolResult::error(prefix());
          if (op.move_to && op.move_to->empty())
            throw PatchError("move operation for " + op.path + " is missing move_path");
          // Needed for the call alone: the returned image already has the mark in front.
          bool bom = false;
          std::string image = apply_update(op, resolved, &bom);
          // Counted after apply_update has succeeded, from the signs of the raw patch lines; "@@"
          // headers match neither test.
          for (const auto& line : op.lines) {
            if (starts_with(line, "+")) ++*status.added;
            if (starts_with(line, "-")) ++*status.removed;
          }
          if (!op.move_to) {
            fileio::atomic_replace(resolved, image);
            entries.push_back("M " + op.path);
            break;
          }
          std::string dest = fileio::resolve_path(*op.move_to);
          // When both paths resolve to the same file, the move is a rewrite in place: this test
          // and the removal below are both skipped.
          if (dest != resolved && exists(dest))
            throw PatchError("cannot move " + op.path + " to " + *op.move_to + ": the destination already exists");
          fileio::make_parent_dirs(dest);
          fileio::atomic_replace_like(dest, image, resolved);
          // The source goes last, so a failure before this point leaves the old file in place.
          if (dest != resolved) remove_file(resolved, op.path);
          entries.push_back("M " + op.path + " -> " + *op.move_to);
          break;
        }
      }
    } catch (const std::exception& e) {
      log_exception("apply_patch");
      return ToolResult::error(prefix() + "\nError: " + e.what());
    }
  }
  // Reached with no entries when the patch held nothing but deletions of missing files, since adds
  // and updates either leave an entry or return an error.
  if (entries.empty()) return ToolResult::error("Error: no operations applied from patch");
  // Counts operations, so a file updated twice counts as two and a move as one.
  status.files = static_cast<long long>(entries.size());
  return {"Applied patch sequentially:\n" + join(entries, "\n") + "\n\n```diff\n" + patch + "\n```",
          std::move(status)};
}

// Works out the changes without writing. Each operation is therefore computed from the disk as it
// is now, not from the results of earlier ones: an update of a file that the same patch adds gives
// no preview. In a change, an unset `before` stands for a new file and an unset `after` for a
// deleted one.
std::optional<std::vector<FileChange>> detail::_apply_patch_changes(const Json& args) {
  try {
    std::string raw = fileio::string_argument(args, "patchText");
    std::string patch(text::strip(text::normalize_newlines(raw)));
    if (raw.empty() || !starts_with(patch, "*** Begin Patch")) return std::nullopt;
    std::string error;
    std::vector<FileOp> ops = parse_patch(text::split_lines(patch), &error);
    if (!error.empty()) return std::nullopt;
    std::vector<FileChange> changes;
    for (const FileOp& op : ops) {
      std::string resolved = fileio::resolve_path(op.path);
      FileChange change;
      change.path = resolved;
      switch (op.kind) {
        case OpKind::add: {
          std::string content = join(op.lines, "\n");
          if (!content.empty() && content.back() != '\n') content += '\n';
          // Taken as raw bytes, mark and line ends included, with no UTF-8 check. The copy is
          // needed because the view belongs to a temporary.
          if (exists(resolved)) change.before = std::string(fileio::read_file_bytes(resolved).view());
          change.after = std::move(content);
          break;
        }
        case OpKind::remove:
          // Goes on with the next operation of the outer loop; a break would add a change with
          // neither side set.
          if (!exists(resolved)) continue;
          change.before = std::string(fileio::read_file_bytes(resolved).view());
          break;
        case OpKind::update: {
          if (!exists(resolved) || (op.move_to && op.move_to->empty())) return std::nullopt;
          change.before = std::string(fileio::read_file_bytes(resolved).view());
          bool bom = false;
          change.after = apply_update(op, resolved, &bom);
          if (op.move_to) {
            std::string dest = fileio::resolve_path(*op.move_to);
            if (dest != resolved) {
              // A move appears as two changes, the source deleted and the destination created,
              // hence the reset of `before` below.
              changes.push_back({resolved, change.before, std::nullopt});
              change.path = dest;
              change.before.reset();
            }
          }
          break;
        }
      }
      changes.push_back(std::move(change));
    }
    if (changes.empty()) return std::nullopt;
    return changes;
  } catch (...) {
    // A failed preview is logged and yields no value, so exceptions from reading or patching do
    // not reach the caller.
    log_exception("apply_patch_preview");
    return std::nullopt;
  }
}

}  // namespace zelkor::tools
