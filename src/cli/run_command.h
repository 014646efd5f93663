#pragma once
// `zelkor run /{name} ARGS`: a custom command as the run's prompt.
#include <optional>
#include <string>

namespace zelkor::cli {

struct RunPrompt {
  std::string text;           ///< what the model gets
  std::string mode;           ///< the command's mode; empty: the run's own
  std::string error;          ///< the command cannot run: why (the run then stops)
};

/// `prompt` itself when it does not name a custom command of the working
/// directory's project or of the user ("/{name}" as the first word); else the
/// command's text with the arguments put in, and its mode. "/init" is the
/// request to write AGENTS.md, as in the application.
RunPrompt resolve_run_prompt(const std::string& prompt);

}  // namespace zelkor::cli
