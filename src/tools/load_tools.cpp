// The one place that loads every tool module, in the order of the tool table.
// A module adds its register function here, on its own line, in table order.
#include <mutex>

#include "store/session.h"
#include "tools/registry.h"
#include "tools/set_title.h"

namespace zelkor::tools {

void register_bash_tool();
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
    register_search_tools();
    register_web_tools();
    register_todowrite_tool();
    register_question_tool();
    register_task_tool();
    register_codeview_tool();
    register_set_title_tool();
    // A set_title call with a session id renames that stored session.
    set_session_title_hook(store::set_session_title);
    register_memory_tool();
  });
}

}  // namespace zelkor::tools
