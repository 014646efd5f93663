/*
 * Maps each event kind to its fixed name; the returned views refer to string literals and stay
 * valid for the whole run.
 */
#include "api/stream_event.h"

namespace zelkor::api {

std::string_view kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::reasoning: return "reasoning";
    case EventKind::content: return "content";
    case EventKind::tool_call: return "tool_call";
    case EventKind::finish: return "finish";
    case EventKind::retry: return "retry";
    case EventKind::overflow: return "overflow";
    case EventKind::error: return "error";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

}  // namespace zelkor::api
