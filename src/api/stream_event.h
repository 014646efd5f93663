#pragma once
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace zelkor::api {

/// What one event of a streamed answer carries.
///  reasoning, content: `text` is the fragment.
///  tool_call: `data` is the fragment object exactly as received.
///  finish: `text` is the finish reason ("stop" when none was given).
///  retry: `attempt`, `max`, `delay` and `reason` ("connection", "timeout",
///    or empty for status failures); `data` holds the same object.
///  overflow, error: `text` is the message; nothing follows them.
enum class EventKind { reasoning, content, tool_call, finish, retry, overflow, error };

/// "reasoning", "content", "tool_call", "finish", "retry", "overflow", "error".
std::string_view kind_name(EventKind kind);

/// One event of a streamed answer.
struct StreamEvent {
  EventKind kind = EventKind::content;
  std::string text;
  std::shared_ptr<const nlohmann::ordered_json> data;
  int attempt = 0;
  int max = 0;
  double delay = 0;
  std::string reason;
};

}  // namespace zelkor::api
