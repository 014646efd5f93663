#pragma once
// What `zelkor run` reports of its work, and the two scripting formats of
// that report: one JSON object at the end (--format json) and JSON Lines as
// the run goes (--format stream-json). The text format lives with the run.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/models.h"
#include "api/stream_event.h"
#include "tools/registry.h"
#include "tools/result.h"

namespace zelkor::cli {

struct RunStart {
  std::string model;
  std::optional<std::string> session_id;
  std::string cwd;
};

struct RunEnd {
  bool ok = true;
  std::optional<std::string> error;  ///< what ended the run when it failed
  std::string model;
  std::optional<std::string> session_id;
  int rounds = 0;  ///< model requests made
  api::TokenCounts usage;
  long long duration_ms = 0;
};

/// Told of the run's steps on the event loop, in order.
class RunReport {
 public:
  virtual ~RunReport() = default;
  virtual void start(const RunStart&) {}
  virtual void begin_round() {}
  virtual void reasoning(std::string_view) {}
  virtual void text(std::string_view) {}
  virtual void retry(const api::StreamEvent&) {}
  virtual void finish_reason(std::string_view) {}
  /// The endpoint failed, or the run ended for another reason (the round
  /// limit); nothing of the round follows.
  virtual void error(std::string_view) {}
  virtual void end_round() {}
  /// The round's calls, finalized, before any of them runs.
  virtual void tools_started(const std::vector<api::ToolCall>&) {}
  virtual void tool_done(const api::ToolCall&, const tools::ToolResult&) {}
  virtual void tools_finished() {}
  virtual void end(const RunEnd&) {}
};

/// Writes bytes to stdout, whole; a reader that went away ends the run.
using WriteFn = std::function<void(std::string_view)>;

/// The largest tool output a "tool_result" line carries.
inline constexpr size_t STREAM_OUTPUT_LIMIT = 64 * 1024;

/// --format json: `{"status": ..., "answer": ..., ...}` and a line end, once, at the end.
std::unique_ptr<RunReport> make_json_report(tools::ToolTablePtr tools, WriteFn write);
/// --format stream-json: one object per line, written as each step happens.
std::unique_ptr<RunReport> make_stream_json_report(tools::ToolTablePtr tools, WriteFn write);

/// What the scripting formats give as a call's name and its arguments: the
/// canonical name when the tool is known, and the arguments as the
/// dispatcher read them (an empty object when they cannot be read).
std::string call_name(const tools::ToolTable& tools, const api::ToolCall& call);
nlohmann::ordered_json call_arguments(const api::ToolCall& call);

/// The one-line summary of a call's result (`name` canonical), from its
/// status as every display gives it: "exit code 3", "12 lines", "(1 match)",
/// or the first line of the text.
std::string result_summary(const std::string& name, const tools::ToolResult& result);

}  // namespace zelkor::cli
