#include "mcp/listing_wait.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "mcp/manager.h"

namespace zelkor::mcp {
namespace {

// What the end of a listing, told on a server's thread, reaches: the timer
// the waiting coroutine sleeps on, while it still sleeps there.
struct Waiter {
  std::mutex mutex;
  asio::steady_timer* timer = nullptr;
};

// Clears the waiter when the wait is over, however it ends (the loop may be
// torn down with the coroutine suspended): a late end of a listing then
// posts nothing.
struct Forget {
  std::shared_ptr<Waiter> waiter;
  ~Forget() {
    std::lock_guard lock(waiter->mutex);
    waiter->timer = nullptr;
  }
};

}  // namespace

asio::awaitable<void> listings_done(Manager& servers, std::chrono::milliseconds limit) {
  if (!servers.listing()) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto waiter = std::make_shared<Waiter>();
  waiter->timer = &timer;
  Forget forget{waiter};
  servers.when_listed([waiter] {
    std::lock_guard lock(waiter->mutex);
    if (!waiter->timer) return;
    // The timer is touched on its own loop only.
    asio::post(waiter->timer->get_executor(), [waiter] {
      std::lock_guard l(waiter->mutex);
      if (waiter->timer) waiter->timer->cancel();
    });
  });
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zelkor::mcp
