#pragma once
// Process groups that must not outlive this process, whatever ends it: a
// shell the model started, a server the program runs. A small watcher
// process, forked on first use, holds the read end of a pipe only this
// process writes to; when this process is gone (SIGKILL included) the pipe
// closes and the watcher ends every group still named to it.
#include <sys/types.h>

namespace zelkor::group_guard {

/// Ends process group `pgid` with SIGKILL should this process die before
/// release(pgid). Cheap (one write to a pipe); safe from any thread. When
/// the watcher cannot be started the call does nothing (the program's own
/// clean-up at exit still runs).
void watch(pid_t pgid);
/// The group has ended (or is ended by the caller): forget it, so that a
/// later group with the same id is not touched.
void release(pid_t pgid);

}  // namespace zelkor::group_guard
