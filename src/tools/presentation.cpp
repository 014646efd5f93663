#include "tools/presentation.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_text.h"
#include "text/lines.h"

namespace zelkor::tools {

namespace {

using PlainJson = nlohmann::json;

// The shown form of one tool: display name, icon (a character of the set, or
// a fixed character when `icon_field` is null) and whether its result is
// drawn as a block.
struct ToolInfo {
  std::string_view name;
  std::string_view display;
  std::string_view DisplayChars::*icon_field;
  std::string_view icon_text;
  bool block;
};

constexpr ToolInfo TOOL_TABLE[] = {
    {"bash", "Bash", nullptr, "$", true},
    {"read", "Read", &DisplayChars::arrow_right, "", false},
    {"write", "Write", &DisplayChars::arrow_left, "", true},
    {"edit", "Edit", &DisplayChars::arrow_left, "", true},
    {"apply_patch", "Apply Patch", &DisplayChars::arrow_left, "", true},
    {"glob", "Glob", &DisplayChars::search, "", false},
    {"grep", "Grep", &DisplayChars::search, "", false},
    {"webfetch", "Webfetch", &DisplayChars::arrow_double_h, "", false},
    {"websearch", "Websearch", &DisplayChars::diamond, "", false},
    {"todowrite", "TodoWrite", &DisplayChars::checkmark, "", true},
    {"question", "Question", nullptr, "?", true},
    {"task", "Task", &DisplayChars::cog_icon, "", true},
    {"memory", "Memory", &DisplayChars::middle_dot, "", false},
    {"set_title", "Set Title", &DisplayChars::middle_dot, "", false},
    {"codeview", "CodeView", &DisplayChars::diamond, "", true},
};

const ToolInfo* find_info(std::string_view name) {
  for (const auto& t : TOOL_TABLE)
    if (t.name == name) return &t;
  return nullptr;
}

// The arguments as an object; anything else (incomplete JSON while it
// streams, an array, a number) counts as none.
PlainJson parse_arguments(std::string_view text) {
  if (text.empty()) return PlainJson::object();
  PlainJson v = PlainJson::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return PlainJson::object();
  return v;
}

// A value as text, the way the model would read it back.
std::string value_text(const PlainJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) return json_text::float_repr(v.get<double>());
  return v.dump();
}

std::string arg_text(const PlainJson& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  return value_text(*it);
}

// Whether an argument counts as given: present and not null, false, 0 or "".
bool arg_set(const PlainJson& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return true;
}

bool arg_equals_number(const PlainJson& args, const char* key, double n) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() && it->get<double>() == n;
}

std::string first_chars(std::string_view s, size_t n) { return std::string(text::utf8_prefix(s, n)); }

std::string short_path(const PlainJson& args) {
  std::string path = arg_text(args, "filePath");
  if (path.empty()) path = arg_text(args, "path");
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  std::string tail = path.substr(slash + 1);
  return tail.empty() ? path : tail;
}

constexpr std::string_view MCP_PREFIX = "mcp__";
// The icon of every MCP tool's calls.
constexpr std::string_view MCP_ICON = "\u2295";
// The arguments of an MCP call, in one line, are cut to this many code points.
constexpr size_t MCP_LABEL_CHARS = 80;

