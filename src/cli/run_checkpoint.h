#pragma once
// Checkpoints for the command line: `zelkor run --checkpoint` snapshots the
// project before its first tool round and after the run, and `zelkor undo`
// takes the newest such run back. All runs in a project share one record, so
// a second undo takes back the run before.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

namespace zelkor::cli {

/// The record that the runs of a project share in its checkpoints.
inline constexpr const char* RUN_CHECKPOINT_SESSION = "run";

/// The checkpoints of one run. The snapshots are taken on a worker thread;
/// a failure is said once on stderr ("Checkpoints are off for this run: ...")
/// and the run goes on without them.
class RunCheckpoint {
 public:
  explicit RunCheckpoint(std::string prompt);
  ~RunCheckpoint();
  RunCheckpoint(const RunCheckpoint&) = delete;
  RunCheckpoint& operator=(const RunCheckpoint&) = delete;

  /// Before each tool round; only the first one takes the snapshot.
  asio::awaitable<void> before_tools();
  /// After the run, however it ended (also from a signal handler): takes the
  /// second snapshot and records the run when it changed files, then says so
  /// on stderr. Blocks until done; does nothing a second time or when no
  /// snapshot was taken before.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// `zelkor undo [--force]`: restores what the newest run with --checkpoint in
/// this project changed and prints the paths. Without --force it refuses when
/// one of them changed since that run. Returns the exit status.
int cmd_undo(const std::vector<std::string>& args);

}  // namespace zelkor::cli
