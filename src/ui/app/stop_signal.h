#pragma once
// What wakes a turn that waits for the model when the user stops it: a timer
// that never expires by itself and is cancelled to fire.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace zelkor::ui {

struct StopSignal {
  explicit StopSignal(asio::any_io_executor ex) : timer(ex) { reset(); }
  /// Armed again for the next turn.
  void reset() {
    fired = false;
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  void fire() {
    fired = true;
    timer.cancel();
  }
  /// Completes when fired (at once when it already was).
  asio::awaitable<void> wait() {
    if (fired) co_return;
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::steady_timer timer;
  bool fired = false;
};

}  // namespace zelkor::ui
