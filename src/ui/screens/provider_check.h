#pragma once
// The connection test of a provider the user typed into the provider picker:
// one GET of "{url}/models", before anything is stored.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string>

namespace zelkor::ui {

struct EndpointCheck {
  bool ok = false;
  /// The error notification's text when not ok. It never holds the key, and
  /// the endpoint's user-info part is removed wherever the URL appears.
  std::string message;
};

/// GET of the URL (trailing "/" removed) and "/models", with "Content-Type:
/// application/json" and, for a non-empty key, "Authorization: Bearer {key}";
/// 5 seconds, no proxy. A status of 500 or more fails; any other passes (an
/// endpoint that answers 401 or 404 is reachable). Never throws for the
/// transfer; failures are logged under "endpoint_validation". Returns only
/// once the transfer's thread has ended, also when the awaiting task is
/// cancelled (the application quits): the cancellation is then rethrown.
asio::awaitable<EndpointCheck> check_endpoint(asio::any_io_executor loop, std::string url, std::string key);

/// What a failed transfer's message becomes in the notification: the key
/// masked and the URL shown without its user-info part.
std::string endpoint_error_text(std::string error, const std::string& url, const std::string& key);

}  // namespace zelkor::ui
