#pragma once
// The set_title tool: the model names the current session. Without a
// session id the tool only checks and shortens the title and the application
// applies it; with one, the stored session is renamed through the hook the
// session store installs.
#include <functional>
#include <string>

#include "tools/registry.h"

namespace zelkor::tools {

inline constexpr size_t TITLE_LIMIT = 80;

/// The title trimmed and cut to 80 characters (77 and "..."); empty when
/// only white space was given.
std::string clean_title(std::string_view title);

/// Renames the stored session `session_id` to "{creation time} - {title}"
/// and returns the tool's answer: "Title updated to: {name}", "Error:
/// session not found: {id}" or "Error saving session title: {reason}".
/// `title` is already cleaned. The session store installs it.
using SessionTitleHook = std::function<std::string(const std::string& session_id, const std::string& title)>;
void set_session_title_hook(SessionTitleHook hook);

std::string _set_title_execute(const Json& args);

void register_set_title_tool();

}  // namespace zelkor::tools
