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

#include "tools/registry.h"

namespace zelkor::tools {

/// A parsed or normalized argument value, or the error text that replaces it.
struct ArgsResult {
  Json value;                        // meaningful only without an error
  std::optional<std::string> error;  // "Error: ..." text for the model
  bool ok() const { return !error.has_value(); }
};

/// Values nested deeper than this are treated as unreadable: nothing a tool
/// takes needs more, and it keeps every later walk over the value shallow.
inline constexpr int MAX_ARGUMENT_DEPTH = 500;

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

/// Tries the ten rewrites of a broken argument text and then the relaxed
/// literal reader; the first object or list found, or nothing.
std::optional<Json> _repair_json(std::string_view text);

/// Appends the closing brackets of every bracket left open (outside strings),
/// innermost first.
std::string _complete_json(std::string_view text);

/// "filePath" -> "file_path", "contextMaxCharacters" -> "context_max_characters".
std::string _to_snake(std::string_view name);

/// Reads one literal in a notation looser than JSON: single- or double-quoted
/// strings with backslash escapes (adjacent strings joined), numbers, True,
/// False, None, lists, tuples (as lists) and objects, trailing commas allowed.
/// Only a top-level list or object counts; an object needs text keys.
std::optional<Json> _read_relaxed_literal(std::string_view text);

/// The four text rewrites of the repair, exposed for tests.
std::string _strip_trailing_commas(std::string_view text);

std::string _normalize_literals(std::string_view text);

std::string _quote_bare_keys(std::string_view text);

std::string _swap_quotes(std::string_view text);

}  // namespace detail

}  // namespace zelkor::tools
