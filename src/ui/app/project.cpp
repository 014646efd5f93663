// What the user keeps in the project for the model: the AGENTS.md
// instructions put into the system message at each turn's start, custom
// commands ("/{name} ARGS" from command files) and /init, which asks the model
// to write those instructions.
#include <filesystem>

#include "agents/custom_commands.h"
#include "agents/instructions.h"
#include "api/models.h"
#include "core/debuglog.h"
#include "text/lines.h"
#include "tui/unicode.h"
#include "ui/app/app.h"
#include "ui/app/turn_controller.h"
#include "ui/commands/slash_commands.h"
#include "ui/transcript/chat_area.h"
#include "ui/widgets/chat_input.h"

namespace zelkor::ui {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

void ZelkorApp::install_project_hooks() {
  instructions_ = std::make_shared<agents::InstructionReader>();
  turn_->add_before_turn([this](TurnStart& start) -> asio::awaitable<void> {
    // Read again at every turn: an edited file counts from the next turn
    // on, in the system message the whole conversation is sent with.
    agents::Instructions ins = instructions_->read();
    for (api::Message& m : start.messages) {
      if (m.role != api::RoleKind::system) continue;
      std::string content = m.text();
      // The conversation's own system message is the one with the
      // environment block; the mode reminders have none.
      if (content.find("\n\n<env>\n") == std::string::npos) continue;
      std::string updated = agents::replace_instructions(content, ins.text);
      if (updated != content) m.content = std::move(updated);
      break;
    }
    // The files in effect are shown once per conversation, and again
    // whenever the set changes.
    bool fresh = start.new_conversation || !instructions_shown_ || start.session_id != instructions_session_;
    if (fresh ? !ins.paths.empty() : ins.paths != *instructions_shown_) {
      try {
        chat_area_->add_note("Instructions: " + (ins.paths.empty() ? std::string("none") : joined(ins.paths)));
      } catch (...) {
        log_exception("instructions_note");
      }
    }
    instructions_session_ = start.session_id;
    instructions_shown_ = std::move(ins.paths);
    co_return;
  });
  turn_->add_after_turn([this](const TurnEnd&) -> asio::awaitable<void> {
    // A command that ran in a mode of its own gives the user's mode back.
    if (!mode_after_turn_.empty()) {
      std::string back = std::move(mode_after_turn_);
      mode_after_turn_.clear();
      action_open_modes(back);
    }
    co_return;
  });
}

agents::CommandCatalog& ZelkorApp::command_catalog() {
  if (!command_catalog_) {
    // A built-in command hides a custom one of its name or alias: typed,
    // the built-in is what runs.
    command_catalog_ = std::make_shared<agents::CommandCatalog>([](std::string_view name) -> std::optional<std::string> {
      if (const SlashCommand* c = builtin_command_for(name)) return std::string(c->name);
      return std::nullopt;
    });
  }
  return *command_catalog_;
}

bool ZelkorApp::handle_custom_command(const std::string& text) {
  if (!text::strip(text).starts_with('/')) return false;
  agents::CommandCatalog& catalog = command_catalog();
  catalog.scan();  // a file written or edited since is seen now
  std::optional<agents::CommandCall> call = agents::match_custom_command(catalog, text);
  if (!call) return false;
  const agents::CustomCommand& command = *call->command;
  if (!command.error.empty()) {
    // The text stays in the input, to run again once the file is fixed.
    notify(tui::sanitize("/" + command.name + ": " + command.error), tui::Severity::ERROR, 8);
    return true;
  }
  std::string prompt_text = agents::expand_command(command.body, call->arguments);
  if (text::strip(prompt_text).empty()) {
    notify("/" + command.name + " has no text to send (" + tui::sanitize(command.file.string()) + ")",
           tui::Severity::WARNING, 5);
    return true;
  }
  start_command_turn(std::move(prompt_text), std::move(call->display), command.mode);
  return true;
}

void ZelkorApp::start_command_turn(std::string prompt_text, std::string shown, const std::string& mode) {
  if (streaming_) {
    // A turn runs: the text waits and joins it at its next round, as any
    // text sent meanwhile, unless it needs a mode of its own.
    if (!mode.empty() && mode != chat_mode_) {
      notify(tui::sanitize(shown) + " runs in " + mode + " mode: send it again once the answer has ended",
             tui::Severity::WARNING, 5);
      return;
    }
    turn_->queue().push_back(std::move(prompt_text));
    set_placeholder(queue_placeholder(turn_->queue().size()), "queue_placeholder");
    input_->clear();
    return;
  }
  input_->clear();
  show_logo(false, "hide_logo_command");
  if (!mode.empty() && mode != chat_mode_) {
    mode_after_turn_ = chat_mode_;
    action_open_modes(mode);
  }
  turn_->start(std::move(prompt_text), std::move(shown));
}

void ZelkorApp::run_init(std::optional<std::string> focus) {
  std::string text;
  try {
    text = prompt("init");
  } catch (const std::exception& e) {
    notify(tui::sanitize(e.what()), tui::Severity::ERROR, 8);
    return;
  }
  std::error_code ec;
  std::string note = focus ? std::string(text::strip(*focus)) : std::string();
  text = agents::init_request(std::move(text), std::filesystem::current_path(ec), note);
  std::string shown = note.empty() ? "/init" : "/init " + note;
  start_command_turn(std::move(text), std::move(shown), "build");
}

}  // namespace zelkor::ui
