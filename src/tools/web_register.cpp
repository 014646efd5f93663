// Kept apart from web.cpp so that the executors link without the registry.
#include "tools/web.h"

namespace zelkor::tools {

void register_web_tools(ToolTable& table) {
  for (auto& spec : web_tool_specs())
    table.register_abort_tool(std::move(spec.name), std::move(spec.description), std::move(spec.parameters), std::move(spec.execute),
              true);
}

}  // namespace zelkor::tools
