#pragma once
// The session store: one JSON file per saved conversation in the "sessions"
// folder of the data directory. The folder is the index; every save rewrites
// the whole file.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::store {

using Json = nlohmann::ordered_json;

/// One message as a session file holds it: the text of its object in the
/// messages list (from its opening brace on, without the indentation before
/// it) is `head`, then `body` written as a JSON string (when there is one),
/// then `tail`. Built once when the message is final and shared, immutable,
/// between the conversation it comes from and the store's writer, so that
/// handing a long session to the writer copies pointers. The body is the
/// message's own text, shared with the conversation's record: a long tool
/// result is kept once, and escaped when the file is written, on the store's
/// thread.
struct MessageText {
  std::string head;
  std::shared_ptr<const std::string> body;
  std::string tail;
};
using MessageTextPtr = std::shared_ptr<const MessageText>;

/// The file texts of a conversation's messages, in order, kept in shared
/// immutable runs of RUN messages: a save of a long conversation hands the
/// writer a pointer per run, and brings forward unchanged the runs of the
/// previous save whose messages all kept their texts.
class MessageTexts {
 public:
  static constexpr size_t RUN = 256;
  using Run = std::vector<MessageTextPtr>;

  MessageTexts() = default;
  explicit MessageTexts(const std::vector<MessageTextPtr>& texts) {
    update(texts.size(), [&](size_t i) -> const MessageTextPtr& { return texts[i]; });
  }

  /// Makes these the texts of `count` messages, the i-th being `text_of(i)`
  /// (a const MessageTextPtr&). A run whose every text is the one it holds
  /// already is kept; only the others are copied.
  template <class TextOf>
  void update(size_t count, TextOf text_of) {
    const size_t runs = (count + RUN - 1) / RUN;
    runs_.resize(runs);
    for (size_t r = 0; r < runs; ++r) {
      const size_t begin = r * RUN, end = std::min(count, begin + RUN);
      bool same = runs_[r] && runs_[r]->size() == end - begin;
      for (size_t i = begin; same && i < end; ++i) same = (*runs_[r])[i - begin].get() == text_of(i).get();
      if (same) continue;
      auto fresh = std::make_shared<Run>();
      fresh->reserve(end - begin);
      for (size_t i = begin; i < end; ++i) fresh->push_back(text_of(i));
      runs_[r] = std::move(fresh);
    }
    size_ = count;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    runs_.clear();
    size_ = 0;
  }
  const std::vector<std::shared_ptr<const Run>>& runs() const { return runs_; }

 private:
  std::vector<std::shared_ptr<const Run>> runs_;
  size_t size_ = 0;
};

/// The whole text: head, the body as a JSON string, tail.
std::string whole_text(const MessageText& piece);

/// The file text of `message`, a message in its persisted form, all in its head.
MessageTextPtr message_text(const Json& message);

/// The file text of `message` whose member `member` (at its top level, given
/// in `message` as the empty text) holds `body`. Throws std::logic_error
/// when `message` has no such member.
MessageTextPtr message_text(const Json& message, std::string_view member, std::shared_ptr<const std::string> body);

struct Session {
  std::string id;                  // 12 hex digits for sessions made here; the file name without ".json"
  std::string name;                // shown to the user
  std::vector<Json> messages;      // each in the persisted form (api::Message::to_dict)
  /// A session built for a save may give its messages in their file form
  /// instead: when this holds any, the file's messages are these, in order,
  /// and `messages` is not written.
  MessageTexts message_texts;
  double created_at = 0.0;         // seconds since the epoch
  double updated_at = 0.0;         // time of the last save
  std::string model;               // the model the session was created with
  std::string mode = "build";      // "build", "plan" or "chat"
  std::string compaction_summary;  // the latest compaction summary
  std::vector<Json> todos;         // {"content", "status"} items
  std::string parent_id;           // a subagent's session: the session that started it
  std::string agent;               // a subagent's session: the agent's name
};

/// A failure of save or delete, with the text the application shows.
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// "sessions" in the data directory, looked up anew on each call.
std::filesystem::path get_sessions_dir();

/// True for ids that can name a file inside the sessions folder and nothing
/// else: 1 to 128 ASCII letters, digits, "-" and "_". Ids from the command
/// line, tools or file names go through this before any file is touched.
bool is_valid_session_id(std::string_view id);

