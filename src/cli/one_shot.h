#pragma once
#include <string>

#include "cli/run_options.h"

namespace zelkor::cli {

/// The one-shot run: sends `prompt` (a custom command's text, in its mode,
/// when it is "/{name} ARGS"; after the continued session's messages, when
/// `options` names one), reports the streamed answer in the chosen
/// format, runs the requested tools, and repeats until the model answers
/// without tools. Returns the exit status: 0 for a completed answer, 1 when
/// it ended with an error, an overflow or the round limit, 2 when the
/// settings or the session cannot be used. In text format, when stderr is a
/// terminal, it shows the waiting, retries, one line per tool call and a
/// note for an answer cut at the output limit.
int cmd_run(const RunOptions& options, std::string prompt);

}  // namespace zelkor::cli
