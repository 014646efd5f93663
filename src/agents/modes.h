#pragma once
// The chat modes the user switches between: "build", "plan" and "chat". A
// mode decides which tools the model is offered and may run; the lists of
// "build" and "plan" are those of the agents of the same names.
#include <string_view>
#include <vector>

#include "tools/registry.h"

namespace zelkor::agents {

using tools::Mode;

/// "build", "plan" and "chat" ("chat": webfetch, websearch, codeview).
const std::vector<Mode>& MODES();
/// The mode of that name; an unknown name gives "build".
const Mode& get_mode(std::string_view name);
/// The rule the dispatcher checks for a mode named by the user or a caller:
/// the tools of get_mode(name), under the name as given, so that a refusal
/// names the mode the caller asked for.
Mode mode_rule(std::string_view name);

/// Definitions of the tools of `tools` the mode allows, in table order.
tools::Json get_tool_definitions_for_mode(const tools::ToolTable& tools, std::string_view mode);

}  // namespace zelkor::agents