std::string label_from(std::string_view name, const PlainJson& args, const DisplayChars& chars) {
  const std::string arrow(chars.arrow_right);
  if (name == "read") {
    std::string label = short_path(args);
    std::vector<std::string> hints;
    if (arg_set(args, "offset")) hints.push_back("offset=" + arg_text(args, "offset"));
    if (arg_set(args, "limit") && !arg_equals_number(args, "limit", 2000))
      hints.push_back("limit=" + arg_text(args, "limit"));
    if (!hints.empty()) {
      label += " [";
      for (size_t i = 0; i < hints.size(); ++i) label += (i ? ", " : "") + hints[i];
      label += "]";
    }
    return label;
  }
  if (name == "grep" || name == "glob") {
    std::string path = arg_text(args, "path");
    return "\"" + arg_text(args, "pattern") + "\" in " + (path.empty() ? "." : path);
  }
  if (name == "bash") return arg_text(args, "command");
  if (name == "write" || name == "edit") return short_path(args);
  if (name == "apply_patch" || name == "todowrite" || name == "question") return {};
  if (name == "webfetch") return arg_text(args, "url");
  if (name == "websearch") return "\"" + arg_text(args, "query") + "\"";
  if (name == "task") {
    std::string type = arg_text(args, "subagent_type");
    if (type.empty()) type = "general";
    std::string label = text::ascii_lower(type);
    if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    label += " Agent";
    std::string description = arg_text(args, "description");
    if (!description.empty()) label += " " + arrow + " " + first_chars(description, 60);
    return label;
  }
  if (name == "codeview") {
    std::string language = arg_text(args, "language");
    if (language.empty()) language = "python";
    std::string title = arg_text(args, "title");
    if (!title.empty()) language += " " + arrow + " " + first_chars(title, 60);
    return language;
  }
  if (is_mcp_tool(name)) {
    // The arguments in one line, cut: an MCP tool's arguments have no key
    // the display knows.
    if (args.empty()) return {};
    std::string line = args.dump(-1, ' ', false, PlainJson::error_handler_t::replace);
    return text::cut_line(line, MCP_LABEL_CHARS, chars.ellipsis);
  }
  std::string label = tool_display_name(name);
  for (const char* key : {"command", "query", "url", "pattern"}) {
    std::string v = arg_text(args, key);
    if (!v.empty()) {
      label += " " + first_chars(v, 60);
      break;
    }
  }
  return label;
}

// Longest shown line of a label, in code points, as for output lines.
constexpr size_t LABEL_LINE_CHARS = 2000;
// Lines shown in a label: a multi-line command shows its first lines, each
// cut like output lines, and how many there are.
constexpr size_t LABEL_MAX_LINES = 5;

std::string bounded_label(std::string_view label, std::string_view ellipsis) {
  if (label.size() <= LABEL_LINE_CHARS && label.find_first_of("\n\r\v\f") == std::string_view::npos &&
      label.find("\xe2\x80\xa8") == std::string_view::npos && label.find("\xe2\x80\xa9") == std::string_view::npos)
    return std::string(label);
  auto lines = text::split_lines(label);
  std::string out;
  size_t n = std::min(lines.size(), LABEL_MAX_LINES);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += text::cut_line(lines[i], LABEL_LINE_CHARS, ellipsis);
  }
  if (lines.size() > n) out += "\n... (" + std::to_string(lines.size()) + " lines total)";
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// The first line of a text that is not blank, without surrounding blanks.
std::string_view first_line(std::string_view text) {
  for (auto line : text::split_lines(text)) {
    std::string_view l = text::strip(line);
    if (!l.empty()) return l;
  }
  return {};
}

constexpr size_t OUTCOME_CHARS = 80;

std::string count_text(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}


// The display names of the MCP tools offered so far, by exposed name.
std::mutex g_mcp_mutex;
std::map<std::string, std::string, std::less<>>& mcp_names() {
  static std::map<std::string, std::string, std::less<>> names;
  return names;
}

