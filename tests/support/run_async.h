#pragma once
// Runs one coroutine to completion on a fresh io_context, for tests.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>

namespace zelkor::testing {

template <class T, class Make>
T run_async(asio::io_context& loop, Make make) {
  auto future = asio::co_spawn(loop, make(), asio::use_future);
  loop.restart();
  loop.run();
  return future.get();
}

}  // namespace zelkor::testing
