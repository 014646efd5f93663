// Asking before acting: in approval mode "ask" the calls that change
// something wait for the user, who sees exactly what will happen and allows
// it once, always (a remembered rule of this project), or denies it.
#include <filesystem>

#include "agents/project_files.h"
#include "core/debuglog.h"
#include "tools/approval.h"
#include "tools/approval_preview.h"
#include "tools/registry.h"
#include "ui/app/app.h"
#include "ui/app/turn_controller.h"
#include "ui/screens/approval_dialog.h"
#include "ui/widgets/status_bar.h"

namespace zelkor::ui {

namespace fs = std::filesystem;

namespace {

using agents::working_dir;

fs::path project_root() { return agents::project_root_or(working_dir()); }

bool asks(const Settings& settings) { return settings.approval == "ask"; }

}  // namespace

tools::ApprovalStore& ZelkorApp::approval_store() {
  if (!approval_store_) approval_store_ = std::make_unique<tools::ApprovalStore>(project_root());
  return *approval_store_;
}

void ZelkorApp::install_approval_hooks() {
  // Any stop (Escape, a model change, quitting, SIGTERM) closes a waiting
  // dialog as Escape in it would: this call and the waiting ones are not run.
  turn_->add_stop_listener([this](StopReason) {
    if (ApprovalScreen* open = approval_screen_) {
      approval_screen_ = nullptr;
      open->dismiss({ApprovalAnswer::Kind::stop, {}});
    }
  });
  turn_->add_before_call([this](const CallRequest& request) { return approve_call(request); });
}

asio::awaitable<tools::CallDecision> ZelkorApp::approve_call(const CallRequest& request) {
  using Kind = tools::CallDecision::Kind;
  if (!asks(settings_)) co_return tools::CallDecision{};
  const tools::ToolRecord* record = tools_ ? tools_->find_tool(request.tool) : nullptr;
  if (!tools::tool_needs_approval(request.tool, record)) co_return tools::CallDecision{};
  // After a stop the calls still waiting are not asked about.
  if (turn_->stop_requested()) co_return tools::CallDecision{Kind::stop, {}};
  fs::path cwd = working_dir();
  fs::path root = approval_store().project_root();
  try {
    for (const tools::ApprovalRule& rule : approval_store().rules())
      if (tools::rule_matches(rule, request.tool, request.arguments, cwd, root)) co_return tools::CallDecision{};
  } catch (...) {
    log_exception("approvals_rules");
  }
  // The preview of a change reads the file and compares it with the result:
  // worked out on a thread, so the screen stays live while it is made. The
  // dialog opens once it is ready.
  tools::ApprovalView view =
      co_await tools::approval_view_off_loop(request.tool, request.arguments, cwd, request.subagent);
  if (turn_->stop_requested()) co_return tools::CallDecision{Kind::stop, {}};
  if (!view.ask) co_return tools::CallDecision{};
  auto screen = std::make_unique<ApprovalScreen>(view.title, view.body, view.diff, view.always);
  approval_screen_ = screen.get();
  ApprovalAnswer answer;
  try {
    answer = co_await push_screen_wait(std::move(screen));
  } catch (...) {
    // The dialog went without an answer (the application is closing).
    approval_screen_ = nullptr;
    co_return tools::CallDecision{Kind::stop, {}};
  }
  approval_screen_ = nullptr;
  switch (answer.kind) {
    case ApprovalAnswer::Kind::once:
      co_return tools::CallDecision{};
    case ApprovalAnswer::Kind::always:
      if (auto rule = tools::rule_for_call(request.tool, request.arguments, cwd)) {
        try {
          approval_store().add(*rule);
        } catch (const std::exception& e) {
          log_exception("approvals_save");
          notify(std::string("Could not remember the approval: ") + e.what(), tui::Severity::ERROR, 5);
        }
      }
      co_return tools::CallDecision{};
    case ApprovalAnswer::Kind::deny:
      co_return tools::CallDecision{Kind::deny, tools::denial_text(request.tool, answer.reason)};
    case ApprovalAnswer::Kind::stop:
      break;
  }
  co_return tools::CallDecision{Kind::stop, {}};
}

void ZelkorApp::action_toggle_approval() {
  std::string before = settings_.approval;
  settings_.approval = asks(settings_) ? "auto" : "ask";
  try {
    settings_.save();
  } catch (const std::exception& e) {
    log_exception("approval_save");
    notify(std::string("Could not save the approval mode: ") + e.what(), tui::Severity::ERROR, 5);
  }
  status_bar_->set_approval_ask(asks(settings_));
  notify(asks(settings_) ? "Approval: ask before running tools that change things"
                         : "Approval: auto (tools run at once)",
         tui::Severity::INFORMATION, 3);
}

void ZelkorApp::action_open_approvals() {
  std::vector<tools::ApprovalRule> rules;
  try {
    rules = approval_store().rules();
  } catch (...) {
    log_exception("approvals_rules");
  }
  std::vector<std::string> labels;
  for (const auto& r : rules) labels.push_back(tools::rule_label(r));
  show_modal(
      std::make_unique<ApprovalsScreen>(std::move(labels)),
      [this, rules](std::any picked) -> asio::awaitable<void> {
        auto* index = std::any_cast<std::optional<size_t>>(&picked);
        if (!index || !*index || **index >= rules.size()) co_return;
        const tools::ApprovalRule& rule = rules[**index];
        try {
          if (approval_store().remove(rule)) notify("Deleted approval: " + tools::rule_label(rule), tui::Severity::INFORMATION, 3);
        } catch (const std::exception& e) {
          log_exception("approvals_save");
          notify(std::string("Could not delete the approval: ") + e.what(), tui::Severity::ERROR, 5);
        }
        co_return;
      },
      "approvals");
}

}  // namespace zelkor::ui
