// What reaches the web server from the network before any check: request
// heads, websocket frame headers and the page's resize messages. Each parser
// must answer within its input, and what it reports must hold.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/frames.h"
#include "web/http_request.h"
#include "web/websocket.h"

using namespace zelkor::web;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  RequestHead head;
  size_t used = 0;
  if (parse_request_head(in, &head, &used) == HeadStatus::COMPLETE) {
    if (used < 4 || used > size || in.substr(used - 4, 4) != "\r\n\r\n") fail("a head ends at its blank line");
    if (head.path.empty() || head.path[0] != '/') fail("a target is a path");
    for (const auto& [name, value] : head.headers)
      for (char c : name)
        if (c >= 'A' && c <= 'Z') fail("header names are in lower case");
  }

  FrameHeader h;
  if (parse_frame_header(in, &h) == HeaderStatus::COMPLETE) {
    if (h.size > size || h.size < 2 || h.size > 14) fail("a frame header lies within its bytes");
    if (h.length >> 63) fail("a length past 2^63 is refused");
    std::string payload(in.substr(h.size, 64));
    unmask(payload.data(), payload.size(), h.mask);
  }

  if (auto r = parse_resize(in)) {
    if (r->cols < 1 || r->cols > MAX_TERMINAL_CELLS || r->rows < 1 || r->rows > MAX_TERMINAL_CELLS)
      fail("a resize is within the terminal's limits");
  }
  (void)resize_from_query(in);
  return 0;
}
