/*
 * Turns the model's task list into a checklist text and stores the list in the session.
 * _todowrite_execute checks the items, hands the JSON array to the context's list, then draws one
 * line per item and a closing count. The parameter schema describes what the model should send,
 * while the executor still copes with missing members and other value types.
 * register_todowrite_tool ties description, schema and executor together in the tool table.
 */
#include "tools/todowrite.h"

#include <stdexcept>

#include "text/lines.h"
#include "text/quoted.h"

namespace zelkor::tools {
namespace {

// Reads a member leniently, so that one odd value does not cost the whole list. An absent or null
// member gives the fallback; a number or other non-string value goes through text::value_text
// instead of a throwing get<std::string>().
std::string member_text(const Json& item, const char* key, const char* fallback) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : text::value_text(*it);
}

const char* DESCRIPTION = R"desc(Create and maintain a structured task list for the current coding session. The list tracks progress, organizes multi-step work, and shows the user what you are doing and what is left.

## When to use
- Work that takes three or more distinct steps.
- Non-trivial work that needs planning or several operations.
- The user gives several tasks at once (a numbered or comma-separated list).
- The user explicitly asks for a todo list.
- New instructions arrive mid-task: capture them as items right away.
- Before starting an item, mark it in_progress (only one at a time); mark it completed as soon as it is done, and add any follow-up work you discover on the way.

## When NOT to use
- A single, straightforward task.
- Fewer than three trivial steps.
- Purely informational or conversational requests (questions, explanations).
- Whenever tracking adds nothing for the user.

## States
- pending: not started yet.
- in_progress: being worked on now. Exactly one item at a time.
- completed: finished, including any verification it required.
- cancelled: no longer needed.

## Rules
- Send the full, updated list on every call; it replaces the previous list.
- Update in real time: change an item's status the moment it changes, never batch several updates for later.
- Mark an item completed only after the work is actually done and verified (tests pass, the build succeeds, the change is in place). Never mark partial, failing or unverified work as completed.
- While work remains, keep exactly one item in_progress.
- If an item is blocked or only partly done, leave it in_progress and add a new item that names the blocker.
- Keep commands and names the user gave you verbatim in the items.
- Make items specific and actionable ("Add a null check to parse_config in config.cpp", not "Fix stuff").

## Examples
Use it:
1. "Add a dark mode toggle to the settings page and make sure the tests pass" - several steps (UI, state, styles, tests), so create a list.
2. "Rename getUser to fetchUser across the project" - many files and call sites: list the files as items after searching.
3. "Implement registration, the product catalog, the cart and checkout" - several features given at once.

Skip it:
1. "How do I print Hello World in Python?" - a single informational answer.
2. "Add a comment to the calculateTotal function" - one trivial edit.
3. "Run npm install and tell me what happened" - one command and a report.

When in doubt, use it.)desc";

// Json::parse throws on malformed text, so a slip in this literal shows up when the tool is
// registered, not when the model calls it.
Json parameters() {
  return Json::parse(R"json({
    "type": "object",
    "properties": {
      "todos": {
        "type": "array",
        "description": "The full, updated todo list",
        "items": {
          "type": "object",
          "properties": {
            "content": {"type": "string", "description": "Brief description of the task"},
            "status": {"type": "string", "enum": ["pending", "in_progress", "completed", "cancelled"], "description": "Current status"}
          },
          "required": ["content", "status"],
          "additionalProperties": false
        }
      }
    },
    "required": ["todos"],
    "additionalProperties": false
  })json");
}

}  // namespace

std::string detail::_todowrite_execute(const Json& args, const ToolContext& context) {
  Json todos = Json::array();
  if (auto it = args.find("todos"); it != args.end() && it->is_array()) todos = *it;
  if (todos.empty()) return "No tasks yet.";
  // All items are checked before anything is stored, so a bad third item cannot leave a
  // half-accepted list behind. The drawing loop below can then rely on having objects.
  for (const auto& item : todos)
    if (!item.is_object())
      throw std::invalid_argument("each todo item must be an object with \"content\" and \"status\", got " +
                                  text::quoted_value(item, 200));
  // The context may come without a list; the checklist is still drawn then. What is stored is the
  // array as sent, without the defaults filled in below.
  if (context.todos) context.todos->set(todos);
  const StatusMarks& marks = context.marks;
  std::string out;
  size_t remaining = 0;
  for (const auto& item : todos) {
    std::string status = member_text(item, "status", "pending");
    std::string content = member_text(item, "content", "");
    std::string box = status == "completed" ? marks.check : status == "in_progress" ? marks.bullet : " ";
    out += "[" + box + "] " + content + "\n";
    if (status != "completed") ++remaining;
  }
  out += "\n" + std::to_string(remaining) + (remaining == 1 ? " todo remaining" : " todos remaining");
  return out;
}

void register_todowrite_tool(ToolTable& table) {
  table.register_tool("todowrite", DESCRIPTION, parameters(), detail::_todowrite_execute, false);
}

}  // namespace zelkor::tools
