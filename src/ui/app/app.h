#pragma once
// The full-screen application: the conversation sent to the model, the
// current session, the chat mode and the flags that tie a running turn to the
// keyboard. The shell (layout, bindings, start-up, shutdown, actions) is in
// app.cpp, the turn loop in turn.cpp, sessions and titles in sessions.cpp,
// what happens to submitted text in dispatch.cpp.
#include <any>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/models.h"
#include "core/abort_flag.h"
#include "core/settings.h"
#include "tools/result.h"
#include "tui/app.h"
#include "tui/timer.h"
#include "ui/app/turn_controller.h"

namespace zelkor::api {
class ChatClient;
struct Usage;
}
namespace zelkor::store {
struct Session;
struct CleanupReport;
class SessionStore;
}
namespace zelkor::prompts {
class PromptFolder;
}
namespace zelkor::checkpoints {
struct RestoreResult;
}
namespace zelkor::agents {
class InstructionReader;
class CommandCatalog;
}  // namespace zelkor::agents
namespace zelkor::tools {
class ToolTable;
class TodoList;
class SubagentRegistry;
struct ToolContext;
class ApprovalStore;
struct Mode;
}  // namespace zelkor::tools
namespace zelkor::mcp {
class Manager;
}

namespace zelkor::ui {

class ChatArea;
class ChatMessage;
class ChatInput;
class PromptHistory;
class LogoWidget;
class StatusBar;
class ApprovalScreen;
class SessionCheckpoints;
struct SlashCommand;

inline constexpr const char* DEFAULT_PLACEHOLDER = "Type your message...  (/ commands, @ file, ! shell)";
/// "{n} message queued..." / "{n} messages queued...".
std::string queue_placeholder(size_t n);

/// The result text of a call that did not run, and the note shown under a
/// stopped round's text, for a stop reason.
std::string cancelled_call_text(StopReason reason);
std::string interruption_note(StopReason reason);
/// A tool's answer to a stop ("(interrupted by user)", after any output it
/// kept) with the note of the stop's reason when the user did not stop it.
std::string stopped_call_text(tools::ToolResult result, StopReason reason);

/// Answers every tool call of `messages` that has no result among the tool
/// messages right after its assistant message with `text` (status
/// cancelled), each call's result then in the calls' order. Returns the
/// number of results added; a conversation without open calls is unchanged.
size_t answer_open_calls(std::vector<api::Message>& messages, const std::string& text);
/// The title part of a session name ("2026-12-14 09:05 - Plan" -> "Plan"); a
/// name without one is returned whole.
std::string session_title_of(std::string_view name);
/// A session name that is still the bare creation time ("2026-12-14 09:05").
bool is_default_session_name(std::string_view name);
/// The model's answer to a title request made usable: trimmed, quotes at
/// either end removed, only the first line; empty when nothing is left.
std::string clean_generated_title(std::string_view raw);
/// A title without Markdown: heading marks, emphasis and strike marks and
/// backticks removed, their text kept ("# Plan for `app.py`" -> "Plan for
/// app.py"); marks inside a word ("snake_case") stay.
std::string strip_title_markdown(std::string_view title);
/// At most six words of the first user text (Markdown removed), at most 60
/// characters.
std::string fallback_title(std::string_view first_user_text);

class ZelkorApp : public tui::App {
 public:
  /// Without settings, a fresh Settings (every value its default). An empty
  /// session id starts a new session.
  explicit ZelkorApp(std::optional<Settings> settings = std::nullopt, std::string session_id = {},
                     tui::AppOptions options = {});
  ~ZelkorApp() override;

  void compose(tui::Screen& main) override;
  void on_mount() override;
  asio::awaitable<void> on_start() override;
  asio::awaitable<void> on_shutdown() override;
  void on_unmount() override;
  void on_signal(int signal) override;

