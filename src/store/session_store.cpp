#include "store/session_store.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/debuglog.h"

namespace zelkor::store {
namespace {

// One queued save: the newest snapshot of a session, and the number of the
// oldest save it stands for (a flush waits for every save up to its number).
struct Queued {
  std::shared_ptr<const Session> session;
  uint64_t first_seq = 0;
};

class FileSessionStore final : public SessionStore {
 public:
  explicit FileSessionStore(BeforeWrite before_write)
      : before_write_(std::move(before_write)), worker_([this] { run(); }) {}

  ~FileSessionStore() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  void save(Session session) override {
    session.updated_at = now_seconds();
    auto snapshot = std::make_shared<const Session>(std::move(session));
    {
      std::lock_guard lock(mutex_);
      uint64_t seq = ++last_seq_;
      auto [it, added] = queued_.try_emplace(snapshot->id, Queued{snapshot, seq});
      if (added)
        order_.push_back(snapshot->id);
      else
        it->second.session = std::move(snapshot);  // the last save wins; it keeps its place and number
    }
    changed_.notify_all();
  }

  void save_now(Session session) override {
    session.updated_at = now_seconds();
    std::lock_guard write(write_mutex_);  // after the write in progress, and no other until this one is done
    std::string id = session.id;
    {
      std::lock_guard lock(mutex_);
      writing_now_ = id;
    }
    drop_then(id, [&] {
      if (before_write_) before_write_(session);
      write_session(session);
    });
  }

  std::optional<Session> load(std::string_view id) override {
    std::shared_ptr<const Session> newest;
    {
      std::lock_guard lock(mutex_);
      if (auto it = queued_.find(std::string(id)); it != queued_.end())
        newest = it->second.session;
      else if (writing_ && writing_->id == id)
        newest = writing_;
    }
    if (newest) {
      // Read back outside the lock: the snapshot is immutable, and the
      // writer goes on meanwhile.
      try {
        return with_parsed_messages(*newest);
      } catch (...) {
        log_exception("session_load:" + std::string(id));
        return std::nullopt;
      }
    }
    return store::load(id);
  }

  std::vector<SessionInfo> list() override {
    std::vector<SessionInfo> infos = list_infos();
    std::vector<std::shared_ptr<const Session>> newer;
    {
      std::lock_guard lock(mutex_);
      if (writing_) newer.push_back(writing_);
      for (const auto& [id, q] : queued_) newer.push_back(q.session);
    }
    for (const auto& s : newer) {
      SessionInfo info{s->id, s->name, s->created_at, s->updated_at, s->parent_id};
      auto it = std::find_if(infos.begin(), infos.end(), [&](const SessionInfo& i) { return i.id == s->id; });
      if (it == infos.end())
        infos.push_back(std::move(info));
      else if (it->updated_at <= info.updated_at)
        *it = std::move(info);
    }
    std::stable_sort(infos.begin(), infos.end(),
                     [](const SessionInfo& a, const SessionInfo& b) { return a.updated_at > b.updated_at; });
    return infos;
  }

  void remove(std::string_view id) override {
    // Only a write of this very file is waited for: the picker deletes on
    // the event loop while other sessions may be being written.
    std::string key(id);
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !(writing_ && writing_->id == key) && writing_now_ != key; });
    queued_.erase(key);
    std::vector<std::function<void()>> ready = take_ready_waiters();
    std::exception_ptr failure;
    try {
      delete_session(key);  // under the lock: no write of it can start meanwhile
    } catch (...) {
      failure = std::current_exception();
    }
    lock.unlock();
    for (auto& done : ready) done();
    if (failure) std::rethrow_exception(failure);
  }

  void flush(std::function<void()> done) override {
    {
      std::lock_guard lock(mutex_);
      if (oldest_outstanding() <= last_seq_) {
        waiters_.emplace_back(last_seq_, std::move(done));
        return;
      }
    }
    done();
  }

  void wait_idle() override {
    std::unique_lock lock(mutex_);
    const uint64_t target = last_seq_;
    idle_.wait(lock, [&] { return oldest_outstanding() > target; });
  }

