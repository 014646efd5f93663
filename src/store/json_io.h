#pragma once
// Fast reading and writing of the store's JSON files. Session files can hold
// tens of megabytes, and the memory tool reads dozens of them per call, so
// they are parsed with simdjson (which also checks the UTF-8) and written by
// a serializer that copies plain runs of text in one piece.
//
// Internal to the store and the tools that read session files: it pulls in
// simdjson, so keep it out of widely included headers.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace zelkor::store::json_io {

using Json = nlohmann::ordered_json;

/// Whether simdjson, which the program opens on first use, could be opened;
/// `*why` says what failed otherwise.
bool parser_available(std::string* why);

/// simdjson's text for `code` ("The JSON document has an improper structure...").
std::string error_text(simdjson::error_code code);

/// Reads the whole file and parses it. The element lives until the parser's
/// next parse; the file's bytes are released before returning. Throws
/// std::runtime_error naming the cause (unreadable file, invalid JSON or
/// invalid UTF-8).
simdjson::dom::element parse_file(simdjson::dom::parser& parser, const std::filesystem::path& path);

/// The same document as nlohmann JSON; a key given twice keeps its last value
/// at the place of its first.
Json to_json(simdjson::dom::element element);

/// Appends `text` as a JSON string in the file form: non-ASCII characters
/// unescaped, control characters escaped, invalid UTF-8 replaced by U+FFFD.
void write_string(std::string& out, std::string_view text);

/// Appends `value` with two-blank indentation, nested `level` deep. The text
/// equals json_text::dump_file for the same value.
void write_value(std::string& out, const Json& value, int level = 0);

/// About the length of write_value's text (exact unless escapes are needed),
/// so the output can be sized once.
size_t estimate_size(const Json& value, int level = 0);

}  // namespace zelkor::store::json_io
