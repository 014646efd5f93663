#pragma once
// The bash tool: runs one command string through /bin/sh with the user's own
// rights and answers with its combined standard output and standard error.
// Each shell leads a process group of its own, so a time-out, a stop by the
// user or the application's exit can end everything the command started.
// The user's "!" shell escapes go through the same executor.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/abort_flag.h"
#include "tools/result.h"

namespace zelkor::tools {

using Json = nlohmann::ordered_json;

inline constexpr double BASH_DEFAULT_TIMEOUT_MS = 120000;
inline constexpr double MAX_TIMEOUT_MS = 600000;
/// Most output bytes kept per call; later output is read and dropped.
inline constexpr size_t MAX_CAPTURE_BYTES = 1048576;

/// Ends every shell the tool started that is still running, and every process
/// group a finished command left behind (for example "server &"): a
/// termination signal first, then, after 0.3 s, a kill for those still there.
/// Called once when the application exits; safe from any thread.
void kill_all_processes();

/// Number of process groups currently tracked: running shells plus groups
/// left behind by finished commands that still have members.
size_t tracked_process_count();

/// Adds bash to the tool table.
class ToolTable;
void register_bash_tool(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// Arguments: `command` (required), `workdir` (default: the current
/// directory; relative to it when relative), `timeout` in milliseconds
/// (default 120000, at most 600000).
/// The status carries the exit code (an error when it is not 0), the lines
/// of output, whether the capture limit cut it, a time-out, or an
/// interruption (the output so far kept before the note).
ToolResult _bash_execute(const Json& args, const AbortFlag* abort);

}  // namespace detail

}  // namespace zelkor::tools
