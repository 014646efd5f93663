#include "tools/codeview.h"

#include <algorithm>

#include "tools/arg_read.h"

namespace zelkor::tools {
namespace {

Json parameters() {
  return Json::parse(R"json({
    "type": "object",
    "properties": {
      "code": {"type": "string", "description": "The actual code snippet to display"},
      "language": {"type": "string", "description": "Programming language for syntax highlighting (e.g., 'python', 'javascript', 'cpp'). Defaults to 'python'."},
      "title": {"type": "string", "description": "Optional title for the code block"}
    },
    "required": ["code"],
    "additionalProperties": false
  })json");
}

}  // namespace

std::string detail::_codeview_execute(const Json& args) {
  std::string code = string_arg(args, "code").value_or("");
  if (code.empty()) return "No code provided to display.";
  std::string language = string_arg(args, "language").value_or("");
  if (language.empty()) language = "python";
  size_t lines = static_cast<size_t>(std::count(code.begin(), code.end(), '\n')) + 1;
  std::string title = string_arg(args, "title").value_or("");
  std::string out = "Code displayed: " + std::to_string(lines) + " line(s) of " + language;
  if (!title.empty()) out += " (" + title + ")";
  return out + ".";
}

void register_codeview_tool(ToolTable& table) {
  table.register_abort_tool("codeview",
            "Display code snippets with syntax highlighting and formatting. Useful for reviewing code, showing "
            "examples, or presenting final implementations. Provide the code and optionally the language/title.",
            parameters(), [](const Json& args, const AbortFlag*) { return detail::_codeview_execute(args); }, false);
}

}  // namespace zelkor::tools
