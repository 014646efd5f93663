/*
 * Lets the model hand work to a subagent by answering with a JSON marker instead of running
 * anything. The executor fills in defaults and writes the marker; the caller passes tool results
 * through the parser, which gives the request back or nothing for ordinary output. Writer and
 * parser share the member names, so both must change together.
 */
#include "tools/task.h"

#include "core/json_text.h"
#include "tools/arg_read.h"

namespace zelkor::tools {
namespace {

// An empty text counts as not given.
std::string text_or(const Json& args, const char* key, const char* fallback) {
  std::string v = string_arg(args, key).value_or("");
  return v.empty() ? fallback : v;
}

// The "desc" delimiter lets the text hold quotes and brackets freely; only )desc" ends it. The
// agent types listed here are repeated in the schema's enum, so a new type has to be added in both
// places.
const char* DESCRIPTION = R"desc(Launch a new agent to handle complex, multistep tasks autonomously. The agent works in a conversation of its own with its own tools and returns one final report, which becomes this tool's result.

A subagent_type must be given. Available agent types:
- explore: a fast, read-only agent for exploring codebases. It can use grep, glob and read (and the web tools). Use it to find files by pattern, search code for keywords, or answer questions about how the code works.
- general: a general-purpose agent for research and execution. It can read, search, edit and write files and run shell commands. Use it for multi-step work that can proceed on its own.

When to use:
- To research a question whose answer is spread over several files.
- To delegate a piece of work that can proceed independently of what you are doing.
- To explore an unfamiliar codebase before planning changes.

When NOT to use:
- To read one known file: use the read tool (or glob to find it first).
- To find one known class or function: use the grep tool.

How to call it well:
- The agent sees none of this conversation. Write a self-contained prompt: the goal, the relevant paths, names and constraints, what to leave alone, and exactly what the final report must contain.
- Say whether the agent should only research or also change files.
- Keep description to 3-5 words; it labels the task for the user.
- Independent tasks can be launched in the same turn.
- The report comes back to you, not to the user: summarise what matters for the user yourself.)desc";

Json parameters() {
  return Json::parse(R"json({
    "type": "object",
    "properties": {
      "description": {"type": "string", "description": "Short 3-5 word description of the task"},
      "prompt": {"type": "string", "description": "The detailed task for the agent to perform"},
      "subagent_type": {"type": "string", "enum": ["explore", "general"], "description": "Which agent type to use"}
    },
    "required": ["description", "prompt", "subagent_type"],
    "additionalProperties": false
  })json");
}

}  // namespace

std::string make_subagent_marker(const SubagentRequest& r) {
  Json marker = Json::object();
  // The parser accepts only a JSON true here; the text "true" or the number 1 would make the
  // marker pass for ordinary output.
  marker["__subagent__"] = true;
  marker["subagent_type"] = r.subagent_type;
  marker["description"] = r.description;
  marker["prompt"] = r.prompt;
  return json_text::dumps(marker);
}

std::optional<SubagentRequest> parse_subagent_marker(const std::string& result) {
  // The last argument turns off exceptions: text that isn't JSON comes back as a discarded value.
  // That matters because plain text is a normal input here, not an error.
  Json v = Json::parse(result, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto flag = v.find("__subagent__");
  // The type is tested before get<bool>, which throws on a value of another type.
  if (flag == v.end() || !flag->is_boolean() || !flag->get<bool>()) return std::nullopt;
  SubagentRequest r;
  // Each pair holds a pointer into r, so the copy made by the loop still fills the right member.
  // One missing or non-text member rejects the whole marker, and the partly filled r is dropped.
  // An empty text is accepted; extra members are ignored.
  for (auto [key, field] : {std::pair{"subagent_type", &r.subagent_type}, std::pair{"prompt", &r.prompt},
                            std::pair{"description", &r.description}}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return r;
}

ToolResult detail::_task_execute(const Json& args, const AbortFlag*) {
  std::string prompt = text_or(args, "prompt", "");
  // A missing prompt and an empty one both end here, while a prompt of spaces only passes.
  if (prompt.empty()) return ToolResult::error("Error: prompt is required");
  // The values are matched to SubagentRequest by position: type, description, prompt. All three
  // are strings, so a swapped order would still compile. With only the prompt "find X", the marker
  // carries "explore" and "sub-agent task".
  return make_subagent_marker(
      {text_or(args, "subagent_type", "explore"), text_or(args, "description", "sub-agent task"), prompt});
}

void register_task_tool(ToolTable& table) { table.register_abort_tool("task", DESCRIPTION, parameters(), detail::_task_execute, true); }

}  // namespace zelkor::tools
