#pragma once
#include <string>

namespace zelkor::cli {

/// The one-shot run: sends `prompt` (a custom command's text when it is
/// "/{name} ARGS"), prints the streamed answer, runs the requested tools, and
/// repeats until the model answers without tools.
/// Returns the exit status: 0 for a completed answer, 1 when it ended with an
/// error or an overflow (printed on stdout). When stderr is a terminal it
/// shows the waiting, retries, one line per tool call and a note for an
/// answer cut at the output limit.
int cmd_run(const std::string& prompt);

}  // namespace zelkor::cli
