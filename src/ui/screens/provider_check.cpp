#include "ui/screens/provider_check.h"

#include <asio/this_coro.hpp>
#include <system_error>

#include "core/debuglog.h"
#include "core/http.h"
#include "ui/screens/provider_picker.h"

namespace zelkor::ui {
namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

std::string endpoint_error_text(std::string error, const std::string& url, const std::string& key) {
  replace_all(error, url, redact_url(url));
  // The user-info part may also come back on its own (a host name curl
  // could not resolve), and so may the key.
  std::string redacted = redact_url(url);
  if (redacted != url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t at = url.find('@', start);
    if (at != std::string::npos) {
      std::string userinfo = url.substr(start, at - start);
      replace_all(error, userinfo, "***");
    }
  }
  replace_all(error, key, "***");
  return "Endpoint not reachable or invalid: " + error;
}

asio::awaitable<EndpointCheck> check_endpoint(asio::any_io_executor loop, std::string url, std::string key) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.method = "GET";
  req.url = base + "/models";
  req.headers.emplace_back("Content-Type", "application/json");
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  req.connect_timeout = 5.0;
  req.timeout = 5.0;
  req.total_timeout = 5.0;
  // The check ends only when its transfer has: a transfer thread left
  // running would outlive the dialog, and at quit the program.
  const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<http::HttpStream> stream;
  EndpointCheck result;
  std::exception_ptr cancelled;
  try {
    stream = http::HttpStream::start(loop, std::move(req));
    http::Head head = co_await stream->head();
    if (head.status >= 500)
      result = EndpointCheck{false, "Invalid endpoint (server error " + std::to_string(head.status) + ")"};
    else
      result = EndpointCheck{true, {}};
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) cancelled = std::current_exception();
    // Logged without the message: it can carry the URL as typed.
    log("endpoint_validation: the endpoint could not be reached", debuglog::Level::WARNING);
    result = EndpointCheck{false, endpoint_error_text(e.what(), url, key)};
  } catch (const std::exception& e) {
    log("endpoint_validation: the endpoint could not be reached", debuglog::Level::WARNING);
    result = EndpointCheck{false, endpoint_error_text(e.what(), url, key)};
  }
  // The status is all the test needs: the rest of the answer is not read.
  if (stream) co_await stream->close();
  co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  if (cancelled) std::rethrow_exception(cancelled);
  co_return result;
}

}  // namespace zelkor::ui
