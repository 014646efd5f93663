#pragma once
// What the page sends besides keystrokes: text frames holding JSON control
// messages. Pure parsing, no I/O.
#include <optional>
#include <string_view>

namespace zelkor::web {

/// The terminal size the page asks for.
struct Resize {
  int cols = 0;
  int rows = 0;
};

/// Limits of a terminal size (cells); sizes outside them are not applied.
inline constexpr int MAX_TERMINAL_CELLS = 4096;

/// The resize request in a text frame `{"type":"resize","cols":C,"rows":R}`
/// (other members ignored), or nothing: not JSON, not an object, another
/// type, or a size that is not a whole number in 1..MAX_TERMINAL_CELLS.
std::optional<Resize> parse_resize(std::string_view text);

/// The initial size from the websocket address's query ("cols" and "rows"),
/// or nothing when either is missing or unusable.
std::optional<Resize> resize_from_query(std::string_view query);

}  // namespace zelkor::web
