// Tool-call arguments as a model writes them: the raw argument text of a
// call to one of the registered tools, parsed, repaired and normalized.
//
// Input: the first byte picks the tool (or, past the table, a garbled name
// taken from the next bytes); the rest is the raw argument text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "text/lines.h"
#include "tools/args.h"
#include "tools/registry.h"

using namespace zelkor::tools::detail;
using namespace zelkor::text::detail;

namespace zelkor::tools {
void register_bash_tool(ToolTable& table);
void register_file_tools(ToolTable& table);
void register_search_tools(ToolTable& table);
void register_todowrite_tool(ToolTable& table);
void register_task_tool(ToolTable& table);
void register_codeview_tool(ToolTable& table);
void register_set_title_tool(ToolTable& table);
void register_memory_tool(ToolTable& table);
}  // namespace zelkor::tools

using namespace zelkor::tools;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::string text_of(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

int depth_of(const Json& v) {
  int deepest = 0;
  if (v.is_structured())
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return 1 + deepest;
}

void check_result(const ArgsResult& r, const char* stage) {
  if (r.ok()) return;
  if (r.error->empty()) fail(stage, "empty error text");
  if (!zelkor::text::utf8_valid(*r.error)) fail(stage, "error text is not UTF-8: " + *r.error);
}

// The target's tool table, built once before the first input.
ToolTable& table() {
  static ToolTable tools;
  return tools;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every tool whose sources build without the event loop. webfetch,
  // websearch and question are missing here: their modules need coroutines.
  register_bash_tool(table());
  register_file_tools(table());
  register_search_tools(table());
  register_todowrite_tool(table());
  register_task_tool(table());
  register_codeview_tool(table());
  register_set_title_tool(table());
  register_memory_tool(table());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto& tools = table().records();
  size_t pick = in.ConsumeIntegral<uint8_t>();
  std::string name = pick < tools.size() * 8 ? tools[pick % tools.size()].name : in.ConsumeRandomLengthString(24);
  std::string raw = in.ConsumeRemainingBytesAsString();
  // Names and arguments reach the parser from a decoded stream: valid UTF-8.
  name = zelkor::text::utf8_sanitize(name);
  raw = zelkor::text::utf8_sanitize(raw);

  ArgsResult parsed = parse_tool_arguments(name, raw);
  check_result(parsed, "parse_tool_arguments");
  if (parsed.ok() && depth_of(parsed.value) > MAX_ARGUMENT_DEPTH + 1)
    fail("parse_tool_arguments", "value deeper than the limit");

  // The same text given as a JSON string value takes the same path.
  ArgsResult from_value = parse_tool_arguments(name, Json(raw));
  if (from_value.ok() != parsed.ok() || (parsed.ok() && from_value.value != parsed.value))
    fail("parse_tool_arguments", "string value and raw text disagree");

  ArgsResult normalized = normalize_tool_args(table(), name, Json(raw));
  check_result(normalized, "normalize_tool_args");
  if (normalized.ok()) {
    if (!normalized.value.is_object()) fail("normalize_tool_args", "result is not an object");
    // Normalized arguments are stable: normalizing them again changes nothing.
    ArgsResult again = normalize_tool_args(table(), name, normalized.value);
    if (!again.ok()) fail("normalize_tool_args", "second pass failed: " + *again.error);
    if (again.value != normalized.value)
      fail("normalize_tool_args", "second pass changed " + text_of(normalized.value) + " to " + text_of(again.value));
  }

  // The repair pieces on their own.
  if (auto repaired = zelkor::text::repair_json(raw); repaired && !repaired->is_structured())
    fail("repair_json", "gave a scalar");
  if (auto literal = _read_relaxed_literal(raw); literal && !literal->is_structured())
    fail("_read_relaxed_literal", "gave a scalar");
  (void)_complete_json(raw);
  (void)_to_snake(raw);
  return 0;
}
