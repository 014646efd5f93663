#include "cli/run_checkpoint.h"

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "checkpoints/checkpoints.h"
#include "core/paths.h"

namespace zelkor::cli {
namespace {

namespace fs = std::filesystem;
using checkpoints::Checkpoints;
using checkpoints::PendingTurn;

/// Runs `fn` on a thread of its own and resumes the awaiting coroutine on its
/// loop with the result. The loop is kept running until then.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_worker(F fn) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [ex, fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(ex);
        std::thread([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
          R result = fn();
          auto loop = work.get_executor();
          asio::post(loop, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        }).detach();
      },
      asio::use_awaitable);
}

fs::path working_dir() {
  std::error_code ec;
  return fs::current_path(ec);  // empty when it is gone: the store says so
}

std::string counts(const checkpoints::Turn& t) {
  size_t n = t.changes.size();
  return std::to_string(n) + (n == 1 ? " file" : " files") + " (+" + std::to_string(t.added_lines()) + " -" +
         std::to_string(t.removed_lines()) + ")";
}

}  // namespace

struct RunCheckpoint::State {
  Checkpoints store{working_dir(), paths::data_dir()};
  std::string prompt;
  std::mutex mutex;  // finish() may come from a signal handler while a snapshot runs
  bool started = false;
  bool off = false;
  std::optional<PendingTurn> pending;

  void turn_off(const checkpoints::Error& e) {
    off = true;
    std::cerr << "Checkpoints are off for this run: " << e.message << "\n";
  }
};

RunCheckpoint::RunCheckpoint(std::string prompt) : state_(std::make_unique<State>()) {
  state_->prompt = std::move(prompt);
}

RunCheckpoint::~RunCheckpoint() = default;

asio::awaitable<void> RunCheckpoint::before_tools() {
  State& s = *state_;
  if (s.started) co_return;
  s.started = true;
  // The snapshot is kept by the worker itself, so that a finish() from a
  // signal handler that blocks the loop still finds it.
  co_await on_worker([&s] {
    std::lock_guard lock(s.mutex);
    auto begun = s.store.begin_turn(RUN_CHECKPOINT_SESSION, s.prompt);
    if (begun)
      s.pending = std::move(*begun);
    else
      s.turn_off(begun.error());
    return 0;
  });
}

void RunCheckpoint::finish() {
  State& s = *state_;
  // On a thread of its own: the caller may be the event loop's signal handler.
  std::thread([&s] {
    std::lock_guard lock(s.mutex);
    if (!s.pending) return;
    auto recorded = s.store.end_turn(*s.pending);
    s.pending.reset();
    if (!recorded)
      s.turn_off(recorded.error());
    else if (*recorded)
      std::cerr << "Changed " << counts(**recorded) << "; 'zelkor undo' restores them.\n";
  }).join();
}

int cmd_undo(const std::vector<std::string>& args) {
  bool force = false;
  for (const std::string& a : args) {
    if (a == "--force") {
      force = true;
      continue;
    }
    std::cerr << "Error: unknown option '" << a << "'\nUsage: zelkor undo [--force]\n";
    return 1;
  }
  Checkpoints store(working_dir(), paths::data_dir());
  auto plan = store.plan_undo(RUN_CHECKPOINT_SESSION);
  if (!plan) {
    if (plan.error().kind == checkpoints::Error::Kind::nothing) {
      std::cerr << "Nothing to undo in " << store.project_root().string() << "\n";
    } else {
      std::cerr << "Error: " << plan.error().message << "\n";
    }
    return 1;
  }
  if (!plan->edited.empty() && !force) {
    std::cerr << "These files changed since the run; undo would overwrite them:\n";
    for (const std::string& p : plan->edited) std::cerr << "  " << p << "\n";
    std::cerr << "Run 'zelkor undo --force' to restore them anyway.\n";
    return 1;
  }
  auto done = store.undo(RUN_CHECKPOINT_SESSION);
  if (!done) {
    std::cerr << "Error: " << done.error().message << "\n";
    return 1;
  }
  if (done->restored.empty() && done->failed.empty()) std::cout << "Nothing to restore: the files are as before the run.\n";
  for (const std::string& p : done->restored) std::cout << "Restored " << p << "\n";
  for (const auto& f : done->failed) std::cerr << "Could not restore " << f.path << ": " << f.message << "\n";
  return done->failed.empty() ? 0 : 1;
}

}  // namespace zelkor::cli
