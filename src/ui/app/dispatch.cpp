// What happens to submitted text: slash commands (with or without the slash),
// the queue of texts sent while a turn or shell escape runs, "!" shell
// escapes, the file command and the file browser, the command menu, and the
// two callbacks tools need from the application (questions, subagents).
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>

#include "agents/modes.h"
#include "agents/subagent.h"
#include "api/client.h"
#include "core/debuglog.h"
#include "core/paths.h"
#include "store/session.h"
#include "text/lines.h"
#include "tools/context.h"
#include "tools/dispatch.h"
#include "tools/presentation.h"
#include "tools/registry.h"
#include "tui/unicode.h"
#include "ui/app/app.h"
#include "ui/app/refs.h"
#include "ui/commands/slash_commands.h"
#include "ui/screens/command_menu.h"
#include "ui/screens/file_picker.h"
#include "ui/screens/question_dialog.h"
#include "ui/terminal_compat.h"
#include "ui/transcript/chat_area.h"
#include "ui/transcript/tool_text.h"
#include "ui/widgets/chat_input.h"

namespace zelkor::ui {

namespace {

namespace fs = std::filesystem;

/// Where a shown modal screen's result arrives: its dismissal stores the
/// result and wakes the task that waits.
struct ModalWait {
  explicit ModalWait(asio::any_io_executor ex) : timer(ex) { timer.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer timer;
  std::optional<std::any> result;
};

asio::awaitable<void> await_modal(std::shared_ptr<ModalWait> wait,
                                  std::function<asio::awaitable<void>(std::any)> then) {
  while (!wait->result) {
    asio::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Woken without a result: the task itself was cancelled (shutdown).
    if (!wait->result) throw std::system_error(asio::error::operation_aborted);
  }
  co_await then(std::move(*wait->result));
}

}  // namespace

void ZelkorApp::show_modal(std::unique_ptr<tui::Screen> screen, std::function<asio::awaitable<void>(std::any)> then,
                           std::string_view name) {
  auto wait = std::make_shared<ModalWait>(io().get_executor());
  push_screen(std::move(screen), [wait](std::any v) {
    wait->result = std::move(v);
    wait->timer.cancel();
  });
  run_worker(await_modal(wait, std::move(then)), {}, name);
}

// --- dispatch -------------------------------------------------------------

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
  if (handle_slash_command(text)) return;
  if (handle_custom_command(text)) return;
  if (streaming_) {
    turn_->queue().push_back(text);
    set_placeholder(queue_placeholder(turn_->queue().size()), "queue_placeholder");
    input_->clear();
    return;
  }
  input_->clear();
  show_logo(false, "hide_logo");
  if (text.starts_with("!")) {
    start_shell(std::string(text::strip(std::string_view(text).substr(1))));
    return;
  }
  send_message(text);
}

bool ZelkorApp::handle_slash_command(const std::string& text) {
  std::optional<SlashMatch> match = match_slash_command(text);
  if (!match) return false;
  // The input is emptied and the logo hidden before the command runs, so a
  // command that fills the input or shows the logo again (clear) keeps what
  // it did.
  try {
    input_->clear();
  } catch (...) {
    log_exception("clear_input_command");
  }
  show_logo(false, "hide_logo_command");
  run_slash_action(*match->command, std::move(match->argument));
  return true;
}

void ZelkorApp::run_slash_action(const SlashCommand& command, std::optional<std::string> argument) {
  if (command.action == "shell") {
    if (argument && !argument->empty())
      start_shell(std::move(*argument));
    else
      notify("Usage: /" + std::string(command.name) + " <command>", tui::Severity::INFORMATION, 3);
    return;
  }
  if (command.action == "open_modes") {
    action_open_modes(std::move(argument));
    return;
  }
  if (command.action == "init") {
    run_init(std::move(argument));
    return;
  }
  if (command.action == "mcp") {
    run_mcp_command(std::move(argument));
    return;
  }
  if (command.action == "file_ref") {
    if (argument && !argument->empty())
      send_file_reference(*argument);
    else
      open_file_browser();
    return;
  }
  if (!run_action(command.action))
    notify("Unknown action for /" + std::string(command.name), tui::Severity::ERROR, 3);
}

// --- command menu ----------------------------------------------------------

void ZelkorApp::open_command_menu() {
  // Scanned at each opening: a command file written meanwhile is listed.
  auto menu = std::make_unique<CommandMenuScreen>("", command_catalog().scan());
  // Text the menu leaves ("/mode " and whatever follows) goes in at once,
  // before the keys typed after it reach the input.
  menu->on_keep_text = [this](const std::string& text) {
    input_->insert(text);
    input_->refresh();
  };
  show_modal(
      std::move(menu),
      [this](std::any v) -> asio::awaitable<void> {
        auto chosen = v.has_value() ? std::any_cast<std::optional<MenuChoice>>(v) : std::nullopt;
        if (!chosen) {
          input_->focus();
        } else if (!chosen->builtin) {
          // A custom command whose text takes arguments waits for them.
          if (chosen->custom_takes_arguments)
            set_input_text("/" + chosen->custom + " ");
          else
            handle_custom_command("/" + chosen->custom);
          input_->focus();
        } else if (chosen->builtin->action == "file_ref") {
          open_file_browser();
        } else if (chosen->builtin->needs_arg) {
          set_input_text("/" + std::string(chosen->builtin->name) + " ");
          input_->focus();
        } else {
          run_slash_action(*chosen->builtin, std::nullopt);
          // An action that opened a screen of its own keeps the focus there.
          input_->focus();
        }
        co_return;
      },
      "command_menu");
}

void ZelkorApp::set_input_text(const std::string& text) {
  // The cursor goes to the end of the text, also in a text of several lines.
  input_->set_text(text);
  input_->refresh();
}

// --- file references -------------------------------------------------------

std::optional<std::string> ZelkorApp::file_reference(const std::string& path) {
  std::string p(text::strip(path));
  std::string expanded = p.starts_with("~") ? paths::expand_home(p) : p;
  std::error_code ec;
  fs::file_status st = expanded.empty() ? fs::file_status{} : fs::status(expanded, ec);
  if (!ec && fs::is_regular_file(st)) return "[File: " + expanded + "]";
  if (!ec && fs::is_directory(st)) return "[Dir: " + expanded + "]";
  if (std::string kind = expanded.empty() ? std::string() : paths::special_file_kind(expanded); !kind.empty()) {
    notify("Not a file or folder: " + tui::sanitize(p) + " is " + kind, tui::Severity::ERROR, 3);
    return std::nullopt;
  }
  notify("Not found: " + tui::sanitize(path), tui::Severity::ERROR, 3);
  return std::nullopt;
}

void ZelkorApp::send_file_reference(const std::string& path) {
  std::optional<std::string> ref = file_reference(path);
  if (!ref) return;
  show_logo(false, "hide_logo_file_ref");
  if (streaming_) {
    turn_->queue().push_back(*ref);
    set_placeholder(queue_placeholder(turn_->queue().size()), "queue_placeholder_ref");
    return;
  }
  send_message(*ref);
}

void ZelkorApp::insert_file_reference(const std::string& path) {
  try {
    std::optional<std::string> ref = file_reference(path);
    if (!ref) return;
    std::string current = input_->text();
    set_input_text(current.empty() ? *ref + " " : current + " " + *ref + " ");
    input_->focus();
    show_logo(false, "hide_logo_file_ref");
  } catch (...) {
    log_exception("insert_file_reference");
  }
}

void ZelkorApp::open_file_browser() {
  show_modal(
      std::make_unique<FilePickerScreen>("."),
      [this](std::any v) -> asio::awaitable<void> {
        auto picked = v.has_value() ? std::any_cast<std::optional<std::string>>(v) : std::nullopt;
        if (picked) insert_file_reference(*picked);
        input_->focus();
        co_return;
      },
      "file_browser");
}

void ZelkorApp::on_file_pick() {
  show_modal(
      std::make_unique<FilePickerScreen>("."),
      [this](std::any v) -> asio::awaitable<void> {
        auto picked = v.has_value() ? std::any_cast<std::optional<std::string>>(v) : std::nullopt;
        if (picked) {
          // "@" and a path with a blank or a parenthesis would expand to a
          // cut path: such a pick goes in already expanded.
          std::string insert;
          if (is_reference_text(*picked)) {
            insert = "@" + *picked;
          } else if (std::optional<std::string> ref = file_reference(*picked)) {
            insert = *ref;
          }
          if (!insert.empty()) {
            set_input_text(input_->text() + " " + insert + " ");
            show_logo(false, "hide_logo_file_ref");
          }
        }
        input_->focus();
        co_return;
      },
      "file_pick");
}

// --- shell escapes and the queue --------------------------------------------

void ZelkorApp::start_shell(std::string command) {
  if (command.empty()) {
    notify("Usage: /shell <command>", tui::Severity::INFORMATION, 3);
    return;
  }
  if (streaming_) {
    turn_->queue().push_back("!" + command);
    return;
  }
  // Set before the task starts, so a text submitted in between is queued.
  streaming_ = true;
  turn_->arm();
  run_worker(run_shell(std::move(command)), {}, "shell");
}

asio::awaitable<void> ZelkorApp::run_shell(std::string command) {
  AbortFlagPtr event = turn_->tool_abort_event();
  co_await checkpoint_before_shell(command);
  tools::Json args = tools::Json::object();
  args["command"] = command;
  // The permission is build's whatever the chat mode: the user typed the
  // command, the model did not ask for it.
  tools::ToolResult run = co_await tools::execute_tool_async(*tools_, "bash", std::move(args), {}, event,
                                                             agents::mode_rule("build"), tool_context());
  const std::string failure = tools::is_failure(run.status)
                                  ? tools::tool_outcome_text("bash", run, display_chars(get_chars()))
                                  : std::string();
  std::string result = stopped_call_text(std::move(run), turn_->stop_reason());
  try {
    chat_area_->add_shell_output(command, result, failure);
  } catch (...) {
    log_exception("shell_output");
  }
  messages_.push_back(api::Message::user("$ " + command + "\n\n" + result));
  save_session();
  checkpoint_after_shell();
  refocus_input();
  streaming_ = false;
  turn_->disarm();
  process_queue();
}

void ZelkorApp::process_queue() {
  if (turn_->queue().empty()) {
    set_placeholder(DEFAULT_PLACEHOLDER, "process_queue_placeholder");
    return;
  }
  std::string next = turn_->queue().front();
  turn_->queue().erase(turn_->queue().begin());
  set_placeholder(turn_->queue().empty() ? std::string(DEFAULT_PLACEHOLDER)
                                            : queue_placeholder(turn_->queue().size()),
                  "process_queue_placeholder2");
  show_logo(false, "process_queue_hide_logo");
  queue_timer_ = set_timer(0.1, [this, next] {
    // Something else may have started meanwhile (a text sent in the 0.1 s):
    // the text then waits its turn again instead of running beside it.
    if (streaming_) {
      turn_->queue().insert(turn_->queue().begin(), next);
      set_placeholder(queue_placeholder(turn_->queue().size()), "queue_placeholder");
      return;
    }
    if (next.starts_with("!"))
      start_shell(std::string(text::strip(std::string_view(next).substr(1))));
    else if (next.starts_with("/shell "))
      start_shell(std::string(text::strip(std::string_view(next).substr(7))));
    else
      send_message(next);
  });
}

// --- callbacks for tools -----------------------------------------------------

asio::awaitable<std::optional<std::vector<std::vector<std::string>>>> ZelkorApp::ask_user(
    nlohmann::ordered_json questions) {
  co_return co_await push_screen_wait(std::make_unique<QuestionScreen>(questions_from_json(questions)));
}

void ZelkorApp::drain_early_submissions() {
  std::vector<std::string> early;
  early.swap(early_submissions_);
  for (const auto& t : early) on_input_submit(t);
}

asio::awaitable<tools::ToolResult> ZelkorApp::run_subagent(std::string subagent_type, std::string prompt,
                                                           std::string description) {
  agents::SubagentOptions options;
  options.parent_session_id = current_session_ ? current_session_->id : std::string();
  options.sessions = session_store_;
  options.ask = [this](const tools::Json& q) { return ask_user(q); };
  options.abort_event = turn_->tool_abort_event();
  options.context = tool_context();
  options.tools = tools_;
  mcp_tools_for_subagent(options.mcp_tools, options.mcp_read_only_tools);
  options.prompts = prompts_;
  options.instructions = instructions_;
  options.before_call = [this, subagent_type](const api::ToolCall&, const std::string& tool,
                                              const tools::Json& args) -> asio::awaitable<tools::CallDecision> {
    co_return co_await turn_->decide_call(tool, args, subagent_type);
  };
  if (!options.parent_session_id.empty()) child_sessions_saved_ = true;
  co_return co_await agents::run_subagent(*client_, std::move(subagent_type), std::move(prompt),
                                          std::move(description), std::move(options));
}

}  // namespace zelkor::ui
