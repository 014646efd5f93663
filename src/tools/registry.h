#pragma once
// The tool table and dispatch. Tools register once at start-up (load_tools);
// the table is read-only afterwards.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/abort_flag.h"

namespace zelkor::tools {

using Json = nlohmann::ordered_json;

/// A blocking executor, run on a worker thread. `args` are the normalized
/// arguments (canonical names, declared types). `abort` is null when the tool
/// does not take the flag or the caller gave none. It returns the result text
/// the model reads; it may throw for failures the dispatcher reports as
/// "Error executing {name}: {message}".
using Executor = std::function<std::string(const Json& args, const AbortFlag* abort)>;

struct ToolRecord {
  std::string name;
  std::string description;
  Json parameters;  // {"type":"object","properties":{...},"required":[...],"additionalProperties":false}
  Executor execute;
  bool takes_abort = false;  // the executor polls the abort flag
};

/// The fixed order of the tool table; definition lists always follow it,
/// whichever tools have registered.
inline constexpr const char* TOOL_ORDER[] = {"bash",      "read",     "write",    "edit",     "apply_patch",
                                             "glob",      "grep",     "webfetch", "websearch", "todowrite",
                                             "question",  "task",     "codeview", "set_title", "memory"};

/// Adds a tool record, placed by TOOL_ORDER. Called once per tool from load_tools().
void _register(std::string name, std::string description, Json parameters, Executor execute, bool takes_abort);

/// Registers every tool module, in table order. Idempotent.
void load_tools();

}  // namespace zelkor::tools
