#pragma once
// Runs an awaitable to completion on a fresh event loop (tests only).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace zelkor::tools::fakes {

template <class T>
T run_on_loop(asio::awaitable<T> task, asio::io_context* io_in = nullptr) {
  asio::io_context own;
  asio::io_context& io = io_in ? *io_in : own;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace zelkor::tools::fakes
