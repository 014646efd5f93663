#pragma once
// The tests' one way to run a coroutine to completion on an event loop.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>

#include "core/loop_thread.h"

namespace zelkor::testing {

template <class T, class Make>
T run_async(asio::io_context& loop, Make make) {
  auto future = asio::co_spawn(loop, make(), asio::use_future);
  loop.restart();
  LoopThreadScope loop_thread;
  loop.run();
  return future.get();
}

/// Runs `task` on `loop` (a fresh one when none is given) until it is done
/// and returns its value; its failure is rethrown.
template <class T>
T run_on_loop(asio::awaitable<T> task, asio::io_context* loop = nullptr) {
  asio::io_context own;
  return run_async<T>(loop ? *loop : own, [&] { return std::move(task); });
}

}  // namespace zelkor::testing
