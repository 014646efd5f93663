/*
 * Collects the fields of a server-sent event line by line until a blank line releases them as one
 * event; the last id and retry delay carry over to later events.
 */
#include "mcp/sse.h"

namespace zelkor::mcp {

std::optional<SseEvent> SseParser::feed(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    if (!has_data_) {
      type_.clear();
      return std::nullopt;
    }
    SseEvent e{type_.empty() ? "message" : type_, std::move(data_), last_id_};
    drop_event();
    return e;
  }
  if (line.front() == ':') return std::nullopt;  // a comment (keep-alive)
  auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // Tests the flag, not the text, so an empty first line counts: "data:" then "data: x" gives
    // "\nx".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    type_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    // At most nine digits, so up to 999999999: std::stol cannot overflow even a 32-bit long.
    if (!value.empty() && value.size() < 10 && value.find_first_not_of("0123456789") == std::string_view::npos)
      retry_ms_ = std::stol(std::string(value));
  }
  return std::nullopt;
}

}  // namespace zelkor::mcp
