#include "tools/context.h"

namespace zelkor::tools {

Json TodoList::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void TodoList::set(const Json& items) {
  // Copied before the lock is taken, so a large list does not hold up readers.
  Json copy = items.is_array() ? items : Json::array();
  std::lock_guard lock(mutex_);
  items_ = std::move(copy);
}

void TodoList::clear() {
  std::lock_guard lock(mutex_);
  items_ = Json::array();
}

void SubagentRegistry::register_subagent(const std::string& session_id, const std::string& parent_id,
                                         const std::string& agent) {
  std::lock_guard lock(mutex_);
  // Registering an id again replaces its entry.
  entries_[session_id] = SubagentEntry{parent_id, agent, "running", ""};
}

void SubagentRegistry::complete_subagent(const std::string& session_id, const std::string&) {
  std::lock_guard lock(mutex_);
  entries_.erase(session_id);
}

void SubagentRegistry::fail_subagent(const std::string& session_id, const std::string&) {
  std::lock_guard lock(mutex_);
  entries_.erase(session_id);
}

void SubagentRegistry::cancel_subagent(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(session_id);
}

std::vector<std::string> SubagentRegistry::cancel_all_subagents(const std::string& parent_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (auto& [id, entry] : entries_) {
    // Entries already cancelled are skipped, so a repeated cancel does not return the same id
    // again.
    if (entry.parent_id == parent_id && entry.status == "running") {
      entry.status = "cancelled";
      ids.push_back(id);
    }
  }
  return ids;
}

std::optional<SubagentEntry> SubagentRegistry::get_subagent(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zelkor::tools
