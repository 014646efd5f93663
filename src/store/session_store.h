#pragma once
// Where the application keeps its sessions: save, load, list and delete
// behind one small interface, so that saves can leave the event loop (the
// file store writes on a thread of its own) and tests can use a store in
// memory.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/session.h"

namespace zelkor::store {

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  /// Stores the session as it is now, with updated_at set to the current
  /// time. The file store only queues it: the write happens later, and a
  /// later save of the same session replaces a queued one (the last save
  /// wins). A failure goes to on_error.
  virtual void save(Session session) = 0;

  /// Stores the session at once, on the calling thread, after any write in
  /// progress; a queued save of the same session is dropped (this one is
  /// newer). Throws SessionError. For callers off the event loop that must
  /// know the outcome (the set_title tool).
  virtual void save_now(Session session) = 0;

  /// The newest content of the session: a queued save's, else the file's.
  virtual std::optional<Session> load(std::string_view id) = 0;

  /// What list_infos gives, with the queued saves and deletions applied,
  /// most recently saved first.
  virtual std::vector<SessionInfo> list() = 0;

  /// Drops the session's queued save and removes its file. Throws
  /// SessionError ("Cannot delete session file: …").
  virtual void remove(std::string_view id) = 0;

  /// Calls `done` once every save asked for before has been written (or has
  /// failed): at once when there is none, else on the store's thread.
  virtual void flush(std::function<void()> done) = 0;

  /// Blocks until every save asked for before has been written.
  virtual void wait_idle() = 0;

  /// Where a failed save is reported, with the session's id and the error's
  /// text ("Cannot write session file …"); called on the store's thread. Set
  /// it before the first save.
  std::function<void(const std::string& id, const std::string& error)> on_error;
};

/// Called on the writing thread just before each write of a session file,
/// with the content about to be written (tests count and pace the writes).
using BeforeWrite = std::function<void(const Session& session)>;

/// The session files of the data directory. Saves are written on a worker
/// thread, one file at a time, each session's newest content last; the
/// destructor writes whatever is still queued before it returns.
std::shared_ptr<SessionStore> make_file_session_store(BeforeWrite before_write = {});

/// set_session_title through a store: the stored session renamed to
/// "{creation time} - {title}" and saved at once (save_now). The same
/// answers as set_session_title.
std::string set_session_title(SessionStore& store, const std::string& session_id, const std::string& title);

}  // namespace zelkor::store
