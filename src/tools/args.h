#pragma once
// Parsing, repair and normalization of tool-call arguments.
//
// Models do not always write well-formed calls: arguments arrive with
// trailing commas, single quotes, bare keys, non-JSON literals, cut off or
// wrapped in prose; parameters come under other names or with values of the
// wrong type. What can be repaired is repaired; what cannot becomes an error
// text that names the problem and the tool's valid parameters, which the
// dispatcher hands back to the model as the call's result.
//
// Nothing here throws for bad input: every failure is an error text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/json_repair.h"
#include "tools/registry.h"

namespace zelkor::tools {

/// A parsed or normalized argument value, or the error text that replaces it.
struct ArgsResult {
  Json value;                        // meaningful only without an error
  std::optional<std::string> error;  // "Error: ..." text for the model
  bool ok() const { return !error.has_value(); }
};

/// Arguments nested deeper than this are unreadable (see text::parse_json).
inline constexpr int MAX_ARGUMENT_DEPTH = text::MAX_JSON_DEPTH;

/// Parses the raw argument text of a call. An empty or blank text gives an
/// empty object. Valid JSON other than null is returned as it is (even a
/// scalar: normalization rejects those); otherwise the text is repaired.
/// `tool_name` is the name as the model wrote it (it appears in the error).
ArgsResult parse_tool_arguments(std::string_view tool_name, std::string_view raw);
inline ArgsResult parse_tool_arguments(std::string_view tool_name, const char* raw) {
  return parse_tool_arguments(tool_name, std::string_view(raw));
}
inline ArgsResult parse_tool_arguments(std::string_view tool_name, const std::string& raw) {
  return parse_tool_arguments(tool_name, std::string_view(raw));
}
/// As above for a value: null gives an empty object, an object or a list is
/// returned unchanged, a string is taken as raw text, anything else as its
/// JSON text.
ArgsResult parse_tool_arguments(std::string_view tool_name, const Json& raw);

/// Maps argument names to the tool's canonical parameter names, converts
/// values to the declared types and checks required and enumerated
/// parameters. A string `args` is parsed first. `tool_name` is resolved
/// tolerantly; it appears as given in the error texts.
ArgsResult normalize_tool_args(const ToolTable& tools, std::string_view tool_name, const Json& args);

/// "Unknown tool: '{name}'. Available tools: ..." with close matches.
std::string unknown_tool_message(const ToolTable& tools, std::string_view name);

/// Up to `n` names of `tools` whose similarity with `name` is at least
/// `cutoff`, best first; equal ratios put the alphabetically later name first.
std::vector<std::string> close_tool_matches(const ToolTable& tools, std::string_view name, size_t n = 3,
                                            double cutoff = 0.6);

/// "filePath (string, required), limit (integer, optional)", or
/// "(no parameters)".
std::string format_schema(const Json& parameters);

/// "string", "any", or "any (one of: 'text', 'markdown', 'html')".
std::string schema_label(const Json& param_schema);

struct ParamAlias {
  const char* canonical;
  std::vector<const char*> aliases;
};
struct ToolParamAlias {
  const char* tool;
  const char* canonical;
  std::vector<const char*> aliases;
};

/// Aliases applied to every tool, and aliases of one tool that take
/// precedence over everything else.
const std::vector<ParamAlias>& GLOBAL_PARAM_ALIASES();
const std::vector<ToolParamAlias>& TOOL_PARAM_ALIASES();

// Entry points inside the layer, also called by its tests.
namespace detail {

/// Converts `value` to the type the parameter's schema declares; nothing when
/// it cannot be converted. Null passes unchanged.
std::optional<Json> _coerce_value(const Json& param_schema, const Json& value);

/// "filePath" -> "file_path", "contextMaxCharacters" -> "context_max_characters".
std::string _to_snake(std::string_view name);

}  // namespace detail

}  // namespace zelkor::tools
