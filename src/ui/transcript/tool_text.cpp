#include "ui/transcript/tool_text.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_text.h"
#include "text/lines.h"
#include "ui/transcript/display_text.h"

namespace zelkor::ui {

namespace {

using Json = nlohmann::json;

// The shown form of one tool: display name, icon (a field of the character
// set, or a fixed character when `icon_field` is null) and whether its result
// is drawn as a block.
struct ToolInfo {
  std::string_view name;
  std::string_view display;
  std::string CharCapability::*icon_field;
  std::string_view icon_text;
  bool block;
};

constexpr ToolInfo TOOL_TABLE[] = {
    {"bash", "Bash", nullptr, "$", true},
    {"read", "Read", &CharCapability::arrow_right, "", false},
    {"write", "Write", &CharCapability::arrow_left, "", true},
    {"edit", "Edit", &CharCapability::arrow_left, "", true},
    {"apply_patch", "Apply Patch", &CharCapability::arrow_left, "", true},
    {"glob", "Glob", nullptr, "\u2731", false},
    {"grep", "Grep", nullptr, "\u2731", false},
    {"webfetch", "Webfetch", &CharCapability::arrow_double_h, "", false},
    {"websearch", "Websearch", &CharCapability::diamond, "", false},
    {"todowrite", "TodoWrite", &CharCapability::checkmark, "", true},
    {"question", "Question", nullptr, "?", true},
    {"task", "Task", &CharCapability::cog_icon, "", true},
    {"memory", "Memory", &CharCapability::middle_dot, "", false},
    {"set_title", "Set Title", &CharCapability::middle_dot, "", false},
    {"codeview", "CodeView", &CharCapability::diamond, "", true},
};

const ToolInfo* find_tool(std::string_view name) {
  for (const auto& t : TOOL_TABLE)
    if (t.name == name) return &t;
  return nullptr;
}

std::string icon_of(const ToolInfo* info, const CharCapability& chars) {
  if (!info) return chars.arrow_right;
  if (info->icon_field) return chars.*(info->icon_field);
  return std::string(info->icon_text);
}

bool is_inline_tool(std::string_view name) {
  return name == "glob" || name == "grep" || name == "read" || name == "webfetch" || name == "websearch";
}

// The arguments as an object; anything else (incomplete JSON while it
// streams, an array, a number) counts as none.
Json parse_arguments(std::string_view text) {
  if (text.empty()) return Json::object();
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Json::object();
  return v;
}

// A value as text, the way the model would read it back.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) return json_text::float_repr(v.get<double>());
  return v.dump();
}

std::string arg_text(const Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  return value_text(*it);
}

// Whether an argument counts as given: present and not null, false, 0 or "".
bool arg_set(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return true;
}

bool arg_equals_number(const Json& args, const char* key, double n) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() && it->get<double>() == n;
}

std::string first_chars(std::string_view s, size_t n) { return std::string(text::utf8_prefix(s, n)); }

std::string short_path(const Json& args) {
  std::string path = arg_text(args, "filePath");
  if (path.empty()) path = arg_text(args, "path");
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  std::string tail = path.substr(slash + 1);
  return tail.empty() ? path : tail;
}

std::string label_from(std::string_view name, const Json& args, const CharCapability& chars) {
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
    if (!description.empty()) label += " " + chars.arrow_right + " " + first_chars(description, 60);
    return label;
  }
  if (name == "codeview") {
    std::string language = arg_text(args, "language");
    if (language.empty()) language = "python";
    std::string title = arg_text(args, "title");
    if (!title.empty()) language += " " + chars.arrow_right + " " + first_chars(title, 60);
    return language;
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

// Lines shown in a label: a multi-line command shows its first lines, each
// cut like output lines, and how many there are.
constexpr size_t LABEL_MAX_LINES = 5;

std::string bounded_label(std::string_view label, std::string_view ellipsis) {
  if (label.size() <= detail::MAX_LINE_CHARS && label.find_first_of("\n\r\v\f") == std::string_view::npos &&
      label.find("\xe2\x80\xa8") == std::string_view::npos && label.find("\xe2\x80\xa9") == std::string_view::npos)
    return std::string(label);
  auto lines = text::split_lines(label);
  std::string out;
  size_t n = std::min(lines.size(), LABEL_MAX_LINES);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += detail::cut_line(lines[i], ellipsis);
  }
  if (lines.size() > n) out += "\n... (" + std::to_string(lines.size()) + " lines total)";
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// ---- Result parsing ---------------------------------------------------------

// The number in "{prefix}{digits}{suffix}" when `s` holds it at `pos`.
bool number_at(std::string_view s, size_t pos, std::string* digits, size_t* end) {
  size_t i = pos;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == pos) return false;
  *digits = std::string(s.substr(pos, i - pos));
  *end = i;
  return true;
}

}  // namespace

std::string tool_display_name(std::string_view name) {
  if (const ToolInfo* info = find_tool(name)) return std::string(info->display);
  return std::string(name);
}

std::string tool_icon(std::string_view name, const CharCapability& chars) { return icon_of(find_tool(name), chars); }

bool is_block_tool(std::string_view name) {
  const ToolInfo* info = find_tool(name);
  return info && info->block && !is_inline_tool(name);
}

std::string tool_label(std::string_view name, std::string_view arguments, const CharCapability& chars) {
  return label_from(name, parse_arguments(arguments), chars);
}

std::string tool_header_label(std::string_view name, std::string_view arguments, const CharCapability& chars) {
  std::string label = bounded_label(tool_label(name, arguments, chars), chars.ellipsis);
  if (iequals(label, tool_display_name(name.empty() ? "?" : name))) label.clear();
  return label;
}

std::string tool_argument_text(std::string_view arguments, const char* key) {
  return arg_text(parse_arguments(arguments), key);
}

std::string tool_result_summary(std::string_view name, std::string_view result, const CharCapability& chars) {
  if (name == "read") {
    // The note the read tool writes after the content: only its last line
    // counts, so a file that quotes such a note cannot mislead the count.
    std::string_view body = text::rstrip(result);
    size_t nl = body.find_last_of('\n');
    std::string_view last = nl == std::string_view::npos ? body : body.substr(nl + 1);
    std::string digits;
    size_t end = 0;
    constexpr std::string_view END_NOTE = "(End of file - total ";
    if (last.substr(0, END_NOTE.size()) == END_NOTE && number_at(last, END_NOTE.size(), &digits, &end) &&
        last.substr(end, 7) == " lines)")
      return " " + chars.middle_dot + " " + digits + " lines";
    constexpr std::string_view RANGE_NOTE = "(Showing lines ";
    if (last.substr(0, RANGE_NOTE.size()) == RANGE_NOTE) {
      size_t of = last.find(" of ", RANGE_NOTE.size());
      if (of != std::string_view::npos && number_at(last, of + 4, &digits, &end) && last.substr(end, 1) == ".")
        return " " + chars.middle_dot + " " + digits + " lines total";
    }
    return {};
  }
  if (name == "grep" || name == "glob") {
    // The count is the first line's.
    std::string_view first = result.substr(0, result.find('\n'));
    constexpr std::string_view FOUND = "Found ";
    std::string digits;
    size_t end = 0;
    if (first.substr(0, FOUND.size()) == FOUND && number_at(first, FOUND.size(), &digits, &end) &&
        first.substr(end, 6) == " match")
      return " (" + digits + (digits == "1" ? " match)" : " matches)");
    return {};
  }
  return {};
}

}  // namespace zelkor::ui
