#include "tools/dispatch.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/debuglog.h"
#include "core/loop_thread.h"
#include "core/json_text.h"
#include "tools/args.h"

namespace zelkor::tools {
namespace {

using namespace std::chrono_literals;

const ToolTable& table_or_empty(const ToolTablePtr& tools) {
  static const ToolTable empty;
  return tools ? *tools : empty;
}

std::string join_sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

/// What a worker thread and the waiting coroutine share. The worker posts
/// its completion to the loop only while the waiter is still there: once the
/// waiter has given up (time-out, cancellation, loop gone) nothing touches
/// the loop again.
struct WorkerState {
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;
  std::string result;
  std::exception_ptr error;
  asio::any_io_executor loop;
  asio::steady_timer* timer = nullptr;  // valid while not abandoned
};

struct AbandonOnExit {
  std::shared_ptr<WorkerState> state;
  ~AbandonOnExit() {
    std::lock_guard lock(state->mutex);
    state->abandoned = true;
    state->timer = nullptr;
  }
};

// The worker holds its own copy of the context and a share of the abort flag:
// a call that outlives its time limit never reaches into the caller's state.
void start_worker(const std::shared_ptr<WorkerState>& state, std::string name, Executor execute, Json args,
                  AbortFlagPtr abort, ToolContext context) {
  std::thread([state, name = std::move(name), execute = std::move(execute), args = std::move(args),
               abort = std::move(abort), context = std::move(context)]() mutable {
    debuglog::set_thread_name(("tool:" + name).substr(0, 15));
    context.abort = abort.get();
    std::string result;
    std::exception_ptr error;
    try {
      result = execute(args, context);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->result = std::move(result);
    state->error = error;
    if (state->abandoned) return;
    asio::post(state->loop, [state] {
      std::lock_guard lock(state->mutex);
      if (!state->abandoned && state->timer) state->timer->cancel();
    });
  }).detach();
}

std::string executor_failure(const std::string& name, std::exception_ptr error, const std::string& tag) {
  log_exception(tag + ":" + name, error);
  return "Error executing " + name + ": " + debuglog::message_of(error);
}

}  // namespace

TimeLimit detail::_time_limit_for(std::string_view name, const Json& args) {
  if (name != "bash") return {120.0, "120"};
  double ms = 120000.0;
  if (args.is_object()) {
    auto it = args.find("timeout");
    if (it != args.end()) {
      if (!it->is_number()) return {120.0, "120"};
      ms = it->get<double>();
    }
  }
  double seconds = std::clamp(ms / 1000.0, 1.0, 600.0);
  if (std::isnan(seconds)) seconds = 120.0;
  return {seconds, json_text::float_repr(seconds)};
}

asio::awaitable<std::string> execute_tool_async(const ToolTable& tools, std::string name, Json args, AskFn ask,
                                                AbortFlagPtr abort_event, std::optional<Mode> mode,
                                                ToolContext context) {
  const ToolRecord* found = tools.find_tool(name);
  if (!found) co_return unknown_tool_message(tools, name);
  // Copy what the call needs: the record may not outlive a hung worker.
  const std::string canonical = found->name;
  Executor execute = found->execute;
  const bool takes_abort = found->takes_abort;
  std::shared_ptr<const LoopExecutor> loop_execute = found->loop_execute;

  if (mode) {
    if (std::find(mode->tools.begin(), mode->tools.end(), canonical) == mode->tools.end())
      co_return "Error: Tool '" + canonical + "' is not allowed in '" + mode->name +
          "' mode. Allowed tools: " + join_sorted(mode->tools);
  }

  ArgsResult normalized = normalize_tool_args(tools, canonical, args);
  if (!normalized.ok()) co_return *normalized.error;

  if (loop_execute) {
    try {
      co_return co_await loop_execute->run(normalized.value, ask);
    } catch (...) {
      co_return executor_failure(canonical, std::current_exception(), "execute_tool_async");
    }
  }
  if (!execute) co_return "Error executing " + canonical + ": tool has no executor";

  TimeLimit limit = detail::_time_limit_for(canonical, normalized.value);
  double wait_seconds = limit.seconds + (canonical == "bash" ? BASH_TIMEOUT_GRACE_SECONDS : 0.0);

  auto loop = co_await asio::this_coro::executor;
  auto state = std::make_shared<WorkerState>();
  state->loop = loop;
  asio::steady_timer timer(loop);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(wait_seconds)));
  state->timer = &timer;
  AbandonOnExit guard{state};

  try {
    start_worker(state, canonical, std::move(execute), std::move(normalized.value),
                 takes_abort ? abort_event : nullptr, std::move(context));
  } catch (...) {
    // No thread could be started (resources exhausted).
    co_return executor_failure(canonical, std::current_exception(), "execute_tool_async");
  }

  bool finished;
  {
    std::lock_guard lock(state->mutex);
    finished = state->done;
  }
  asio::error_code ec;
  if (!finished) co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  std::string result;
  std::exception_ptr error;
  {
    std::lock_guard lock(state->mutex);
    finished = state->done;
    if (finished) {
      result = std::move(state->result);
      error = state->error;
    }
  }
  if (finished) {
    if (error) co_return executor_failure(canonical, error, "execute_tool_async");
    co_return result;
  }
  if (ec == asio::error::operation_aborted) {
    // The awaiting task was cancelled; the worker runs on unobserved.
    throw asio::system_error(ec);
  }
  std::string message = "tool timed out after " + limit.text + "s";
  log_exception("execute_tool_async_timeout:" + canonical, std::make_exception_ptr(std::runtime_error(message)));
  co_return "Error executing " + canonical + ": " + message;
}

