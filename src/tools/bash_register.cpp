// The table entry of bash. Kept apart from the executor so that code which
// only runs commands (tests, shell escapes) does not pull in the tool table.
#include <nlohmann/json.hpp>

#include "tools/bash.h"
#include "tools/registry.h"

namespace zelkor::tools {

void register_bash_tool(ToolTable& table) {
  table.register_abort_tool(
      "bash",
      "Execute one shell command string with the host user's filesystem, process, and network authority. The active "
      "directory is the default working directory. Relative workdir values resolve from that directory. Timeout "
      "values are milliseconds (default: 120000; maximum: 600000). Uses /bin/sh on POSIX and COMSPEC or cmd.exe on "
      "Windows. Output is capped at 1MB to prevent excessive memory usage.",
      Json{{"type", "object"},
           {"properties",
            {{"command", {{"type", "string"}, {"description", "Shell command string to execute."}}},
             {"workdir", {{"type", "string"}, {"description", "Working directory. Defaults to the current directory."}}},
             {"timeout",
              {{"type", "number"},
               {"description", "Timeout in milliseconds. Defaults to 120000 and may not exceed 600000."}}}}},
           {"required", {"command"}},
           {"additionalProperties", false}},
      detail::_bash_execute, true);
}

}  // namespace zelkor::tools
