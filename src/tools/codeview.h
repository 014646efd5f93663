#pragma once
// The codeview tool: the model shows a code snippet; the transcript renders
// it from the call's arguments and the tool only acknowledges.
#include <string>

#include "tools/registry.h"

namespace zelkor::tools {

void register_codeview_tool(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// "Code displayed: {lines} line(s) of {language}[ ({title})]."
std::string _codeview_execute(const Json& args);

}  // namespace detail

}  // namespace zelkor::tools
