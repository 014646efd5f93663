/*
 * Turns the arguments a model sent for a tool into an object that fits the tool's declared
 * parameters, or into an error text that tells the model how to call again. normalize_tool_args
 * runs the steps in a fixed order: parse text, find the tool, insist on an object, rename keys,
 * convert values, then check required parameters and enums. Later steps rely on earlier ones, and
 * the first failure ends the work. Text goes through strict parsing before any repair. The value
 * converter also works alone, for callers that read one parameter at a time.
 */
#include "tools/args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/debuglog.h"
#include "core/json_text.h"
#include "text/json_repair.h"
#include "text/lines.h"
#include "text/quoted.h"
#include "text/similarity.h"
#include "text/utf8_scan.h"

namespace zelkor::tools {
namespace {

using text::quoted_value;
using text::value_text;

std::string first_chars(std::string_view s, size_t n) { return std::string(text::utf8_prefix(s, n)); }

// The text form of a value cut at `n` characters.
std::string value_text_prefix(const Json& v, size_t n) {
  // A UTF-8 character takes at most four bytes, so the first limit leaves room for `n` characters,
  // and first_chars then makes the final cut. This keeps a huge value from being written out in
  // full for a short message.
  return first_chars(value_text(v, n * 4 + 8), n);
}

// Gives the type names that Python uses, for the "got ..." part of an error. The default branch
// serves objects.
std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
      return "list";
    case Json::value_t::string:
      return "str";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::null:
      return "NoneType";
    default:
      return "dict";
  }
}

// ---------------------------------------------------------------------------
// Numbers written as text, for coercion.

