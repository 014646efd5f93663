#pragma once
// The glob and grep tools: finding files by name pattern and searching file
// contents line by line with a regular expression. Both only read, so the
// dispatcher runs them alongside the other read-only tools of a round.
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/abort_flag.h"
#include "tools/result.h"

namespace zelkor::tools {

using Json = nlohmann::ordered_json;

inline constexpr int SEARCH_DEFAULT_LIMIT = 100;

/// Most backtracking steps one regex match may take. A pattern that would
/// backtrack catastrophically on some line stops with an error text instead
/// of occupying a worker for minutes.
inline constexpr uint32_t GREP_MATCH_LIMIT = 5'000'000;
/// Most nested backtracking frames (used when the pattern cannot be compiled
/// to machine code and the interpreter runs instead).
inline constexpr uint32_t GREP_DEPTH_LIMIT = 250'000;

/// Longest a grep call may run. A pattern that stays just under the match
/// limit on every line, or a search of a vast tree, is stopped with an error
/// text before the dispatcher gives up on the call, so that the worker thread
/// does not keep running for nobody.
inline constexpr std::chrono::seconds GREP_TIME_BUDGET{100};

/// Bytes of one line that grep holds and matches. Files are read in blocks,
/// so memory stays bounded whatever their size; a longer line (a minified
/// bundle, a sparse or generated file without line breaks) is matched on its
/// first GREP_LINE_KEEP_BYTES only, and its number and those after it stay
/// right.
inline constexpr size_t GREP_LINE_KEEP_BYTES = size_t{4} << 20;
/// Bytes grep reads from a file at a time.
inline constexpr size_t GREP_BLOCK_BYTES = 256 * 1024;

/// The include globs of grep: "*.{ts,tsx}, *.js" gives "*.ts", "*.tsx" and
/// "*.js". Pieces are split at commas outside braces and trimmed; one brace
/// group per piece expands into its options. Empty pieces and options are
/// dropped. A leading "**/" is removed, since the globs are matched against
/// file names alone.
std::vector<std::string> expand_include_globs(std::string_view include);

/// Adds glob and grep to the tool table.
class ToolTable;
void register_search_tools(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// glob: arguments `pattern`, `path` (default "."), `limit` (default 100).
ToolResult _glob_execute(const Json& args, const AbortFlag* abort);

/// grep: arguments `pattern`, `path` (default "."), `include`, `ignoreCase`
/// (default false), `limit` (default 100).
ToolResult _grep_execute(const Json& args, const AbortFlag* abort);

/// The longest text that every match of a regex must contain (a conservative
/// reading of its top level), or empty. grep looks for it before running the
/// regex. Exposed for tests.
std::string _required_literal(std::string_view pattern);

}  // namespace detail

}  // namespace zelkor::tools