  // Actions of the key bindings (and, later, of the slash commands).
  void action_open_modes(std::optional<std::string> target = std::nullopt);
  void action_abort();
  void action_clear_chat();
  void action_new_session();
  void action_toggle_selection();
  void action_scroll_up();
  void action_scroll_down();
  void action_noop() {}
  // The actions that show a picker or dialog: each shows its screen at once
  // (keys typed right after go to it) and applies the result in a
  // background task when the screen closes.
  void action_copy();
  void action_open_models();
  void action_open_providers();
  void action_open_sessions();
  void action_open_menu();
  void action_open_help();
  /// Switches between running every call at once and asking first; saved.
  void action_toggle_approval();
  /// The remembered approval rules of this project; one can be deleted.
  void action_open_approvals();
  /// Takes back the files the newest turn not undone changed (asking first
  /// when the user edited some of them since).
  void action_undo();
  /// Re-applies what the last undo or restore took back.
  void action_redo();
  /// This session's turns; the project goes back to before the one picked.
  void action_open_checkpoints();

  /// What the prompt input hands over: a slash command runs at once; while a
  /// turn or shell escape runs the text is queued; "!" runs a shell escape;
  /// anything else starts a turn. Texts that arrive before start-up has
  /// finished wait for it.
  void on_input_submit(const std::string& text);

  /// Asks the running turn to stop: what Escape ("user"), a model picked
  /// during a turn ("model_changed") and shutdown do. The turn notices it at
  /// its next check; running tools notice the abort flag.
  void request_stop(StopReason reason);

  // What the command line and tests read.
  api::ChatClient& client() { return *client_; }
  const std::vector<api::Message>& messages() const { return messages_; }
  /// The current session (null before start-up has made one).
  const store::Session* current_session() const { return current_session_.get(); }
  const std::string& chat_mode() const { return chat_mode_; }
  bool is_streaming() const { return streaming_; }
  bool started() const { return started_; }
  const std::vector<std::string>& pending_messages() const { return turn_->queue(); }
  /// The turn's controller: where features add their hooks.
  TurnController& turn() { return *turn_; }
  Settings& settings() { return settings_; }
  /// Where sessions are saved and read: the session files, written on the
  /// store's own thread, unless a test sets another store before start-up.
  store::SessionStore& session_store() { return *session_store_; }
  void set_session_store(std::shared_ptr<store::SessionStore> store);
  /// Where the prompt files are read (none: the program's installed ones).
  void set_prompts(std::shared_ptr<const prompts::PromptFolder> folder) { prompts_ = std::move(folder); }

 private:
  // --- shell (app.cpp)
  std::string prompt(std::string_view name) const;
  asio::awaitable<void> check_for_updates();
  /// The notification about session files the start-up found unreadable.
  void report_broken_sessions(const store::CleanupReport& report);
  asio::awaitable<void> fetch_models_in_background();
  void start_spinner();
  void stop_spinner();
  void debounced_scroll();
  void stop_auto_scroll();
  void scrolldown_once();
  void final_scroll();
  void refocus_input();
  void set_placeholder(const std::string& text, const char* failure_tag);
  void inject_reminder(const char* name);
  void show_logo(bool visible, const char* failure_tag);
  void cancel_subagents();
  /// Escape's way with the queue: the queued texts go back into the input
  /// (oldest first, joined with blank lines, before any text being typed),
  /// and a notification says so.
  void return_queue_to_input();
  std::string footer_model() const;
  tools::ToolContext tool_context();

  // The turn (turn.cpp) runs the conversation's rounds for the shell.
  friend class TurnController;
  void send_message(std::string text) { turn_->start(std::move(text)); }

  // --- project instructions, custom commands and /init (project.cpp)
  /// The before-turn hook that puts the instruction files into the system
  /// message, and the after-turn hook that ends a command's own mode.
  void install_project_hooks();
  /// The before-call hook that asks the user in approval mode "ask", and
  /// the stop listener that closes its dialog.
  void install_approval_hooks();
  asio::awaitable<tools::CallDecision> approve_call(const CallRequest& request);
  tools::ApprovalStore& approval_store();
  agents::CommandCatalog& command_catalog();
  /// Runs "/{name} ARGS" when it names a custom command (true), else false.
  bool handle_custom_command(const std::string& text);
  /// A custom command's turn: `prompt` to the model, `shown` in the
  /// transcript, in `mode` for that turn when one is given.
  void start_command_turn(std::string prompt, std::string shown, const std::string& mode);
  void run_init(std::optional<std::string> focus);

