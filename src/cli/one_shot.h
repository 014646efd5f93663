#pragma once
#include <string>

namespace zelkor::cli {

/// The one-shot run: sends `prompt`, prints the streamed answer, runs the
/// requested tools, and repeats until the model answers without tools.
/// Returns the exit status (0 also after an error event, which is printed).
int cmd_run(const std::string& prompt);

}  // namespace zelkor::cli
