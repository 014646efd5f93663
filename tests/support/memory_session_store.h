#pragma once
// A session store in memory for tests: every save is kept in order (its
// messages read back from their file texts), a save can be made to fail, and
// nothing touches the disk.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "store/session_store.h"

namespace zelkor::testing {

class MemorySessionStore : public store::SessionStore {
 public:
  void save(store::Session session) override {
    session = store::with_parsed_messages(std::move(session));
    session.updated_at = store::now_seconds();
    std::string error;
    {
      std::lock_guard lock(mutex_);
      if (fail_with.empty()) {
        saves.push_back(session);
        put(std::move(session));
        return;
      }
      error = fail_with;
    }
    if (on_error) on_error(session.id, error);
  }
  void save_now(store::Session session) override {
    std::lock_guard lock(mutex_);
    if (!fail_with.empty()) throw store::SessionError(fail_with);
    session = store::with_parsed_messages(std::move(session));
    session.updated_at = store::now_seconds();
    saves.push_back(session);
    put(std::move(session));
  }
  std::optional<store::Session> load(std::string_view id) override {
    std::lock_guard lock(mutex_);
    for (const auto& s : sessions)
      if (s.id == id) return s;
    return std::nullopt;
  }
  std::vector<store::SessionInfo> list() override {
    std::lock_guard lock(mutex_);
    std::vector<store::SessionInfo> out;
    for (const auto& s : sessions) out.push_back({s.id, s.name, s.created_at, s.updated_at, s.parent_id});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    return out;
  }
  void remove(std::string_view id) override {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions, [&](const store::Session& s) { return s.id == id; });
  }
  void flush(std::function<void()> done) override { done(); }
  void wait_idle() override {}

  /// Every save's content, in order, and the newest of each session.
  std::vector<store::Session> saves;
  std::vector<store::Session> sessions;
  /// When not empty, saves fail with this text.
  std::string fail_with;

 private:
  void put(store::Session session) {
    for (auto& s : sessions)
      if (s.id == session.id) {
        s = std::move(session);
        return;
      }
    sessions.push_back(std::move(session));
  }
  std::mutex mutex_;
};

}  // namespace zelkor::testing