  // --- checkpoints (checkpoint_commands.cpp)
  enum class RestoreKind { undo, redo, before_turn };
  /// The hooks that snapshot the project around each turn in build mode.
  void install_checkpoint_hooks();
  /// Made on first use.
  SessionCheckpoints& session_checkpoints();
  /// Around a shell escape: the snapshot before it is taken before it runs.
  asio::awaitable<void> checkpoint_before_shell(const std::string& command);
  void checkpoint_after_shell();
  /// Waits for the snapshots started so far (at shutdown).
  asio::awaitable<void> flush_checkpoints();
  /// `turn`: for before_turn, the turn to go back before.
  asio::awaitable<void> restore(RestoreKind kind, int turn);
  /// The picker of this session's turns, then the restore it asks for.
  asio::awaitable<void> open_checkpoints();
  /// The current session's id once its checkpoints are usable and the
  /// pending snapshots are in; nothing (said so when they are off) otherwise.
  asio::awaitable<std::optional<std::string>> checkpoint_session();
  /// The transcript's lines and the model's note after a restore.
  void show_restore(RestoreKind kind, const checkpoints::RestoreResult& done);

  // --- dispatch (dispatch.cpp)
  bool handle_slash_command(const std::string& text);
  void run_slash_action(const SlashCommand& command, std::optional<std::string> argument);
  void open_command_menu();
  void on_file_pick();
  void open_file_browser();
  /// "[File: …]" or "[Dir: …]" for an existing path; otherwise "Not found: …"
  /// is shown and there is none.
  std::optional<std::string> file_reference(const std::string& path);
  void insert_file_reference(const std::string& path);
  void send_file_reference(const std::string& path);
  /// Replaces the input's text and puts the cursor at its end.
  void set_input_text(const std::string& text);
  void start_shell(std::string command);
  asio::awaitable<void> run_shell(std::string command);
  void process_queue();
  asio::awaitable<std::optional<std::vector<std::vector<std::string>>>> ask_user(nlohmann::ordered_json questions);
  asio::awaitable<tools::ToolResult> run_subagent(std::string subagent_type, std::string prompt,
                                                  std::string description);
  void drain_early_submissions();
  /// Shows `screen` now and, in a background task, awaits its result and
  /// hands it to `then` (an empty std::any when it left without one). The
  /// screen goes up before the action returns, so keys typed right after the
  /// key that opened it reach the screen, not the prompt behind it.
  void show_modal(std::unique_ptr<tui::Screen> screen, std::function<asio::awaitable<void>(std::any)> then,
                  std::string_view name);
  asio::awaitable<void> apply_model(std::string model);
  asio::awaitable<void> apply_provider(std::string url, std::string key);
  /// The provider dialog with these values (and an error line when not empty).
  void open_providers(std::string url, std::string key, std::string error);
  /// After a provider change: the first listed model (or the fallback),
  /// settings saved, status bar, placeholder.
  asio::awaitable<size_t> reload_models_after_provider_change();
  asio::awaitable<void> apply_session_choice(std::optional<std::string> choice);

  // --- MCP servers (mcp.cpp)
  /// Starts the configured servers in the background (none configured:
  /// nothing happens); their tools join the next round once ready.
  void start_mcp_servers();
  /// Before the next round: waits (at most 2 s, the loop free meanwhile)
  /// for the listings servers asked for with a list change, so that the
  /// round offers the set they announced.
  asio::awaitable<void> await_mcp_listings();
  /// The tool table and mode rule of the next round: the built-in tools and
  /// mode, plus the ready servers' tools the mode allows.
  void prepare_round_tools();
  /// The MCP tools the next subagent may use (see SubagentOptions).
  void mcp_tools_for_subagent(std::vector<std::string>& all, std::vector<std::string>& read_only) const;
  /// "/mcp", "/mcp {name}", "/mcp restart {name}".
  void run_mcp_command(std::optional<std::string> argument);
  /// On the loop after a server's state or tools changed.
  void on_mcp_change();
  /// Stops the calls in flight (the turn was stopped).
  void cancel_mcp_calls();
  /// Ends every server (the application is ending).
  void stop_mcp_servers();