// A server's text without control characters (C0, DEL, C1): a name from a
// server must not move the cursor or change colours when drawn.
std::string without_controls(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Without a registered name (a call of a tool no longer listed, a stored
// session): the server and the tool from the exposed name, split at its
// first "__".
std::string mcp_display_fallback(std::string_view name) {
  std::string_view rest = name.substr(MCP_PREFIX.size());
  size_t cut = rest.find("__");
  if (cut == std::string_view::npos || cut == 0 || cut + 2 >= rest.size()) return std::string(name);
  return std::string(rest.substr(0, cut)) + " \u00b7 " + std::string(rest.substr(cut + 2));
}

}  // namespace

bool is_mcp_tool(std::string_view name) { return name.starts_with(MCP_PREFIX) && name.size() > MCP_PREFIX.size(); }

void set_mcp_tool_display(const std::string& exposed_name, std::string_view server, std::string_view tool) {
  std::string shown = without_controls(server) + " \u00b7 " + without_controls(tool);
  std::lock_guard lock(g_mcp_mutex);
  mcp_names()[exposed_name] = std::move(shown);
}

std::string tool_display_name(std::string_view name) {
  if (const ToolInfo* info = find_info(name)) return std::string(info->display);
  if (is_mcp_tool(name)) {
    {
      std::lock_guard lock(g_mcp_mutex);
      auto it = mcp_names().find(name);
      if (it != mcp_names().end()) return it->second;
    }
    return mcp_display_fallback(name);
  }
  return std::string(name);
}

std::string tool_icon(std::string_view name, const DisplayChars& chars) {
  if (is_mcp_tool(name)) return std::string(MCP_ICON);
  const ToolInfo* info = find_info(name);
  if (!info) return std::string(chars.arrow_right);
  if (info->icon_field) return std::string(chars.*(info->icon_field));
  return std::string(info->icon_text);
}

bool is_block_tool(std::string_view name) {
  // An MCP call's result is shown like a command's output.
  if (is_mcp_tool(name)) return true;
  const ToolInfo* info = find_info(name);
  return info && info->block;
}

std::string tool_label(std::string_view name, std::string_view arguments, const DisplayChars& chars) {
  return label_from(name, parse_arguments(arguments), chars);
}

std::string tool_header_label(std::string_view name, std::string_view arguments, const DisplayChars& chars) {
  std::string label = bounded_label(tool_label(name, arguments, chars), chars.ellipsis);
  if (iequals(label, tool_display_name(name.empty() ? "?" : name))) label.clear();
  return label;
}

std::string tool_argument_text(std::string_view arguments, const char* key) {
  return arg_text(parse_arguments(arguments), key);
}

std::string tool_result_summary(std::string_view name, const ToolStatus& status, const DisplayChars& chars) {
  if (!status.ok()) return {};
  const std::string dot = " " + std::string(chars.middle_dot) + " ";
  if (name == "read") {
    // A file's lines: all of them when the page reached the end, otherwise
    // the file's total beside the page that was shown.
    if (!status.total_lines) return {};
    return dot + std::to_string(*status.total_lines) + (status.truncated ? " lines total" : " lines");
  }
  std::optional<long long> count = name == "grep" ? status.matches : name == "glob" ? status.files : std::nullopt;
  if (count && *count > 0) return " (" + count_text(*count, "match", "matches") + ")";
  return {};
}

std::string tool_outcome_text(std::string_view name, const ToolResult& result, const DisplayChars& chars) {
  const ToolStatus& status = result.status;
  const std::string dot = " " + std::string(chars.middle_dot) + " ";
  auto line_of_text = [&]() -> std::string {
    std::string_view line = first_line(result.text);
    if (line.empty()) return {};
    return dot + text::cut_line(line, OUTCOME_CHARS, chars.ellipsis);
  };
  switch (status.outcome) {
    case Outcome::timed_out:
      return dot + "timed out";
    case Outcome::cancelled:
      return dot + "interrupted";
    case Outcome::error:
      if (status.exit_code && *status.exit_code != 0) return dot + "exit code " + std::to_string(*status.exit_code);
      return line_of_text();
    case Outcome::denied:
      return line_of_text();
    case Outcome::ok:
      break;
  }
  if (name == "bash" && status.lines) {
    if (*status.lines == 0) return dot + "no output";
    return dot + count_text(*status.lines, "line", "lines") + (status.truncated ? ", truncated" : "");
  }
  std::string summary = tool_result_summary(name, status, chars);
  if (!summary.empty()) return summary;
  return line_of_text();
}

}  // namespace zelkor::tools
