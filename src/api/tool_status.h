#pragma once
// A tool call's outcome as data, beside the text the model reads. It lives
// with the conversation records because session files keep it with each tool
// message (so a resumed session shows its calls as they ended); requests
// never carry it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::api {

/// How a call ended.
enum class Outcome {
  ok,         // the tool did its job
  error,      // the tool (or the dispatcher) reported a failure
  timed_out,  // the call passed its time limit
  cancelled,  // stopped by the user or shutdown before or while it ran
  denied,     // not run: a mode rule or the user's decision refused it
};

/// One question of the question tool and what the user chose (labels picked
/// or a typed answer; empty when left unanswered).
struct QuestionAnswer {
  std::string question;
  std::vector<std::string> answers;
  bool operator==(const QuestionAnswer&) const = default;
};

/// What the displays need of a call's outcome. Counts are absent when the
/// tool has none to give.
struct ToolStatus {
  Outcome outcome = Outcome::ok;
  std::optional<int> exit_code;  // shell commands
  bool truncated = false;        // the text was cut by a size, line or page limit

  /// read: lines shown; bash: lines of output.
  std::optional<long long> lines;
  /// read: lines of the whole file (only known when the page reached its end
  /// or the file was read through).
  std::optional<long long> total_lines;
  /// grep: matching lines found.
  std::optional<long long> matches;
  /// glob: files found; apply_patch: files changed; read of a folder: entries.
  std::optional<long long> files;
  /// write, edit, apply_patch: lines added and removed.
  std::optional<long long> added, removed;
  /// question: each question and its answers; `dismissed` when the user
  /// closed the dialog without answering.
  std::vector<QuestionAnswer> questions;
  bool dismissed = false;

  bool ok() const { return outcome == Outcome::ok; }
  bool operator==(const ToolStatus&) const = default;
};

/// The stable names of outcomes, as session files and scripting formats
/// write them ("ok", "error", "timed_out", "cancelled", "denied").
const char* outcome_name(Outcome outcome);
/// The outcome a name gives; nothing for a name that is none of them.
std::optional<Outcome> outcome_from_name(std::string_view name);

}  // namespace zelkor::api
