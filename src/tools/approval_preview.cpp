#include "tools/approval_preview.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "core/debuglog.h"
#include "tools/worker_state.h"

namespace zelkor::tools {

asio::awaitable<ApprovalView> approval_view_off_loop(std::string tool, Json args, std::filesystem::path cwd,
                                                     std::string subagent) {
  auto state = std::make_shared<WorkerState<ApprovalView>>();
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  state->loop = timer.get_executor();
  state->timer = &timer;
  AbandonOnExit<ApprovalView> abandon{state};

  std::thread([state, tool = std::move(tool), args = std::move(args), cwd = std::move(cwd),
               subagent = std::move(subagent)] {
    debuglog::set_thread_name("approval-view");
    ApprovalView view;
    std::exception_ptr error;
    try {
      view = approval_view(tool, args, cwd, subagent);
    } catch (...) {
      error = std::current_exception();
    }
    WorkerState<ApprovalView>::finish(state, std::move(view), error);
  }).detach();

  // Woken by the thread's post, which runs on this loop only once the wait
  // has begun; an earlier end of the thread is seen all the same.
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::unique_lock lock(state->mutex);
  if (!state->done) throw asio::system_error(asio::error::operation_aborted);
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->result);
}

}  // namespace zelkor::tools
