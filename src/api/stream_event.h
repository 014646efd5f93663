#pragma once
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace zelkor::api {

/// One event of a streamed answer.
///  kind "reasoning", "content": `text` is the fragment.
///  kind "tool_call": `data` is the fragment object exactly as received.
///  kind "finish": `text` is the finish reason ("stop" when none was given).
///  kind "retry": `attempt`, `max`, `delay` and `reason` ("connection",
///    "timeout", or empty for status failures); `data` holds the same object.
///  kind "overflow", "error": `text` is the message; nothing follows them.
struct StreamEvent {
  std::string kind;
  std::string text;
  std::shared_ptr<const nlohmann::ordered_json> data;
  int attempt = 0;
  int max = 0;
  double delay = 0;
  std::string reason;
};

}  // namespace zelkor::api
