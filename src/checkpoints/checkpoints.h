#pragma once
// Checkpoints: snapshots of a project's files, so that what a turn changed
// (through the file tools or through shell commands alike) can be taken back.
//
// The snapshots live in a shadow git repository of the data directory,
// "checkpoints/{16 hex digits}/" (a hash of the project root's real path),
// whose work tree is the project root. The project's own ".git" is never
// written: its ignore rules and ".git/info/exclude" are read, nothing else.
// Left out of every snapshot: ignored files, files over 10 MiB, sockets,
// FIFOs and device files (reported as skipped), nested repositories' files.
// Symbolic links are stored as links and never followed.
//
// Threads: every call blocks on the file system and the repository, from a
// few milliseconds (an unchanged tree) to seconds (the first snapshot of a
// large tree). Run them on a worker thread, never on the event loop. They
// are safe from several threads and several processes at once: each call
// holds the project's repository lock for its duration.
//
// Failures are values, never exceptions: a full disk or a read-only data
// folder comes back as an Error of kind storage, which the caller turns into
// one notification and stops taking checkpoints for the session.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelkor::checkpoints {

struct Error {
  enum class Kind {
    storage,    ///< the repository cannot be read or written (read-only or full data folder, damage, no libgit2)
    nothing,    ///< nothing to undo, or nothing to redo
    not_found,  ///< the session has no turn of that id
    invalid,    ///< an argument that cannot name anything (a session id outside the id alphabet)
  };
  Kind kind = Kind::storage;
  std::string message;
};

/// A value or the Error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// What a turn did to one path.
enum class ChangeKind { added, modified, deleted };

struct ChangedPath {
  std::string path;  ///< relative to the project root, "/" between folders
  ChangeKind kind = ChangeKind::modified;
  int added_lines = 0;    ///< 0 for binary files
  int removed_lines = 0;  ///< 0 for binary files
  bool binary = false;
};

/// A file a snapshot left out on purpose.
struct Skipped {
  std::string path;
  /// "larger than 10 MiB", "socket", "FIFO", "device", "nested repository",
  /// "unreadable", or "changing while read" (another program was writing it:
  /// the snapshot keeps what the previous one had of it)
  std::string reason;
};

/// One recorded turn: the project before and after it.
struct Turn {
  int id = 0;          ///< 1, 2, ... within the session, never reused
  double time = 0.0;   ///< when the turn began, seconds since the epoch
  std::string prompt;  ///< what started the turn, as given (a picker shows its first line)
  std::string before;  ///< commit id of the snapshot before the turn (40 hex digits)
  std::string after;   ///< commit id of the snapshot after it
  std::vector<ChangedPath> changes;  ///< sorted by path
  std::vector<Skipped> skipped;      ///< what the after snapshot left out
  bool undone = false;               ///< taken back by an undo or a restore, and not redone
  int added_lines() const;
  int removed_lines() const;
};

/// A snapshot taken when a turn begins; end_turn() completes the record.
struct PendingTurn {
  std::string session;
  std::string prompt;
  double time = 0.0;
  std::string before;  ///< commit id
  std::vector<Skipped> skipped;
};

/// One line of a turn's diff, for display: the kind decides the colour.
struct DiffLine {
  enum class Kind {
    hunk,     ///< "@@ -1,3 +1,4 @@ ..."
    context,  ///< unchanged line, text without the leading blank
    added,    ///< text without the "+"
    removed,  ///< text without the "-"
    note,     ///< "No newline at end of file", "Binary file changed"
  };
  Kind kind = Kind::context;
  std::string text;  ///< without its line end
  int old_line = 0;  ///< line number before the turn; 0 for added lines, hunks and notes
  int new_line = 0;  ///< line number after it; 0 for removed lines, hunks and notes
};

struct FileDiff {
  std::string path;
  ChangeKind kind = ChangeKind::modified;
  bool binary = false;
  std::vector<DiffLine> lines;
};

