#pragma once
// The todowrite tool: the model's task list for the current session. The
// model always sends the whole list; it replaces the current one.
#include <functional>
#include <string>

#include "tools/registry.h"

namespace zelkor::tools {

/// The check mark and bullet of the terminal's character set.
struct StatusMarks {
  std::string check;
  std::string bullet;
};

/// The marks in use: "✓" and "•" when the locale's character set is UTF-8,
/// "x" and "*" otherwise, unless a provider was installed.
StatusMarks status_marks();
/// Lets the terminal-adaptation layer supply the marks of the detected
/// character set; an empty function restores the locale guess.
void set_status_marks_provider(std::function<StatusMarks()> provider);

/// A copy of the current list (a JSON array of item objects).
Json get_todos();
/// Replaces the current list by a copy of `items` (a JSON array).
void set_todos(const Json& items);
/// Empties the current list (a new session starts).
void clear_todos();

/// Stores `todos` and answers with the checklist; throws std::invalid_argument
/// for an item that is not an object, leaving the list unchanged.
std::string _todowrite_execute(const Json& args);

void register_todowrite_tool();

}  // namespace zelkor::tools
