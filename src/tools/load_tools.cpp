// The one place that loads every tool module, in the order of the tool table.
// A module adds its register function here, on its own line, in table order.
#include <mutex>

#include "tools/registry.h"

namespace zelkor::tools {

void register_bash_tool();
void register_file_tools();  // read, write, edit, apply_patch
void register_search_tools();
void register_web_tools();
void register_todowrite_tool();
void register_question_tool();
void register_task_tool();
void register_codeview_tool();
void register_set_title_tool();
void register_memory_tool();

void load_tools() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_bash_tool();
    register_file_tools();
    register_search_tools();
    register_web_tools();
    register_todowrite_tool();
    register_question_tool();
    register_task_tool();
    register_codeview_tool();
    register_set_title_tool();
    register_memory_tool();
  });
}

}  // namespace zelkor::tools
