#pragma once
// The head of an HTTP/1.1 request as the server reads it from a socket:
// found in the bytes received so far, parsed, checked. Pure, no I/O.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::web {

struct RequestHead {
  std::string method;  // "GET"
  std::string path;    // the target before "?", as sent: "/static/app.js"
  std::string query;   // the target after "?", without it; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed

  /// The first value of the header `name` (lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  /// Whether the comma-separated header `name` lists `token` (any case).
  bool header_lists(std::string_view name, std::string_view token) const;
};

enum class HeadStatus {
  INCOMPLETE,  // no blank line yet
  COMPLETE,
  BAD,  // not a request line and headers the server can answer
};

/// Looks for a whole request head at the front of `data`. COMPLETE fills
/// `out` and `consumed` (bytes up to and including the blank line). A head
/// uses CRLF line ends; a request line is METHOD SP TARGET SP HTTP/1.x with
/// an origin-form target ("/…"); header lines are NAME ":" VALUE.
HeadStatus parse_request_head(std::string_view data, RequestHead* out, size_t* consumed);

}  // namespace zelkor::web
