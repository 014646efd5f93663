#pragma once
// webfetch and websearch: one web page as text, and a question to the web
// search service. Both run on worker threads and poll the abort flag.
#include <string>
#include <vector>

#include "tools/registry.h"

namespace zelkor::tools {

/// The search service's JSON-RPC address: "/mcp" under ZELKOR_SEARCH_URL when
/// that is set and not empty, else under the build-time setting.
std::string search_endpoint();

/// What register_web_tools hands to the registry, in table order.
struct WebToolSpec {
  std::string name;
  std::string description;
  Json parameters;
  AbortExecutor execute;
};
std::vector<WebToolSpec> web_tool_specs();

/// Registers webfetch and websearch (both take the abort flag).
void register_web_tools(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// Normalized arguments `url`, `format` ("markdown" when absent), `timeout`
/// (seconds, 30 when absent, at most 120). Answers
/// "URL: {url}\nContent-Type: {type}\n\n{text}" or an error text.
ToolResult _webfetch_execute(const Json& args, const AbortFlag* abort);

/// Normalized arguments `query`, `numResults`, `livecrawl`, `type`,
/// `contextMaxCharacters`. Answers the service's text, the no-result text or
/// "Web search request failed: {reason}".
ToolResult _websearch_execute(const Json& args, const AbortFlag* abort);

}  // namespace detail

}  // namespace zelkor::tools
