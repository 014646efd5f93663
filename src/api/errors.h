#pragma once
// How a failed answer of the model endpoint is described and judged.
#include <string>
#include <string_view>

namespace zelkor::api {

/// The user-facing message for a failed status, from status and raw body.
std::string error_message(long status, std::string_view body);

/// Worth another attempt: 5xx, 408, 409, 425, 429, or a message that speaks
/// of rate limits, overloads or the upstream.
bool is_retryable(long status, std::string_view message);

/// The endpoint refused the request because the conversation is too long.
bool is_overflow(long status, std::string_view body);

/// The message text an error object or document carries (see error_message).
std::string error_text_from_body(std::string_view body);

}  // namespace zelkor::api
