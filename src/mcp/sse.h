#pragma once
// Server-sent events as the streamable HTTP transport reads them: fed one
// line at a time (without its line end), it gives each event when its
// blank line arrives. Pure.
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::mcp {

struct SseEvent {
  std::string type;  // "message" unless the event named another
  std::string data;  // the data lines joined by line feeds
  std::string id;    // the event's id, or "" when it had none
};

class SseParser {
 public:
  /// Reads one line; an event when the line ended one with data in it.
  std::optional<SseEvent> feed(std::string_view line);
  /// The last event id the stream gave (kept across events, as the last
  /// one seen is what a resumed stream starts after).
  const std::string& last_event_id() const { return last_id_; }
  /// The reconnection delay the stream asked for, in milliseconds; -1: none.
  long retry_ms() const { return retry_ms_; }
  /// Bytes of the event being read (the data so far).
  size_t pending_bytes() const { return data_.size(); }
  /// Drops the event being read (it grew past what is taken).
  void drop_event() { data_.clear(), type_.clear(), has_data_ = false; }

 private:
  std::string type_, data_, last_id_;
  bool has_data_ = false;
  long retry_ms_ = -1;
};

}  // namespace zelkor::mcp
