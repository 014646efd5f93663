#pragma once
// The set_title tool: the model names the current session. Without a
// session id the tool only checks and shortens the title and the application
// applies it; with one, the stored session is renamed through the context's
// hook, which the owner of the program takes from the session store.
#include <string>

#include "tools/registry.h"

namespace zelkor::tools {

inline constexpr size_t TITLE_LIMIT = 80;

/// The title trimmed and cut to 80 characters (77 and "..."); empty when
/// only white space was given.
std::string clean_title(std::string_view title);

void register_set_title_tool(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// Without a session id: "Title updated to: {title}". With one, the stored
/// session is renamed through the context's rename_session.
ToolResult _set_title_execute(const Json& args, const ToolContext& context);

}  // namespace detail

}  // namespace zelkor::tools