/// What a restore would do, to show before it does it.
struct RestorePlan {
  std::vector<int> turns;          ///< the turns it takes back (or brings back, for a redo), newest first
  std::vector<std::string> paths;  ///< every path it would write or remove, sorted
  /// Of those, the paths whose current content differs from the session's
  /// last snapshot: the user (or another program) changed them since. The
  /// caller asks before restoring when this is not empty.
  std::vector<std::string> edited;
};

struct RestoreFailure {
  std::string path;
  std::string message;  ///< "Permission denied", "No space left on device", ...
};

struct RestoreResult {
  std::vector<int> turns;             ///< as in the plan
  std::vector<std::string> restored;  ///< paths written, recreated or removed, sorted
  std::vector<RestoreFailure> failed; ///< paths left as they were; the others are restored all the same
};

/// The folder whose files a session in `working_dir` changes: the nearest
/// folder upward that holds ".git" (a folder or a file), else `working_dir`
/// itself; links resolved. Empty when `working_dir` does not exist.
std::filesystem::path find_project_root(const std::filesystem::path& working_dir);

/// The checkpoints of one project. Cheap to make: nothing is read or created
/// until the first call that needs the repository.
class Checkpoints {
 public:
  /// `data_dir` holds the "checkpoints" folder (normally paths::data_dir()).
  Checkpoints(const std::filesystem::path& working_dir, const std::filesystem::path& data_dir);

  /// The project root (find_project_root), and the shadow repository's folder.
  const std::filesystem::path& project_root() const { return root_; }
  const std::filesystem::path& repository_dir() const { return repo_dir_; }

  /// Snapshots the project before a turn. A new commit is made only when the
  /// tree differs from the session's previous snapshot.
  Result<PendingTurn> begin_turn(std::string_view session, std::string_view prompt);
  /// Snapshots the project after the turn and records it when the tree
  /// changed (nullopt: the turn changed nothing, no record). Either way a
  /// redo of an earlier undo is no longer offered: a turn ran in between.
  Result<std::optional<Turn>> end_turn(const PendingTurn& pending);

  /// The session's recorded turns, newest first (none for an unknown session).
  Result<std::vector<Turn>> turns(std::string_view session);
  /// The diff of one turn (before to after), files sorted by path.
  Result<std::vector<FileDiff>> diff(std::string_view session, int turn);

  /// What undo() would do: take back the newest turn not undone yet.
  Result<RestorePlan> plan_undo(std::string_view session);
  /// What restore_before() would do: take back `turn` and every later turn
  /// not undone yet, each path to its content before `turn`.
  Result<RestorePlan> plan_restore_before(std::string_view session, int turn);
  /// What redo() would do: re-apply what the last undo or restore took back.
  Result<RestorePlan> plan_redo(std::string_view session);

  /// Each commits the project's current state first (so that a redo can bring
  /// it back), then restores: changed files get their earlier content and
  /// mode, deleted ones are recreated, created ones removed, and folders that
  /// a removal leaves empty and that did not exist before are removed. A path
  /// that fails is reported and left alone; the others are restored anyway.
  /// They do not ask: the caller shows plan_*().edited first.
  Result<RestoreResult> undo(std::string_view session);
  Result<RestoreResult> restore_before(std::string_view session, int turn);
  Result<RestoreResult> redo(std::string_view session);

  /// The session of this project whose newest turn not undone is the newest
  /// of all ("" when none): what a bare "undo" from the command line takes back.
  Result<std::string> latest_session();

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path root_;
  std::filesystem::path repo_dir_;
};

/// Drops a deleted session's checkpoints from every project: its records go,
/// its commits become unreachable and their objects are pruned; a project's
/// repository with no session left is removed whole. Nothing to do is no error.
std::optional<Error> forget_session(const std::filesystem::path& data_dir, std::string_view session);

/// Maximum size of a file a snapshot keeps.
inline constexpr long long MAX_FILE_BYTES = 10LL * 1024 * 1024;

}  // namespace zelkor::checkpoints
