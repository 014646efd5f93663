#pragma once
// "@" file references in a prompt: "@notes.txt" becomes "[File: notes.txt]",
// a folder "[Dir: ...]", a path that names nothing "[Not found: ...]". File
// contents are never inlined; the model reads files with its own tools.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelkor::ui {

/// Whether every character of `path` may stand in a reference, so that "@"
/// and `path` expand to exactly that path.
bool is_reference_text(std::string_view path);

/// Replaces every "@" reference of `text`. A reference is "@" followed by
/// the longest run of letters, digits and "_" (any script), ".", "~", "/",
/// "\" and "-". Relative paths are taken against `cwd` (empty: the working
/// directory). A run that names nothing stays as typed unless it looks like
/// a path (holds "/" or "\" or begins with "~").
std::string expand_refs(std::string_view text, const std::filesystem::path& cwd = {});

}  // namespace zelkor::ui
