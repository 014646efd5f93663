// What happens to submitted text. Slash commands, shell escapes ("!") and the
// file browser come with the command table; until then every text is a
// prompt: queued while a turn runs, otherwise the start of a turn.
#include "agents/subagent.h"
#include "api/client.h"
#include "core/debuglog.h"
#include "store/session.h"
#include "text/lines.h"
#include "tools/context.h"
#include "ui/app/app.h"
#include "ui/widgets/chat_input.h"

namespace zelkor::ui {

void ZelkorApp::on_input_submit(const std::string& text) {
  if (text::strip(text).empty()) return;
  if (!started_) {
    // Typing works from the first frame; what is sent before the session is
    // ready waits for it and is then handled in order.
    early_submissions_.push_back(text);
    input_->clear();
    show_logo(false, "hide_logo");
    return;
  }
  if (streaming_) {
    pending_messages_.push_back(text);
    set_placeholder(queue_placeholder(pending_messages_.size()), "queue_placeholder");
    input_->clear();
    return;
  }
  input_->clear();
  show_logo(false, "hide_logo");
  send_message(text);
}

void ZelkorApp::drain_early_submissions() {
  std::vector<std::string> early;
  early.swap(early_submissions_);
  for (const auto& t : early) on_input_submit(t);
}

asio::awaitable<std::string> ZelkorApp::run_subagent(std::string subagent_type, std::string prompt,
                                                     std::string description) {
  agents::SubagentOptions options;
  options.parent_session_id = current_session_ ? current_session_->id : std::string();
  options.abort_event = tool_abort_event_;
  options.context = tool_context();
  options.tools = tools_;
  options.prompts = prompts_;
  co_return co_await agents::run_subagent(*client_, std::move(subagent_type), std::move(prompt),
                                          std::move(description), std::move(options));
}

}  // namespace zelkor::ui
