#pragma once
// Pieces of the environment block that the system messages of the
// application and of subagents carry.
#include <string>

namespace zelkor::agents {

/// The operating system's name in lower case ("linux").
std::string platform_name();
/// The local date as "%a %b %d %Y" with English names, whatever the locale
/// says ("Mon Dec 14 2026").
std::string today_text();

}  // namespace zelkor::agents