/// Reads a finite decimal number the way a lenient reader would: optional
/// sign, digits with single underscores between them, optional fraction and
/// exponent. Nothing for anything else (including inf and nan).
std::optional<double> read_decimal(std::string_view s) {
  // Collects the number without its underscores, because strtod would stop at one. The checks
  // below admit the syntax, and strtod just computes the value.
  std::string clean;
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  // Moves `i` past a run of digits and returns how many there were. An underscore counts only
  // between two digits: "1_000" is read as 1000, while "_1", "1__0" and "1_" stop early and fail
  // the end test below.
  auto digits = [&]() {
    size_t n = 0;
    while (i < s.size()) {
      if (digit(i)) {
        clean += s[i++];
        ++n;
      } else if (s[i] == '_' && n > 0 && digit(i + 1)) {
        ++i;
      } else {
        break;
      }
    }
    return n;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  size_t int_part = digits();
  size_t frac_part = 0;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    frac_part = digits();
  }
  // Digits on one side of the point are enough, so "5." and ".5" are numbers and "." is not.
  if (int_part == 0 && frac_part == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (digits() == 0) return std::nullopt;
  }
  // The whole text must have been used up, so "12px" and "0x10" give nothing instead of their
  // leading digits.
  if (i != s.size()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // An exponent that is too large, as in "1e999", makes strtod return infinity, which is refused
  // here.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

Json truncated(double v) {
  double t = std::trunc(v);
  // The bound lies just inside the int64_t range, so the cast is defined. A larger value stays a
  // float, which int_arg then clamps. -3.7 becomes -3.
  if (t >= -9.2e18 && t <= 9.2e18) return Json(static_cast<int64_t>(t));
  return Json(t);
}

std::optional<double> number_from_text(const std::string& raw) {
  std::string_view trimmed = text::strip(raw);
  std::string compact;
  compact.reserve(trimmed.size());
  // Commas and blanks are dropped wherever they stand, so "1,234.5" and "1 234.5" both read as
  // 1234.5. A comma is therefore never a decimal point: "1,5" reads as 15.
  for (char c : trimmed)
    if (c != ',' && c != ' ') compact += c;
  if (compact.empty()) return std::nullopt;
  return read_decimal(compact);
}

std::string string_form(const Json& v) {
  if (v.is_structured()) return json_text::dumps(v, /*ensure_ascii=*/false);
  return value_text(v);
}

ArgsResult parse_error(std::string_view tool_name, std::string_view trimmed) {
  std::string raw = text::quoted_form(first_chars(trimmed, 300));
  return {Json(), "Error: could not parse the arguments of tool '" + std::string(tool_name) +
                      "'. Raw arguments received: " + raw +
                      ". Arguments must be a single valid JSON object (e.g. {\"param\": \"value\"}). "
                      "Call the tool again with correctly formatted JSON."};
}

ArgsResult parse_text(std::string_view tool_name, std::string_view raw) {
  std::string_view trimmed = text::strip(raw);
  // Empty text counts as a call without arguments, so a tool that needs none can be called that
  // way. Missing required parameters are reported later, by normalize_tool_args.
  if (trimmed.empty()) return {Json::object(), std::nullopt};
  // Text that is valid JSON is taken as it is, and repair sees just what strict parsing refused or
  // read as null. The value need not be an object; normalize_tool_args checks that.
  if (auto v = text::parse_json(trimmed); v && !v->is_null()) return {std::move(*v), std::nullopt};
  if (auto r = text::repair_json(trimmed, trimmed)) return {std::move(*r), std::nullopt};
  // Text that is not valid UTF-8 is read again with the bad bytes replaced,
  // the way a decoder would have handed it over.
  if (!text::utf8_valid(trimmed)) {
    std::string clean = text::utf8_sanitize(trimmed);
    if (auto v = text::parse_json(clean); v && !v->is_null()) return {std::move(*v), std::nullopt};
    if (auto r = text::repair_json(clean, clean)) return {std::move(*r), std::nullopt};
    // Quotes the cleaned text, so the bad bytes are not carried into the error message.
    return parse_error(tool_name, text::strip(clean));
  }
  return parse_error(tool_name, trimmed);
}

}  // namespace

// ---------------------------------------------------------------------------

const std::vector<ParamAlias>& GLOBAL_PARAM_ALIASES() {
  // Spellings that hold for every tool, with the canonical name first. normalize_tool_args adds
  // them without replacing a name already present, so a parameter that a tool declares itself
  // keeps its meaning.
  static const std::vector<ParamAlias> table = {
      {"filePath", {"path", "file_path", "filepath", "fileName", "file_name", "file"}},
      {"oldString", {"old_string", "oldstring", "old"}},
      {"newString", {"new_string", "newstring", "new"}},
      {"replaceAll", {"replace_all", "replaceall"}},
      {"ignoreCase", {"ignore_case", "ignorecase", "case_insensitive"}},
      {"patchText", {"patch_text", "patchtext"}},
      {"numResults", {"num_results", "numresults"}},
      {"contextMaxCharacters",
       {"context_max_characters", "contextmaxcharacters", "context_max_chars", "max_context_characters"}},
      {"max_results", {"maxResults", "maxresults"}},
      {"subagent_type", {"subagentType", "subagenttype"}},
      {"session_id", {"sessionId", "sessionid"}},
      {"workdir", {"work_dir", "working_dir", "cwd"}},
  };
  return table;
}

const std::vector<ToolParamAlias>& TOOL_PARAM_ALIASES() {
  // Spellings for one tool at a time, which replace an earlier meaning of the same name. They are
  // needed where a word depends on the tool: "glob" means `include` for grep but `pattern` for
  // glob.
  static const std::vector<ToolParamAlias> table = {
      {"read", "filePath", {"path"}},
      {"write", "filePath", {"path"}},
      {"edit", "filePath", {"path"}},
      {"bash", "command", {"cmd", "shell", "shell_command", "script"}},
      {"grep", "pattern", {"regex", "text"}},
      {"grep", "include", {"glob", "file_filter"}},
      {"glob", "pattern", {"glob", "name_pattern"}},
      {"memory", "query", {"search", "search_query", "keyword"}},
      {"websearch", "query", {"search", "search_query"}},
      {"set_title", "title", {"name"}},
  };
  return table;
}

std::string detail::_to_snake(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      // Each capital except a leading one starts a new word: "filePath" becomes "file_path", and
      // "URL" becomes "u_r_l".
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return text::ascii_lower(out);
}

ArgsResult parse_tool_arguments(std::string_view tool_name, std::string_view raw) { return parse_text(tool_name, raw); }

ArgsResult parse_tool_arguments(std::string_view tool_name, const Json& raw) {
  if (raw.is_null()) return {Json::object(), std::nullopt};
  if (raw.is_structured()) {
    // Values nested deeper than MAX_ARGUMENT_DEPTH are answered as a parse error instead of being
    // passed on.
    if (text::json_too_deep(raw, MAX_ARGUMENT_DEPTH)) return parse_error(tool_name, value_text(raw, 1300));
    return {raw, std::nullopt};
  }
  if (raw.is_string()) return parse_text(tool_name, raw.get_ref<const std::string&>());
  // A bare number or boolean goes through its JSON text and normally comes back as the same
  // scalar, so it is not refused at this point.
  return parse_text(tool_name, json_text::dumps(raw));
}

std::string schema_label(const Json& schema) {
  std::string label = "any";
  if (schema.is_object()) {
    auto t = schema.find("type");
    // A type given as something other than text, such as a list of types, is shown in its text
    // form. A schema without a type reads "any".
    if (t != schema.end() && !t->is_null()) label = t->is_string() ? t->get<std::string>() : value_text(*t);
    auto e = schema.find("enum");
    if (e != schema.end() && e->is_array() && !e->empty()) {
      label += " (one of: ";
      bool first = true;
      for (const auto& v : *e) {
        if (!first) label += ", ";
        first = false;
        label += quoted_value(v);
      }
      label += ")";
    }
  }
  return label;
}

std::string format_schema(const Json& parameters) {
  if (!parameters.is_object()) return "(no parameters)";
  auto props = parameters.find("properties");
  if (props == parameters.end() || !props->is_object() || props->empty()) return "(no parameters)";
  std::vector<std::string> required;
  if (auto r = parameters.find("required"); r != parameters.end() && r->is_array())
    for (const auto& n : *r)
      if (n.is_string()) required.push_back(n.get<std::string>());
  std::string out;
  for (auto it = props->begin(); it != props->end(); ++it) {
    if (!out.empty()) out += ", ";
    bool req = std::find(required.begin(), required.end(), it.key()) != required.end();
    // Gives entries such as "filePath (string, required), limit (integer, optional)". A required
    // name that is not among the properties does not appear.
    out += it.key() + " (" + schema_label(it.value()) + (req ? ", required)" : ", optional)");
  }
  return out;
}

// Converts a value to the schema's type; an empty result means it cannot be done, which callers
// turn into their own error. Null passes through untouched, so it is left to the required check. A
// schema without a known type name also lets the value through unchanged.
std::optional<Json> detail::_coerce_value(const Json& schema, const Json& value) {
  if (value.is_null()) return value;
  std::string type;
  if (schema.is_object())
    if (auto t = schema.find("type"); t != schema.end() && t->is_string()) type = t->get<std::string>();
  if (type == "string") {
    if (value.is_string()) return value;
    return Json(string_form(value));
  }
  if (type == "integer" || type == "number") {
    bool integer = type == "integer";
    if (value.is_boolean()) return Json(value.get<bool>() ? 1 : 0);
    // This covers signed and unsigned whole numbers, and they stay whole even where the schema
    // says "number".
    if (value.is_number_integer()) return value;
    if (value.is_number_float()) {
      double d = value.get<double>();
      if (!integer) return value;
      // Infinity and NaN have no whole-number form, so they are refused before truncation.
      if (!std::isfinite(d)) return std::nullopt;
      return truncated(d);
    }
    if (value.is_string()) {
      auto d = number_from_text(value.get_ref<const std::string&>());
      if (!d) return std::nullopt;
      // The text "3.9" gives 3 for an integer and 3.9 for a number.
      return integer ? truncated(*d) : Json(*d);
    }
    return std::nullopt;
  }
  if (type == "boolean") {
    if (value.is_boolean()) return value;
    if (value.is_number()) return Json(value.get<double>() != 0.0);
    if (value.is_string()) {
      std::string v = text::ascii_lower(text::strip(value.get_ref<const std::string&>()));
      if (v == "true" || v == "1" || v == "yes" || v == "on" || v == "y") return Json(true);
      // Empty text means false. Other words, such as "maybe", fall through to the refusal below.
      if (v == "false" || v == "0" || v == "no" || v == "off" || v == "n" || v.empty()) return Json(false);
    }
    return std::nullopt;
  }
  if (type == "array") {
    if (value.is_array()) return value;
    if (value.is_string()) {
      std::string_view t = text::strip(value.get_ref<const std::string&>());
      // Only text that starts like a JSON list or object is parsed. A single object is wrapped, so
      // '{"a": 1}' becomes a list of one, while a plain word is refused and not made into a list.
      if (!t.empty() && (t[0] == '[' || t[0] == '{')) {
        auto parsed = text::parse_json(t);
        if (parsed && parsed->is_array()) return parsed;
        if (parsed && parsed->is_object()) return Json::array({std::move(*parsed)});
      }
    }
    return std::nullopt;
  }
  if (type == "object") {
    if (value.is_object()) return value;
    if (value.is_string()) {
      auto parsed = text::parse_json(value.get_ref<const std::string&>());
      if (parsed && parsed->is_object()) return parsed;
    }
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> close_tool_matches(const ToolTable& tools, std::string_view name, size_t n, double cutoff) {
  std::u32string given = text::to_u32(name);
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& t : tools.records()) {
    std::u32string reg = text::to_u32(t.name);
    // The bound is tested first to spare the full comparison: when even the upper bound is below
    // the cutoff, the ratio cannot reach it.
    if (text::similarity_upper_bound(reg, given) < cutoff) continue;
    double r = text::similarity_ratio(reg, given);
    if (r >= cutoff) scored.emplace_back(r, t.name);
  }
  // The best score comes first. Equal scores are ordered by name, in descending order, so the
  // result does not depend on the order of the table.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(scored[i].second);
  return out;
}

std::string unknown_tool_message(const ToolTable& tools, std::string_view name) {
  std::vector<std::string> names;
  for (const auto& t : tools.records()) names.push_back(t.name);
  // Sorts a copy of the names, so the message reads the same whatever order the table has.
  std::sort(names.begin(), names.end());
  std::string out = "Unknown tool: '" + std::string(name) + "'. Available tools: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  out += ".";
  auto matches = close_tool_matches(tools, name);
  if (!matches.empty()) {
    out += " Did you mean: ";
    for (size_t i = 0; i < matches.size(); ++i) {
      if (i) out += ", ";
      out += matches[i];
    }
    out += "?";
  }
  return out;
}

ArgsResult normalize_tool_args(const ToolTable& tools, std::string_view tool_name, const Json& args_in) {
  // Keeps the parsed value alive while `args` points at it. Arguments that arrive already
  // structured are read in place, without a copy.
  Json parsed_holder;
  const Json* args = &args_in;
  if (args_in.is_string() || args_in.is_null()) {
    ArgsResult parsed = parse_tool_arguments(tool_name, args_in);
    if (!parsed.ok()) return parsed;
    parsed_holder = std::move(parsed.value);
    args = &parsed_holder;
  }

  // The tool is looked up after parsing, so text that cannot be parsed is reported first, even
  // when the tool's name is unknown too.
  const ToolRecord* tool = tools.find_tool(tool_name);
  if (!tool) return {Json(), unknown_tool_message(tools, tool_name)};
  const std::string name(tool_name);
  const Json& params = tool->parameters;
  // These give `props` and `required` something valid to point at when the schema lacks a member
  // or has it in another shape, so the steps below need no null tests.
  static const Json empty_object = Json::object();
  static const Json empty_array = Json::array();
  const Json* props = &empty_object;
  const Json* required = &empty_array;
  if (params.is_object()) {
    if (auto p = params.find("properties"); p != params.end() && p->is_object()) props = &*p;
    if (auto r = params.find("required"); r != params.end() && r->is_array()) required = &*r;
  }

  // Also catches text that parsed well but held a list or a scalar. The error lists the valid
  // parameters, so the model can correct itself in one step.
  if (!args->is_object()) {
    return {Json(), "Error: arguments for tool '" + name + "' must be a JSON object with named parameters, got " +
                        kind_name(*args) + ": " + value_text_prefix(*args, 200) +
                        ". Valid parameters: " + format_schema(params) + "."};
  }

  std::unordered_map<std::string, std::string> names;
  for (auto it = props->begin(); it != props->end(); ++it) {
    const std::string& p = it.key();
    std::string snake = detail::_to_snake(p);
    std::string dashed = snake;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    // A declared parameter is entered in four spellings: "filePath" also answers to "filepath",
    // "file_path" and "file-path". If two parameters share a spelling, the later one takes it.
    names[p] = p;
    names[text::ascii_lower(p)] = p;
    names[snake] = p;
    names[dashed] = p;
  }
  // emplace leaves existing entries alone, so a tool that declares `path` keeps it, while for
  // other tools "path" leads to filePath. The canonical name need not be declared by the tool.
  for (const auto& row : GLOBAL_PARAM_ALIASES())
    for (const char* alias : row.aliases) names.emplace(alias, row.canonical);
  // Assignment instead of emplace lets the called tool's own rows override what the global table
  // has just entered, so this loop must come second.
  for (const auto& row : TOOL_PARAM_ALIASES())
    if (tool->name == row.tool)
      for (const char* alias : row.aliases) names[alias] = row.canonical;

  Json result = Json::object();
  for (auto it = args->begin(); it != args->end(); ++it) {
    const std::string& key = it.key();
    // Tries the key as written, then in lower case, then in snake case. For a parameter foo_bar
    // the key "fooBar" fails the first two, as "foobar" is not in the map, and is found by the
    // third.
    auto found = names.find(key);
    if (found == names.end()) found = names.find(text::ascii_lower(key));
    if (found == names.end()) found = names.find(detail::_to_snake(key));
    if (found == names.end()) {
      if (debuglog::enabled())
        log("tool_args:ignored_unknown:" + tool->name + ":" + key, debuglog::Level::DEBUG);
      // An unknown argument is dropped and does not fail the call; the sole trace is a debug log
      // entry when logging is on.
      continue;
    }
    if (result.contains(found->second)) continue;  // the first argument that maps here wins
    result[found->second] = it.value();
  }

  for (auto it = result.begin(); it != result.end(); ++it) {
    auto schema = props->find(it.key());
    if (schema == props->end()) continue;  // reached through the global table: passed on as it is
    auto coerced = detail::_coerce_value(*schema, it.value());
    if (!coerced) {
      return {Json(), "Error: invalid value for parameter '" + it.key() + "' of tool '" + name +
                          "': " + text::quoted_form(value_text_prefix(it.value(), 200)) + ". Expected " +
                          schema_label(*schema) + ". Valid parameters: " + format_schema(params) +
                          ". Call the tool again with a valid value."};
    }
    // Replaces the value in place. No key is added or removed during this loop, so its iterator
    // stays valid.
    it.value() = std::move(*coerced);
  }

  for (const auto& r : *required) {
    if (!r.is_string()) continue;
    const std::string& param = r.get_ref<const std::string&>();
    auto v = result.find(param);
    // Null and empty text count as missing, while 0, false and an empty list pass. This runs after
    // renaming, so a required parameter sent under an alias is found.
    if (v == result.end() || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
      return {Json(), "Error: invalid tool call '" + name + "' - missing required parameter '" + param +
                          "'. Valid parameters: " + format_schema(params) +
                          ". Call the tool again with the correct parameters."};
    }
  }

  // Runs after conversion, so the text "5" for an integer parameter is compared as the number 5.
  // Text must equal a listed value exactly, including its case.
  for (auto it = result.begin(); it != result.end(); ++it) {
    auto schema = props->find(it.key());
    if (schema == props->end() || !schema->is_object()) continue;
    auto e = schema->find("enum");
    if (e == schema->end() || !e->is_array() || e->empty()) continue;
    bool listed = false;
    for (const auto& allowed : *e)
      if (allowed == it.value()) listed = true;
    if (listed) continue;
    std::string values;
    for (const auto& allowed : *e) {
      if (!values.empty()) values += ", ";
      values += quoted_value(allowed);
    }
    return {Json(), "Error: invalid value " + quoted_value(it.value()) + " for parameter '" + it.key() +
                        "' of tool '" + name + "'. Must be one of: " + values +
                        ". Call the tool again with a valid value."};
  }

  return {std::move(result), std::nullopt};
}

}  // namespace zelkor::tools
