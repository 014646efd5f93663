#pragma once
// The application's side of checkpoints: the snapshots around each turn that
// may change the project, and the restores of /undo, /redo and /checkpoints.
//
// Every call into the snapshot store blocks on the disk, so all of them run
// on one worker thread of this object's own, one after the other: a turn's
// "after" snapshot is always taken before the next turn's "before" one, and
// a restore sees every snapshot asked for before it. The event loop only
// starts that work and, where it needs the answer, awaits it.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "checkpoints/checkpoints.h"

namespace zelkor::ui {

class SessionCheckpoints {
 public:
  /// What lives on the worker thread and is touched only there.
  struct Worker {
    checkpoints::Checkpoints store;
    /// The "before" snapshot of the turn that runs (nothing between turns).
    std::optional<checkpoints::PendingTurn> pending;
  };

  /// `on_off` is called on the loop, once, with the failure that turned
  /// checkpoints off (a read-only or full data folder).
  SessionCheckpoints(asio::any_io_executor loop, const std::filesystem::path& working_dir,
                     const std::filesystem::path& data_dir, std::function<void(const checkpoints::Error&)> on_off);
  /// Waits for the work started so far.
  ~SessionCheckpoints();
  SessionCheckpoints(const SessionCheckpoints&) = delete;
  SessionCheckpoints& operator=(const SessionCheckpoints&) = delete;

  /// Whether a storage failure turned checkpoints off for this session.
  bool off() const { return off_; }

  /// Starts the snapshot before a turn (or a shell escape) of `session` and
  /// returns at once; a turn still open is ended first.
  void begin(std::string session, std::string prompt);
  /// Waits until the snapshot begin() started is taken (at once when none is
  /// outstanding): what must hold before the turn's first tool runs.
  asio::awaitable<void> ready();
  /// Starts the snapshot after the turn and the turn's record; returns at once.
  void end();
  /// Waits for every snapshot started so far, ending an open turn first.
  asio::awaitable<void> flush();

  /// Runs `fn(Worker&)` on the worker after everything started before it and
  /// resumes on the loop with its result. Not a coroutine itself: the
  /// function object moves straight into the work, so that no copy of it is
  /// left in a coroutine frame.
  template <class F>
  asio::awaitable<std::invoke_result_t<F, Worker&>> run(F fn) {
    using R = std::invoke_result_t<F, Worker&>;
    auto worker = worker_;
    auto pool = pool_->get_executor();
    auto loop = loop_;
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [worker, pool, loop, fn = std::move(fn)](auto handler) mutable {
          auto work = asio::make_work_guard(loop);
          asio::post(pool, [worker, fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
            R result = fn(*worker);
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        asio::use_awaitable);
  }

  /// Reports a failure of a call run(): a storage failure turns checkpoints
  /// off (once). Call on the loop.
  void failed(const checkpoints::Error& error);

 private:
  /// Posts `fn` to the worker without waiting for it.
  void post(std::function<void(Worker&)> fn);

  asio::any_io_executor loop_;
  std::shared_ptr<Worker> worker_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::function<void(const checkpoints::Error&)> on_off_;
  bool off_ = false;
  /// begin() was called and ready() has not waited for it yet.
  bool outstanding_ = false;
  /// Between begin() and end().
  bool open_ = false;
  /// Failures posted back from the worker check it first: gone with this object.
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

}  // namespace zelkor::ui
