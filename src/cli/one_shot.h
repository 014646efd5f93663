#pragma once
#include <string>

namespace zelkor::cli {

/// The one-shot run: sends `prompt`, prints the streamed answer, runs the
/// requested tools, and repeats until the model answers without tools.
/// Returns the exit status: 0 for a completed answer, 1 when it ended with an
/// error or an overflow (printed on stdout). When stderr is a terminal it
/// shows the waiting, retries, one line per tool call and a note for an
/// answer cut at the output limit. With `checkpoint`, the project is
/// snapshotted before the first tool round and after the run, so that
/// `zelkor undo` can take the run's changes back.
int cmd_run(const std::string& prompt, bool checkpoint = false);

}  // namespace zelkor::cli