  // --- sessions and titles (sessions.cpp)
  void new_session(const std::string& agent = {});
  void save_session();
  /// Whether the conversation is one a save writes: a user message and an
  /// answer with text.
  bool worth_saving() const;
  /// Waits, without blocking the loop, until every save asked for so far
  /// has been written.
  asio::awaitable<void> flush_sessions();
  /// The after-turn hook that waits for the saves of the turn's subagent
  /// sessions (queued in the store) to be written before the turn ends.
  void install_session_hooks();
  asio::awaitable<void> load_session(std::unique_ptr<store::Session> session);
  asio::awaitable<void> rebuild_chat_from_messages();
  asio::awaitable<void> generate_title(std::string first_user_text);
  void shutdown_session();

  Settings settings_;
  std::unique_ptr<api::ChatClient> client_;
  std::string session_id_;
  /// The conversation's input-token figure, as the endpoint reported it.
  std::unique_ptr<api::Usage> usage_;
  std::shared_ptr<const tools::ToolTable> tools_;
  /// The built-in tools, which the MCP servers' tools join in tools_.
  std::shared_ptr<const tools::ToolTable> base_tools_;
  /// The configured MCP servers; null when there are none.
  std::unique_ptr<mcp::Manager> mcp_;
  /// The mode rule of the round being run, with the MCP tools it allows;
  /// null without MCP servers (the mode's own rule applies).
  std::shared_ptr<const tools::Mode> round_mode_;
  /// What the servers' last states were, to tell each failure once.
  std::vector<std::string> mcp_failures_told_;
  /// /mcp restart runs off the loop; joined when the servers end.
  std::vector<std::thread> mcp_threads_;
  /// Cleared when the application is destroyed: a change posted from a
  /// server's thread after that is dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<tools::TodoList> todos_;
  std::shared_ptr<tools::SubagentRegistry> subagents_;
  std::shared_ptr<const prompts::PromptFolder> prompts_;
  /// The prompt history of this application's data directory, loaded once
  /// when the application is made and handed to its input.
  std::shared_ptr<PromptHistory> history_;
  std::vector<api::Message> messages_;
  /// A turn or a shell escape runs: submitted texts are queued.
  bool streaming_ = false;
  /// The current session's fields; its messages live in messages_ and are
  /// put into each save's copy.
  std::unique_ptr<store::Session> current_session_;
  std::shared_ptr<store::SessionStore> session_store_;
  /// A subagent's session was saved during the current turn.
  bool child_sessions_saved_ = false;
  std::string chat_mode_ = "build";
  bool was_in_plan_mode_ = false;
  bool selection_mode_ = false;
  tui::Timer spinner_timer_;
  tui::Timer scroll_timer_;
  tui::Timer final_scroll_timer_;
  /// The 0.1 s wait before the oldest queued text starts after a shell escape.
  tui::Timer queue_timer_;
  static constexpr double SCROLL_INTERVAL = 0.05;

  /// Texts submitted before start-up finished, in order.
  std::vector<std::string> early_submissions_;
  bool started_ = false;
  /// The turn's state, steps and hooks.
  std::unique_ptr<TurnController> turn_;
  std::shared_ptr<agents::InstructionReader> instructions_;
  std::shared_ptr<agents::CommandCatalog> command_catalog_;
  /// The session and the files the last "Instructions: …" line was shown
  /// for (nothing: not shown in this conversation yet).
  std::string instructions_session_;
  std::optional<std::vector<std::string>> instructions_shown_;
  /// The mode to go back to when the running command's turn ends (empty:
  /// the turn runs in the mode the user chose).
  std::string mode_after_turn_;

  /// The approval rules of this project (made on first use).
  std::unique_ptr<tools::ApprovalStore> approval_store_;
  /// The approval dialog while it waits for the user.
  ApprovalScreen* approval_screen_ = nullptr;
  /// The snapshots of this session's turns (made on first use).
  std::unique_ptr<SessionCheckpoints> checkpoints_;

  LogoWidget* logo_ = nullptr;
  ChatArea* chat_area_ = nullptr;
  ChatInput* input_ = nullptr;
  StatusBar* status_bar_ = nullptr;
};

}  // namespace zelkor::ui