namespace {

asio::awaitable<std::string> call_result(const api::ToolCall& call, const std::shared_ptr<const ExecuteOptions>& options) {
  ArgsResult parsed = parse_tool_arguments(call.name, std::string_view(call.arguments));
  if (!parsed.ok()) co_return *parsed.error;
  const ToolTable& tools = table_or_empty(options->tools);
  std::string canonical = tools.resolve_tool_name(call.name);
  if (options->allowed) {
    std::optional<std::string> refusal = options->allowed(canonical);
    if (refusal && !refusal->empty()) co_return *refusal;
  }
  ArgsResult normalized = normalize_tool_args(tools, canonical, parsed.value);
  if (!normalized.ok()) co_return *normalized.error;
  std::string result = co_await execute_tool_async(tools, canonical, normalized.value, options->ask,
                                                   options->abort_event, options->mode, options->context);
  if (options->post_process) result = co_await options->post_process(canonical, normalized.value, std::move(result));
  co_return result;
}

asio::awaitable<std::string> run_one_call(api::ToolCall call, std::shared_ptr<const ExecuteOptions> options) {
  std::string result = co_await call_result(call, options);
  if (options->on_done) options->on_done(call, result);
  co_return result;
}

struct ParallelState {
  size_t pending = 0;
  std::vector<std::optional<std::string>> results;
  std::exception_ptr first_error;
  asio::steady_timer* timer = nullptr;  // null once the waiter is gone
};

}  // namespace

asio::awaitable<std::map<std::string, std::string>> execute_tool_calls(std::vector<api::ToolCall> calls,
                                                                      ExecuteOptions options_in) {
  auto options = std::make_shared<const ExecuteOptions>(std::move(options_in));
  std::map<std::string, std::string> results;
  std::vector<size_t> parallel, sequential;
  for (size_t i = 0; i < calls.size(); ++i)
    (is_parallel_safe(table_or_empty(options->tools).resolve_tool_name(calls[i].name)) ? parallel : sequential)
        .push_back(i);

  if (!parallel.empty() && !(options->aborted && options->aborted())) {
    auto loop = co_await asio::this_coro::executor;
    auto state = std::make_shared<ParallelState>();
    state->pending = parallel.size();
    state->results.resize(parallel.size());
    asio::steady_timer timer(loop, asio::steady_timer::time_point::max());
    state->timer = &timer;
    struct Detach {
      std::shared_ptr<ParallelState> s;
      ~Detach() { s->timer = nullptr; }
    } detach{state};
    for (size_t k = 0; k < parallel.size(); ++k) {
      asio::co_spawn(loop, run_one_call(calls[parallel[k]], options),
                     [state, k](std::exception_ptr error, std::string result) {
                       if (error) {
                         if (!state->first_error) state->first_error = error;
                       } else {
                         state->results[k] = std::move(result);
                       }
                       if (--state->pending == 0 && state->timer) state->timer->cancel();
                     });
    }
    while (state->pending > 0) {
      asio::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (state->pending > 0 && ec == asio::error::operation_aborted) {
        // Cancelled from outside (the turn stopped); the calls run on.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(ec);
      }
    }
    if (state->first_error) std::rethrow_exception(state->first_error);
    for (size_t k = 0; k < parallel.size(); ++k)
      if (state->results[k]) results[calls[parallel[k]].id] = std::move(*state->results[k]);
  }

  for (size_t i : sequential) {
    if (options->aborted && options->aborted()) break;
    results[calls[i].id] = co_await run_one_call(calls[i], options);
  }
  co_return results;
}

std::string execute_tool(const ToolTable& tools, std::string_view name, const Json& args, const AskFn& ask,
                         const ToolContext& context) {
  const ToolRecord* found = tools.find_tool(name);
  if (!found) return unknown_tool_message(tools, name);
  const std::string canonical = found->name;
  Executor execute = found->execute;
  auto loop_execute = found->loop_execute;
  ArgsResult normalized = normalize_tool_args(tools, canonical, args);
  if (!normalized.ok()) return *normalized.error;
  try {
    if (loop_execute) {
      if (on_event_loop_thread()) return "(question tool requires async context)";
      asio::io_context io;
      std::string result;
      std::exception_ptr error;
      asio::co_spawn(io, loop_execute->run(normalized.value, ask), [&](std::exception_ptr e, std::string r) {
        error = e;
        result = std::move(r);
      });
      {
        LoopThreadScope loop_thread;
        io.run();
      }
      if (error) std::rethrow_exception(error);
      return result;
    }
    if (!execute) return "Error executing " + canonical + ": tool has no executor";
    ToolContext call_context = context;
    call_context.abort = nullptr;
    return execute(normalized.value, call_context);
  } catch (...) {
    return executor_failure(canonical, std::current_exception(), "execute_tool");
  }
}

}  // namespace zelkor::tools
