// A streamed chat-completions answer as it comes off the wire: arbitrary
// bytes cut into chunks at arbitrary points, split into lines, read as
// server-sent events, and the tool-call fragments assembled into calls.
//
// Input: the body comes first, so a seed file is a readable stream; the
// chunk sizes are taken from the end of the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/sse_reader.h"
#include "core/line_reader.h"
#include "tools/args.h"
#include "tools/registry.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// What the lines of a whole body are, written out plainly: split at "\n",
// one "\r" dropped before each line end, a last line without its line end
// kept unless it is empty.
std::vector<std::string> reference_lines(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) {
      if (line.empty()) break;
      if (line.back() == '\r') line.pop_back();
      lines.push_back(line);
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Chunk sizes from the tail; whatever is left in front is the body.
  std::vector<size_t> cuts;
  size_t ncuts = in.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < ncuts; ++i) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 64));
  std::string body = in.ConsumeRemainingBytesAsString();

  zelkor::LineReader reader;
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t i = 0; pos < body.size(); ++i) {
    size_t n = i < cuts.size() ? cuts[i] : body.size() - pos;
    n = std::min(n, body.size() - pos);
    reader.append(std::string_view(body).substr(pos, n));
    pos += n;
    while (auto line = reader.next_line()) lines.emplace_back(*line);
  }
  if (auto last = reader.last_line()) lines.push_back(std::move(*last));
  if (reader.last_line()) fail("a second last line");
  if (lines != reference_lines(body)) fail("lines depend on where the chunks were cut");

  zelkor::api::SseReader sse;
  zelkor::tools::ToolCallMap calls;
  std::vector<zelkor::api::StreamEvent> events;
  static const std::set<std::string> kinds = {"reasoning", "content", "tool_call", "finish", "overflow", "error"};
  int finishes = 0;
  for (const std::string& line : lines) {
    events.clear();
    bool more = sse.feed_line(line, events);
    for (const auto& e : events) {
      if (!kinds.count(std::string(zelkor::api::kind_name(e.kind)))) fail("unknown event kind " + std::string(zelkor::api::kind_name(e.kind)));
      if (zelkor::api::kind_name(e.kind) == "finish") ++finishes;
      if ((zelkor::api::kind_name(e.kind) == "reasoning" || zelkor::api::kind_name(e.kind) == "content") && e.text.empty()) fail("empty text event");
      if (zelkor::api::kind_name(e.kind) == "tool_call") {
        if (!e.data) fail("tool_call event without data");
        if (e.data->is_object()) zelkor::tools::accumulate_tool_call(calls, *e.data);
      }
    }
    if (!more) break;
  }
  if (finishes > 1) fail("more than one finish event");
  if (sse.malformed_count() > zelkor::api::SseReader::MALFORMED_LIMIT) fail("read past the malformed limit");

  for (const auto& call : zelkor::tools::finalize_tool_calls(calls)) {
    if (call.id.empty()) fail("finalized call without an id");
    (void)call.to_json();
    (void)zelkor::tools::parse_tool_arguments(call.name, call.arguments);
  }
  return 0;
}
