/*
 * Cleans a proposed session title and either reports it back or has a stored session renamed. The
 * title is checked first, so an empty one is refused before the session id is looked at. Without
 * an id the answer text is the only effect; with one, the context's hook does the work and its
 * answer is passed on.
 */
#include "tools/set_title.h"

#include "text/lines.h"
#include "tools/arg_read.h"

namespace zelkor::tools {
namespace {

Json parameters() {
  return Json::parse(R"json({
    "type": "object",
    "properties": {
      "title": {"type": "string", "description": "Short descriptive title for this session (3-8 words)"},
      "session_id": {"type": "string", "description": "Optional session id to update directly on disk (used by subagents)"}
    },
    "required": ["title"],
    "additionalProperties": false
  })json");
}

}  // namespace

std::string clean_title(std::string_view raw) {
  std::string_view title = text::strip(raw);
  if (text::code_points(title) <= TITLE_LIMIT) return std::string(title);
  // Length is counted in code points, not bytes, so accented text isn't cut early or split inside
  // a character. A title of 80 stays whole; one of 81 becomes 77 plus "...", again 80.
  return std::string(text::utf8_prefix(title, TITLE_LIMIT - 3)) + "...";
}

ToolResult detail::_set_title_execute(const Json& args, const ToolContext& context) {
  std::string title = clean_title(string_arg(args, "title").value_or(""));
  if (title.empty()) return ToolResult::error("Error: title cannot be empty");
  std::string session_id = string_arg(args, "session_id").value_or("");
  if (session_id.empty()) return "Title updated to: " + title;
  if (!context.rename_session)
    return ToolResult::error("Error saving session title: session storage is not available");
  // The hook answers with the tool's text; anything but its success form is
  // a failure to report.
  std::string answer = context.rename_session(session_id, title);
  // The prefix is the only sign of success, so the hook must use this exact wording. It is tested
  // before answer is moved into the result.
  bool renamed = answer.starts_with("Title updated to: ");
  return ToolResult::with(renamed ? Outcome::ok : Outcome::error, std::move(answer));
}

void register_set_title_tool(ToolTable& table) {
  table.register_tool("set_title",
            "Set or update the title of the current conversation session. Use this to give the session a short, "
            "descriptive name (3-8 words) based on the conversation topic. Call once when you understand the main "
            "topic, and update it if the conversation shifts significantly.",
            parameters(), detail::_set_title_execute, false);
}

}  // namespace zelkor::tools
