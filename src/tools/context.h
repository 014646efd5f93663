#pragma once
// What a tool call may use of the program and the session it runs for. The
// owner of the program (the one-shot run, the application, a test) builds the
// context and hands it to the dispatcher with each round; tools keep no
// session state of their own.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/abort_flag.h"

namespace zelkor::tools {

using Json = nlohmann::ordered_json;

/// The check mark and bullet of the character set in use ("✓" and "•" in
/// Unicode, "x" and "*" in plain ASCII); the owner of the program takes them
/// from the terminal's detected character set.
struct StatusMarks {
  std::string check = "\u2713";
  std::string bullet = "\u2022";
};

/// A session's todo list (a JSON array of item objects). The todowrite tool
/// replaces it from a worker thread while the owner may read it, so every
/// operation takes the list's lock.
class TodoList {
 public:
  TodoList() = default;
  explicit TodoList(const Json& items) { set(items); }

  /// A copy of the items.
  Json items() const;
  /// Replaces the items by a copy of `items` (anything but an array empties
  /// the list).
  void set(const Json& items);
  void clear();

 private:
  mutable std::mutex mutex_;
  Json items_ = Json::array();
};

/// One running subagent.
struct SubagentEntry {
  std::string parent_id;
  std::string agent;
  std::string status;  // "running" or "cancelled"
  std::string result;  // unused
};

/// The running subagents by session id: the subagent runner registers and
/// finishes its children, the application cancels those of a session. One per
/// program, owned by whoever runs it. Every operation takes the lock.
class SubagentRegistry {
 public:
  void register_subagent(const std::string& session_id, const std::string& parent_id, const std::string& agent);
  void complete_subagent(const std::string& session_id, const std::string& final_text);
  void fail_subagent(const std::string& session_id, const std::string& error);
  void cancel_subagent(const std::string& session_id);
  /// Marks the running subagents of `parent_id` as cancelled (they stay in
  /// the registry) and returns their session ids.
  std::vector<std::string> cancel_all_subagents(const std::string& parent_id);
  /// The entry of a subagent, if registered.
  std::optional<SubagentEntry> get_subagent(const std::string& session_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SubagentEntry> entries_;
};

/// Renames the stored session `session_id` to "{creation time} - {title}"
/// and returns the set_title tool's answer ("Title updated to: {name}",
/// "Error: session not found: {id}" or "Error saving session title:
/// {reason}"). `title` is already cleaned. The session store provides it
/// (store::set_session_title).
using SessionTitleHook = std::function<std::string(const std::string& session_id, const std::string& title)>;

/// The context of one tool call. Copied into the worker that runs the call,
/// so everything in it is a value or shared.
struct ToolContext {
  /// Null when the tool does not take the flag or the caller gave none.
  const AbortFlag* abort = nullptr;
  /// The session the call belongs to; empty when there is none.
  std::string session_id;
  /// The session's todo list; null: todowrite keeps nothing.
  std::shared_ptr<TodoList> todos;
  /// The program's subagents.
  std::shared_ptr<SubagentRegistry> subagents;
  /// Renames a stored session (set_title with a session id).
  SessionTitleHook rename_session;
  /// The session store's folder, which the memory tool searches
  /// (store::get_sessions_dir()); empty: no stored sessions to search.
  std::filesystem::path sessions_dir;
  StatusMarks marks;
};

}  // namespace zelkor::tools
