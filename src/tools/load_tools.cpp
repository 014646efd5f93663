// The one place that builds the program's tool table from every tool module,
// in the order of the table. A module adds its register function here, on
// its own line, in table order.
#include "tools/registry.h"

namespace zelkor::tools {

void register_bash_tool(ToolTable& table);
void register_file_tools(ToolTable& table);  // read, write, edit, apply_patch
void register_search_tools(ToolTable& table);
void register_web_tools(ToolTable& table);
void register_todowrite_tool(ToolTable& table);
void register_question_tool(ToolTable& table);
void register_task_tool(ToolTable& table);
void register_codeview_tool(ToolTable& table);
void register_set_title_tool(ToolTable& table);
void register_memory_tool(ToolTable& table);

ToolTable build_tool_table() {
  ToolTable table;
  register_bash_tool(table);
  register_file_tools(table);
  register_search_tools(table);
  register_web_tools(table);
  register_todowrite_tool(table);
  register_question_tool(table);
  register_task_tool(table);
  register_codeview_tool(table);
  register_set_title_tool(table);
  register_memory_tool(table);
  return table;
}

}  // namespace zelkor::tools