 private:
  // The number of the oldest save not yet written; past the last one when
  // none is outstanding. Called with mutex_ held.
  uint64_t oldest_outstanding() const {
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    if (writing_) oldest = writing_seq_;
    if (dropped_seq_) oldest = std::min(oldest, dropped_seq_);  // replaced by a write still running
    for (const auto& [id, q] : queued_) oldest = std::min(oldest, q.first_seq);
    return oldest;
  }

  // Drops the queued save of `id` and runs `act` (which writes its file) with
  // write_mutex_ held by the caller; then the flushes that waited for the
  // dropped save are done, whether `act` threw or not.
  template <class Act>
  void drop_then(const std::string& id, Act act) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = queued_.find(id); it != queued_.end()) {
        dropped_seq_ = it->second.first_seq;
        queued_.erase(it);
      }
    }
    struct Finish {
      FileSessionStore& store;
      ~Finish() {
        std::vector<std::function<void()>> ready;
        {
          std::lock_guard lock(store.mutex_);
          store.dropped_seq_ = 0;
          store.writing_now_.clear();
          ready = store.take_ready_waiters();
        }
        for (auto& done : ready) done();
      }
    } finish{*this};
    act();
  }

  // The flush callbacks whose saves are all written. Called with mutex_ held;
  // the caller runs them after releasing it.
  std::vector<std::function<void()>> take_ready_waiters() {
    std::vector<std::function<void()>> ready;
    const uint64_t oldest = oldest_outstanding();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->first < oldest) {
        ready.push_back(std::move(it->second));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    idle_.notify_all();
    return ready;
  }

  void run() {
    debuglog::set_thread_name("session-store");
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !order_.empty(); });
        if (order_.empty()) return;  // stopping, and everything is written
      }
      // The snapshot is taken only once no other write runs: a save_now
      // (or a deletion) in between has then already dropped an older one.
      std::unique_lock write(write_mutex_);
      {
        std::lock_guard lock(mutex_);
        std::string id = std::move(order_.front());
        order_.pop_front();
        auto it = queued_.find(id);
        if (it == queued_.end()) continue;  // deleted or written at once meanwhile
        writing_ = std::move(it->second.session);
        writing_seq_ = it->second.first_seq;
        queued_.erase(it);
      }
      std::string error;
      try {
        if (before_write_) before_write_(*writing_);
        write_session(*writing_);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown error";
      }
      // Reported before the save counts as done: whoever waited for it
      // (a flush, wait_idle) finds the failure already told.
      if (!error.empty()) {
        log("save_session: " + error, debuglog::Level::ERROR);
        if (on_error) on_error(writing_->id, error);
      }
      std::vector<std::function<void()>> ready;
      {
        std::lock_guard lock(mutex_);
        writing_.reset();
        ready = take_ready_waiters();
      }
      write.unlock();
      for (auto& done : ready) done();
    }
  }

  std::mutex mutex_;                 // the queue, the snapshot being written, the waiters
  std::condition_variable changed_;  // wakes the worker: a save queued, or stopping
  std::condition_variable idle_;     // wakes wait_idle
  std::mutex write_mutex_;           // held for every write or deletion of a file
  std::unordered_map<std::string, Queued> queued_;
  std::deque<std::string> order_;  // ids in the order their saves were first queued
  std::shared_ptr<const Session> writing_;
  uint64_t writing_seq_ = 0;
  uint64_t dropped_seq_ = 0;  // a queued save dropped by save_now, until its replacement is written
  std::string writing_now_;   // the session save_now is writing
  uint64_t last_seq_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters_;
  bool stopping_ = false;
  BeforeWrite before_write_;
  std::thread worker_;  // last: started once everything above exists
};

}  // namespace

std::shared_ptr<SessionStore> make_file_session_store(BeforeWrite before_write) {
  return std::make_shared<FileSessionStore>(std::move(before_write));
}

std::string set_session_title(SessionStore& store, const std::string& session_id, const std::string& title) {
  std::optional<Session> session = store.load(session_id);
  if (!session) return "Error: session not found: " + session_id;
  session->name = titled_session_name(*session, title);
  try {
    store.save_now(*session);
  } catch (const std::exception& e) {
    return std::string("Error saving session title: ") + e.what();
  }
  return "Title updated to: " + session->name;
}

}  // namespace zelkor::store
