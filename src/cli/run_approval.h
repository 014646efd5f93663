#pragma once
// Approvals in `zelkor run`: there is no one to ask, so in approval mode
// "ask" a call that needs approval runs only when an --allow rule or a rule
// remembered for the project covers it; otherwise it is denied, and stderr
// says so.
#include <string>
#include <vector>

#include "tools/approval.h"
#include "tools/dispatch.h"

namespace zelkor::cli {

/// The text a call gets that nobody could approve.
inline constexpr const char* NON_INTERACTIVE_REASON = "not approved in a non-interactive run.";

/// The before-call check of a run in ask mode: `rules` (from --allow and the
/// project's remembered ones) approve; `tools` tells which tools ask.
tools::BeforeCallFn non_interactive_approval(std::vector<tools::ApprovalRule> rules, tools::ToolTablePtr tools);

/// The rules of a run: each --allow, then those remembered for the project
/// of the working directory.
std::vector<tools::ApprovalRule> run_approval_rules(const std::vector<std::string>& allow);

}  // namespace zelkor::cli
