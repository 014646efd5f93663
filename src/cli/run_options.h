#pragma once
// The options of `zelkor run`: one table that the parser, the usage line and
// the help text read, so that a new option is one entry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::cli {

enum class RunFormat { text, json, stream_json };

struct RunOptions {
  RunFormat format = RunFormat::text;
  /// --model: the model for this run, used even when the endpoint does not
  /// list it; nothing: the settings' model, as the endpoint's list allows.
  std::optional<std::string> model;
  std::string mode = "build";
  /// --max-rounds: at most this many model requests; nothing: no limit.
  std::optional<int> max_rounds;
  /// -s/--session: the saved session to continue; empty: none.
  std::string session_id;
  /// --save: the run is saved as a new session.
  bool save = false;
  /// --checkpoint: snapshots before the first tool round and after the run,
  /// for `zelkor undo`.
  bool checkpoint = false;
  /// --approval: "auto" or "ask"; nothing: the setting.
  std::optional<std::string> approval;
  /// --allow TOOL[:PREFIX], in the order given: calls these rules cover run
  /// without approval.
  std::vector<std::string> allow;
  /// -C: the working directory of the run; empty: the current one.
  std::string directory;
  /// The words of TEXT (may be empty: the prompt then comes from stdin).
  std::vector<std::string> words;
  bool has_text = false;
};

/// One option: its names, its value (nothing for a switch) and what it does.
struct RunOptionSpec {
  const char* name;        ///< "--format"
  const char* short_name;  ///< "-s", or nullptr
  const char* value;       ///< what the value is in the usage line ("text|json|stream-json"), or nullptr
  const char* help;        ///< one line for `zelkor help`
  /// Takes the value (empty for a switch) into the options; an error text
  /// (what follows "Error: ") when the value is not valid.
  std::optional<std::string> (*apply)(RunOptions& options, const std::string& value);
};

/// Every option of `zelkor run`, in the order help and usage list them.
const std::vector<RunOptionSpec>& run_option_table();

/// "Usage: zelkor run [--format text|json|stream-json] ... [TEXT]".
std::string run_usage_line();

/// The help text's lines for the options, each ending with a line end.
std::string run_options_help();

struct RunArgs {
  RunOptions options;
  /// The error text (without "Error: "); empty when the arguments are good.
  std::string error;
};

/// Reads the arguments after "run": options until the first word that is
/// not one (or "--"), then TEXT. "--name=value" is read as "--name value".
RunArgs parse_run_args(const std::vector<std::string>& args);

}  // namespace zelkor::cli
