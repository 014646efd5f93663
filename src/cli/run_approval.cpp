/*
 * Decides about tool calls when nobody can be asked. run_approval_rules gathers the rules once,
 * and non_interactive_approval wraps them in a callback that lets a call through if its tool needs
 * no approval or a rule matches, and otherwise denies it with a line on stderr.
 */
#include "cli/run_approval.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "agents/project_files.h"
#include "core/debuglog.h"
#include "tui/unicode.h"

namespace zelkor::cli {

namespace fs = std::filesystem;

namespace {

using agents::working_dir;

// What stderr names of a denied call: its command, path or URL.
std::string subject_of(const tools::Json& args) {
  // The first key holding a string wins; without one the result is empty.
  for (const char* key : {"command", "filePath", "url"})
    if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

std::vector<tools::ApprovalRule> run_approval_rules(const std::vector<std::string>& allow) {
  std::vector<tools::ApprovalRule> rules;
  // Texts that do not parse as a rule are skipped.
  for (const auto& text : allow)
    if (auto rule = tools::parse_allow_rule(text)) rules.push_back(std::move(*rule));
  try {
    tools::ApprovalStore store(agents::project_root_or(working_dir()));
    for (auto& rule : store.rules()) rules.push_back(std::move(rule));
  } catch (...) {
    // A failing store is only logged, so the rules from the command line still apply.
    log_exception("approvals_rules");
  }
  return rules;
}

tools::BeforeCallFn non_interactive_approval(std::vector<tools::ApprovalRule> rules, tools::ToolTablePtr table) {
  auto shared = std::make_shared<const std::vector<tools::ApprovalRule>>(std::move(rules));
  return [shared, table](const api::ToolCall&, const std::string& tool,
                         const tools::Json& args) -> asio::awaitable<tools::CallDecision> {
    // Without a table the record is null and only the tool's name is left to judge by.
    const tools::ToolRecord* record = table ? table->find_tool(tool) : nullptr;
    if (!tools::tool_needs_approval(tool, record)) co_return tools::CallDecision{};
    fs::path cwd = working_dir();
    fs::path root = agents::project_root_or(cwd);
    for (const auto& rule : *shared)
      if (tools::rule_matches(rule, tool, args, cwd, root)) co_return tools::CallDecision{};
    // This text comes from the call's arguments, so it is sanitized before it reaches the
    // terminal.
    std::string subject = tui::sanitize(subject_of(args));
    std::fprintf(stderr, "zelkor: denied %s call%s%s: not approved (allow it with --allow %s)\n", tool.c_str(),
                 subject.empty() ? "" : " ", subject.c_str(), tool.c_str());
    co_return tools::CallDecision{tools::CallDecision::Kind::deny,
                                  tools::denial_text(tool, NON_INTERACTIVE_REASON)};
  };
}

}  // namespace zelkor::cli
