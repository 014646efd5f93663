#pragma once
// Asking before acting: which calls wait for the user's approval, what the
// user is shown about them, and the rules that approve calls without asking
// (remembered per project in approvals.json, or given on the command line).
//
// Everything here is a pure function of the call and the rules, except the
// store, which reads and writes its file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/registry.h"

namespace zelkor::tools {

/// "auto": every call runs at once; "ask": calls that change something wait.
enum class ApprovalMode { automatic, ask };

/// "auto" / "ask"; nothing for any other text.
std::optional<ApprovalMode> approval_mode_from_name(std::string_view name);
const char* approval_mode_name(ApprovalMode mode);

/// Whether a call of this tool waits for approval in ask mode. The built-in
/// tools that change files, run commands or reach the network ask; the
/// others never do. A tool outside the built-in table (an MCP tool) asks
/// unless its record says it is read-only. `record` may be null.
bool tool_needs_approval(std::string_view canonical_name, const ToolRecord* record);

/// A rule that approves calls without asking: the tool, and what it is
/// limited to (empty: every call of the tool). bash: the command's leading
/// words ("git status"); write/edit/apply_patch: a path (the file itself, or
/// a folder and everything under it); webfetch: a host; other tools: none.
struct ApprovalRule {
  std::string tool;
  std::string subject;
  bool operator==(const ApprovalRule&) const = default;
};

/// "TOOL" or "TOOL:PREFIX" as the command line gives it; nothing when the
/// tool part is empty.
std::optional<ApprovalRule> parse_allow_rule(std::string_view text);

/// How a rule reads in lists: "bash: git status …", "edit: src/a.cpp", "webfetch".
std::string rule_label(const ApprovalRule& rule);

/// The rule "allow always" remembers for this call: bash the first two words
/// of the command, file tools the path, webfetch the host, other tools the
/// tool alone. Nothing when the call has nothing to remember by (a bash call
/// that chains commands, a webfetch without a host).
std::optional<ApprovalRule> rule_for_call(std::string_view tool, const Json& args,
                                          const std::filesystem::path& cwd);

/// Whether a rule approves this call. Commands that chain further commands
/// (";", "&&", "||", "|", backquotes, "$(", a redirection to a path outside
/// `project_root`) are never approved by a rule with a prefix (only by one
/// for every bash call, which "allow always" never makes).
bool rule_matches(const ApprovalRule& rule, std::string_view tool, const Json& args, const std::filesystem::path& cwd,
                  const std::filesystem::path& project_root);

/// Whether a shell command runs more than one command, or writes to a path
/// outside `project_root` through a redirection.
bool chains_commands(std::string_view command, const std::filesystem::path& cwd,
                     const std::filesystem::path& project_root);

/// The host of an http(s) URL, lower case; empty when there is none.
std::string url_host(std::string_view url);

/// What the approval dialog shows for a call.
struct ApprovalView {
  /// "Allow {tool}?" (a subagent's call: "Allow {tool} ({subagent})?").
  std::string title;
  /// What will happen: the command with its folder and time limit, the URL,
  /// the change as a diff, or the server, tool and arguments.
  std::string body;
  /// Whether the body is a diff (drawn with added and removed colours).
  bool diff = false;
  /// False when the change cannot be worked out (an edit whose old text is
  /// not in the file): nothing is asked, and the tool answers with its error.
  bool ask = true;
  /// How "allow always" is described ("`git status` …", "this path"); empty
  /// when the call has no rule to remember.
  std::string always;
};

/// The view of a call; `subagent` names the subagent whose call it is
/// (empty for the conversation's own calls).
ApprovalView approval_view(std::string_view tool, const Json& args, const std::filesystem::path& cwd,
                           std::string_view subagent = {});

struct FileChange;
/// A change as a unified diff: "--- path" and "+++ path", then one hunk
/// ("@@ -a,b +c,d @@", three lines of context) from the first to the last
/// line that differ; a new file shows its first NEW_FILE_PREVIEW_LINES lines.
std::string change_diff(const FileChange& change);

/// The lines of a new file that the dialog shows at most.
inline constexpr size_t NEW_FILE_PREVIEW_LINES = 40;

/// The text a denied call answers with: "The user denied this {tool} call."
/// and, when a reason is given, " Reason: {reason}".
std::string denial_text(std::string_view tool, std::string_view reason = {});

/// The rules of one project, kept in approvals.json in the data directory:
/// {"projects": {"/abs/root": [{"tool": "bash", "subject": "git status"}]}}.
/// Members it does not know are kept when it writes.
class ApprovalStore {
 public:
  /// The store of `file` (by default approvals.json in the data directory)
  /// for the project at `project_root`.
  explicit ApprovalStore(std::filesystem::path project_root, std::filesystem::path file = {});

  /// The project's rules as last read (read again by each call).
  std::vector<ApprovalRule> rules() const;
  /// Adds a rule (nothing when it is there) and saves; throws std::system_error.
  void add(const ApprovalRule& rule);
  /// Removes a rule and saves; false when it was not there.
  bool remove(const ApprovalRule& rule);

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& project_root() const { return root_; }

 private:
  std::filesystem::path root_, file_;
};

}  // namespace zelkor::tools
