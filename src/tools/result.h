#pragma once
// What a tool call produced: the text the model reads and, beside it, the
// call's outcome as data. Displays (the transcript, the one-shot run's
// progress line, the scripting formats) and the features that act on a call
// (approvals, checkpoints) read the status; nobody parses the text again.
#include <string>
#include <utility>

#include "api/tool_status.h"
#include "core/abort_flag.h"

namespace zelkor::tools {

using api::Outcome;
using api::QuestionAnswer;
using api::ToolStatus;

/// A call's result: `text` is byte for byte what the model sees.
struct ToolResult {
  std::string text;
  ToolStatus status;

  ToolResult() = default;
  /// A text alone is a call that did its job (tools that have no outcome to
  /// report beyond their text, fakes in tests).
  ToolResult(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
  ToolResult(const char* t) : text(t) {}             // NOLINT: implicit on purpose
  ToolResult(std::string t, ToolStatus s) : text(std::move(t)), status(std::move(s)) {}

  /// A result of the given outcome with nothing else to report.
  static ToolResult with(Outcome outcome, std::string text) {
    ToolStatus s;
    s.outcome = outcome;
    return {std::move(text), std::move(s)};
  }
  static ToolResult error(std::string text) { return with(Outcome::error, std::move(text)); }
  /// "(interrupted by user)": the abort flag stopped the call.
  static ToolResult interrupted() { return with(Outcome::cancelled, INTERRUPTED_TEXT); }
};

/// What the before-call hook decides for a call that is about to run.
struct CallDecision {
  enum class Kind { allow, deny, stop };
  Kind kind = Kind::allow;
  /// For deny: the result text the model gets instead of the tool's.
  std::string text;
};

}  // namespace zelkor::tools
