#pragma once
// Fake tools with the real tools' schemas, for tests of argument handling
// and dispatch. Each executor answers with the arguments it received, so a
// test sees exactly what normalization handed over.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "tools/registry.h"

namespace zelkor::tools::fakes {

inline Json schema(const char* text) { return Json::parse(text); }

/// The tool names of a list of tool definitions, in order.
inline std::vector<std::string> names_of(const Json& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d["function"]["name"].get<std::string>());
  return out;
}

inline std::string echo(const std::string& name, const Json& args) {
  return name + " " + json_text::dumps(args);
}

/// Registers fakes of the file, shell, search, web and memory tools into
/// `table`.
inline void register_fake_tools(ToolTable& table) {
  auto reg = [&table](const char* name, const char* params, bool takes_abort = false) {
    std::string n = name;
    table.register_abort_tool(n, "fake " + n, schema(params), [n](const Json& a, const AbortFlag*) { return echo(n, a); },
              takes_abort);
  };
  reg("bash", R"({"type":"object","properties":{"command":{"type":"string"},"workdir":{"type":"string"},
      "timeout":{"type":"number"}},"required":["command"],"additionalProperties":false})", true);
  reg("read", R"({"type":"object","properties":{"filePath":{"type":"string"},"offset":{"type":"integer"},
      "limit":{"type":"integer"}},"required":["filePath"],"additionalProperties":false})", true);
  reg("write", R"({"type":"object","properties":{"filePath":{"type":"string"},"content":{"type":"string"}},
      "required":["filePath","content"],"additionalProperties":false})");
  reg("edit", R"({"type":"object","properties":{"filePath":{"type":"string"},"oldString":{"type":"string"},
      "newString":{"type":"string"},"replaceAll":{"type":"boolean"}},
      "required":["filePath","oldString","newString"],"additionalProperties":false})");
  reg("glob", R"({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"},
      "limit":{"type":"integer"}},"required":["pattern"],"additionalProperties":false})", true);
  reg("grep", R"({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"},
      "include":{"type":"string"},"ignoreCase":{"type":"boolean"},"limit":{"type":"integer"}},
      "required":["pattern"],"additionalProperties":false})", true);
  reg("webfetch", R"({"type":"object","properties":{"url":{"type":"string"},
      "format":{"enum":["text","markdown","html"]},"timeout":{"type":"number"}},
      "required":["url"],"additionalProperties":false})", true);
  reg("memory", R"({"type":"object","properties":{"query":{"type":"string"},"session_id":{"type":"string"},
      "start_line":{"type":"integer"},"end_line":{"type":"integer"},"max_results":{"type":"integer"}},
      "required":["query"],"additionalProperties":false})", true);
}

}  // namespace zelkor::tools::fakes
