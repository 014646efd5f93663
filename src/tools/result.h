#pragma once
// What a tool call produced: the text the model reads and, beside it, the
// call's outcome as data. Displays (the transcript, the one-shot run's
// progress line, the scripting formats) and the features that act on a call
// (approvals, checkpoints) read the status; nobody parses the text again.
//
// The fields below are the shared contract; the tools layer fills them.
#include <optional>
#include <string>

namespace zelkor::tools {

/// How a call ended.
enum class Outcome {
  ok,         // the tool did its job
  error,      // the tool (or the dispatcher) reported a failure
  timed_out,  // the call passed its time limit
  cancelled,  // stopped by the user or shutdown before or while it ran
  denied,     // not run: a mode rule or the user's decision refused it
};

/// What the displays need of a call's outcome. Counts are absent when the
/// tool has none to give.
struct ToolStatus {
  Outcome outcome = Outcome::ok;
  std::optional<int> exit_code;  // shell commands
  bool truncated = false;        // the text was cut by a size or line limit

  bool ok() const { return outcome == Outcome::ok; }
};

/// A call's result: `text` is byte for byte what the model sees.
struct ToolResult {
  std::string text;
  ToolStatus status;
};

/// What the before-call hook decides for a call that is about to run.
struct CallDecision {
  enum class Kind { allow, deny, stop };
  Kind kind = Kind::allow;
  /// For deny: the result text the model gets instead of the tool's.
  std::string text;
};

}  // namespace zelkor::tools
