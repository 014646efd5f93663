#pragma once
// What a worker thread and the coroutine on the event loop that waits for it
// share. The waiter sleeps on a timer; the worker, once done, posts the
// timer's cancellation to the loop, but only while the waiter is still
// there: once it has given up (a time limit, a cancellation, the loop gone)
// nothing touches the loop again. Internal to src/tools.
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <mutex>

namespace zelkor::tools {

template <class T>
struct WorkerState {
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;
  T result{};
  std::exception_ptr error;
  asio::any_io_executor loop;
  asio::steady_timer* timer = nullptr;  // valid while not abandoned

  /// Called by the worker with its outcome.
  static void finish(const std::shared_ptr<WorkerState>& state, T result, std::exception_ptr error) {
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->result = std::move(result);
    state->error = error;
    if (state->abandoned) return;
    asio::post(state->loop, [state] {
      std::lock_guard lock(state->mutex);
      if (!state->abandoned && state->timer) state->timer->cancel();
    });
  }
};

/// Held by the waiter: its end, however it comes, abandons the worker.
template <class T>
struct AbandonOnExit {
  std::shared_ptr<WorkerState<T>> state;
  ~AbandonOnExit() {
    std::lock_guard lock(state->mutex);
    state->abandoned = true;
    state->timer = nullptr;
  }
};

}  // namespace zelkor::tools
