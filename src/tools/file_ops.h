#pragma once
// The file tools: read, write, edit and apply_patch. Each executor takes the
// normalized arguments and answers with the text the model reads; failures the
// model cannot fix by changing its arguments (permissions, a directory given
// to write, undecodable text in edit) are thrown and reported by the
// dispatcher.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/abort_flag.h"
#include "tools/result.h"

namespace zelkor::tools {

using Json = nlohmann::ordered_json;

// ---- read ------------------------------------------------------------------

inline constexpr size_t READ_MAX_LINE_LENGTH = 2000;  // characters kept of one line
/// What follows a line cut at READ_MAX_LINE_LENGTH characters (read and grep).
inline constexpr const char* LINE_TRUNCATION_SUFFIX = "... (line truncated to 2000 chars)";
inline constexpr size_t READ_MAX_BYTES = 51200;       // UTF-8 bytes of content in one page
inline constexpr size_t READ_SAMPLE_BYTES = 4096;     // bytes examined for binary detection
inline constexpr size_t READ_MAX_DIR_ENTRIES = 1000;  // entries shown for a large directory
inline constexpr long long READ_DEFAULT_LIMIT = 2000;

// ---- write -----------------------------------------------------------------

// ---- edit ------------------------------------------------------------------

// ---- apply_patch -----------------------------------------------------------

// ---- changes worked out before writing ----------------------------------------

/// What a call of write, edit or apply_patch would do to one file, computed
/// without writing anything (the approval dialog shows it).
struct FileChange {
  std::string path;                   ///< resolved
  std::optional<std::string> before;  ///< the bytes now; none: a new file
  std::optional<std::string> after;   ///< the bytes after; none: removed
};

// ---- registration ------------------------------------------------------------

/// Registers read, write, edit and apply_patch with their schemas.
class ToolTable;
void register_file_tools(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

ToolResult _read_execute(const Json& args, const AbortFlag* abort);

/// True when the file counts as binary: by the extension of `path` (as given)
/// or by zero bytes or too many control bytes in `sample`.
bool _is_binary_file(std::string_view path, std::string_view sample);

/// The description read gives instead of content for a binary file.
std::string _binary_file_info(std::string_view path, std::string_view resolved, std::string_view sample);

/// A label such as "ELF binary" from the first bytes and the lower-case
/// extension (with its dot), or "" when nothing fits.
std::string _detect_binary_kind(std::string_view head, std::string_view ext);

/// "64-bit little-endian x86_64" and the like from an ELF header; "" when
/// fewer than 5 bytes are given.
std::string _elf_arch_info(std::string_view head);

/// Up to three entries of the path's folder whose names contain the path's
/// final component or are contained in it, in listing order.
std::vector<std::string> _suggest_similar_files(std::string_view path);

ToolResult _write_execute(const Json& args, const AbortFlag* abort = nullptr);

ToolResult _edit_execute(const Json& args, const AbortFlag* abort = nullptr);

/// The change the call would make, worked out by the tools' own code without
/// writing; nothing when the tool would answer with an error instead.
std::optional<FileChange> _write_change(const Json& args);
std::optional<FileChange> _edit_change(const Json& args);
/// The files in order; a patch touching one file twice shows each step.
std::optional<std::vector<FileChange>> _apply_patch_changes(const Json& args);

/// Every match of every tolerant matcher, in cascade order (line-trimmed,
/// block anchor, whitespace-normalized, indentation-flexible, trimmed
/// boundary). Texts use "\n" line ends.
std::vector<std::string> _find_all_matches(std::string_view content, std::string_view old_string);

std::vector<std::string> _line_trimmed_replacer(std::string_view content, std::string_view old_string);

std::vector<std::string> _block_anchor_replacer(std::string_view content, std::string_view old_string);

std::vector<std::string> _whitespace_normalized_replacer(std::string_view content, std::string_view old_string);

std::vector<std::string> _indentation_flexible_replacer(std::string_view content, std::string_view old_string);

std::vector<std::string> _trimmed_boundary_replacer(std::string_view content, std::string_view old_string);

/// True when a tolerant match is much larger than what the model asked for.
bool _is_disproportionate_match(std::string_view matched, std::string_view old_string);

/// Pieces of the file most like oldString, for the answer to a miss.
std::vector<std::string> _find_similar_matches(std::string_view content, std::string_view old_string,
                                               size_t max_results = 3);

ToolResult _apply_patch_execute(const Json& args, const AbortFlag* abort = nullptr);

/// Applies one update's hunk lines to the old file's lines. Returns the new
/// lines, or sets `error` (without the "Error: " prefix) and returns nothing.
std::optional<std::vector<std::string>> _apply_patch_hunks(const std::vector<std::string>& old_lines,
                                                           const std::vector<std::string>& hunk_lines,
                                                           std::string* error);

}  // namespace detail

}  // namespace zelkor::tools
