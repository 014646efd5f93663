#pragma once
// The prompt history file: what the user submitted, one JSON string per line
// (ASCII only, oldest first), recalled with Up and Down in a new run.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::store {

inline constexpr size_t MAX_HISTORY = 50;  // entries loaded, and kept by a rewrite
inline constexpr size_t TRUNCATE_AT = 100;  // more lines than this after an append: rewrite

/// "prompt-history.jsonl" in the data directory, looked up anew on each call.
std::filesystem::path history_file();

/// The last 50 stored prompts, oldest first. Damaged lines are skipped;
/// failures are logged ("history_load") and give an empty list.
std::vector<std::string> load_history();

/// Stores a prompt (stripped; empty and consecutive duplicates are dropped)
/// with a single append write, and trims the file after its 101st line.
/// Failures are logged ("history_append"), never thrown.
void append_history(const std::string& text);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// The last stored prompt, read from the end of the file (at most 4096
/// bytes back); nothing when the file is missing, empty or its last line is
/// damaged or longer than that.
std::optional<std::string> _last_entry();

/// Lines in the file, a last line without a line feed included; 0 when the
/// file cannot be opened.
size_t _count_lines();

/// Replaces the file with `entries`, one per line (through a temporary file).
void _rewrite(const std::vector<std::string>& entries);

}  // namespace detail

}  // namespace zelkor::store