/// 12 lower-case hex digits (48 random bits).
std::string new_session_id();

/// The default name for a time: local "%Y-%m-%d %H:%M".
std::string default_session_name(double seconds_since_epoch);

/// Seconds since the epoch, with the fraction.
double now_seconds();

/// A new session, not yet saved. An empty name becomes the default name.
Session create_session(const std::string& name = "", const std::string& model = "", const std::string& mode = "build",
                       const std::string& parent_id = "", const std::string& agent = "");

/// Sets updated_at and writes "{id}.json" (write_session). Throws SessionError.
void save(Session& session);

/// Writes "{id}.json" as the session stands, through a temporary file and a
/// rename. The folder is made readable by its owner only (0700) and the file
/// is written with mode 0600, also where an older one was more open.
/// Throws SessionError.
void write_session(const Session& session);

/// "{creation time} - {title}", the creation time as local "%Y-%m-%d %H:%M"
/// (the current time for a session without one).
std::string titled_session_name(const Session& session, const std::string& title);

/// The session stored under `id`, or nothing when there is no such file, it
/// cannot be read, or `id` is not a valid id. Failures are logged.
std::optional<Session> load(std::string_view id);

/// Every readable session, most recently saved first; unreadable files are
/// logged and skipped. Never throws.
std::vector<Session> list_all();

/// What a list of sessions shows: the name and times, without the conversation.
struct SessionInfo {
  std::string id;
  std::string name;
  double created_at = 0.0;
  double updated_at = 0.0;
  std::string parent_id;  // a subagent's session: the session that started it
};

/// The sessions list_all would return, in its order, read without keeping
/// their conversations: a picker over thousands of long sessions holds only
/// their names.
std::vector<SessionInfo> list_infos();

/// Removes the session's file; nothing when there is none. Throws SessionError.
void delete_session(std::string_view id);

/// The sessions whose parent_id is `parent_id`, in the order of list_all.
std::vector<Session> list_children(std::string_view parent_id);

/// "broken" in the sessions folder: where unreadable session files are kept.
std::filesystem::path get_broken_sessions_dir();

/// How long a file stays in the broken folder.
inline constexpr double BROKEN_KEEP_SECONDS = 30 * 24 * 3600.0;

/// What the start-up clean-up did besides deleting.
struct CleanupReport {
  /// Unreadable files, moved into the broken folder (their new paths).
  std::vector<std::filesystem::path> moved;
  /// Sessions rebuilt from a file cut short, with the messages recovered.
  struct Recovered {
    std::string id;
    std::string name;
    size_t messages = 0;
  };
  std::vector<Recovered> recovered;
};

/// The start-up clean-up. A session file that cannot be read is never
/// deleted: it is moved into the broken folder (named "{file}.{seconds}"),
/// and when it is one of ours cut short, the messages up to the last
/// complete one are written back under its id. Readable files that still
/// carry a bare time-stamp name, or in which the model never answered with
/// text, are deleted. `keep_id` names a session that is not deleted whatever
/// it holds (the one about to be resumed). Files older than
/// BROKEN_KEEP_SECONDS leave the broken folder. Returns the number of files
/// deleted; `report`, when given, gets the moves and recoveries.
int cleanup_invalid(std::string_view keep_id = {}, CleanupReport* report = nullptr);

/// The session in `text`, a session file cut short (or damaged further on):
/// its id and name and every message up to the last complete one, and the
/// members after the messages that are whole. Nothing when the text is not
/// the beginning of a session file as save writes it, or holds no message.
std::optional<Session> recover_session_text(std::string_view text);

/// The exact text of a session file.
std::string session_file_text(const Session& session);

/// The session with its message_texts read back into `messages` (and
/// message_texts emptied), for readers of the messages. Throws
/// std::runtime_error when a text is not a JSON object.
Session with_parsed_messages(Session session);

/// Renames the stored session `session_id` to "{creation time} - {title}"
/// (local "%Y-%m-%d %H:%M"; the current time when it has none) and saves it.
/// Returns the set_title tool's answer: "Title updated to: {name}",
/// "Error: session not found: {id}" or "Error saving session title: {reason}".
std::string set_session_title(const std::string& session_id, const std::string& title);

}  // namespace zelkor::store
