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
#include "tools/worker_state.h"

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

// The worker holds its own copy of the context and a share of the abort flag:
// a call that outlives its time limit never reaches into the caller's state.
using ToolWorker = WorkerState<ToolResult>;

void start_worker(const std::shared_ptr<ToolWorker>& state, std::string name, Executor execute, Json args,
                  AbortFlagPtr abort, ToolContext context) {
  std::thread([state, name = std::move(name), execute = std::move(execute), args = std::move(args),
               abort = std::move(abort), context = std::move(context)]() mutable {
    debuglog::set_thread_name(("tool:" + name).substr(0, 15));
    context.abort = abort.get();
    ToolResult result;
    std::exception_ptr error;
    try {
      result = execute(args, context);
    } catch (...) {
      error = std::current_exception();
    }
    ToolWorker::finish(state, std::move(result), error);
  }).detach();
}

ToolResult executor_failure(const std::string& name, std::exception_ptr error, const std::string& tag) {
  log_exception(tag + ":" + name, error);
  return ToolResult::error("Error executing " + name + ": " + debuglog::message_of(error));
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

namespace {

// A call looked up, checked against the mode and normalized: what running it
// takes, or (in `answer`) the result of a call that does not run.
struct PreparedCall {
  std::string canonical;
  Executor execute;
  bool takes_abort = false;
  std::shared_ptr<const LoopExecutor> loop_execute;
  double time_limit = 0;  // the record's own limit; 0: the dispatcher's
  Json args;
  std::optional<ToolResult> answer;
};

// Copies what the call needs: the record may not outlive a hung worker.
PreparedCall prepare_call(const ToolTable& tools, const std::string& name, const Json& args,
                          const std::optional<Mode>& mode) {
  PreparedCall p;
  const ToolRecord* found = tools.find_tool(name);
  if (!found) {
    p.canonical = name;
    p.answer = ToolResult::error(unknown_tool_message(tools, name));
    return p;
  }
  p.canonical = found->name;
  p.execute = found->execute;
  p.takes_abort = found->takes_abort;
  p.loop_execute = found->loop_execute;
  p.time_limit = found->time_limit;
  if (mode && std::find(mode->tools.begin(), mode->tools.end(), p.canonical) == mode->tools.end()) {
    p.answer = ToolResult::with(Outcome::denied, "Error: Tool '" + p.canonical + "' is not allowed in '" + mode->name +
                                                     "' mode. Allowed tools: " + join_sorted(mode->tools));
    return p;
  }
  ArgsResult normalized = normalize_tool_args(tools, p.canonical, args);
  if (!normalized.ok())
    p.answer = ToolResult::error(*normalized.error);
  else
    p.args = std::move(normalized.value);
  return p;
}

asio::awaitable<ToolResult> run_prepared(PreparedCall call, AskFn ask, AbortFlagPtr abort_event,
                                         ToolContext context) {
  if (call.answer) co_return std::move(*call.answer);
  const std::string& canonical = call.canonical;
  if (call.loop_execute) {
    try {
      co_return co_await call.loop_execute->run(call.args, ask);
    } catch (...) {
      co_return executor_failure(canonical, std::current_exception(), "execute_tool_async");
    }
  }
  if (!call.execute) co_return ToolResult::error("Error executing " + canonical + ": tool has no executor");

  TimeLimit limit = call.time_limit > 0 ? TimeLimit{call.time_limit, json_text::float_repr(call.time_limit)}
                                        : detail::_time_limit_for(canonical, call.args);
  double wait_seconds = limit.seconds + (canonical == "bash" ? BASH_TIMEOUT_GRACE_SECONDS : 0.0);

  auto loop = co_await asio::this_coro::executor;
  auto state = std::make_shared<ToolWorker>();
  state->loop = loop;
  asio::steady_timer timer(loop);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(wait_seconds)));
  state->timer = &timer;
  AbandonOnExit<ToolResult> guard{state};

  try {
    start_worker(state, canonical, std::move(call.execute), std::move(call.args),
                 call.takes_abort ? abort_event : nullptr, std::move(context));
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

  ToolResult result;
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
  co_return ToolResult::with(Outcome::timed_out, "Error executing " + canonical + ": " + message);
}

}  // namespace

asio::awaitable<ToolResult> execute_tool_async(const ToolTable& tools, std::string name, Json args, AskFn ask,
                                               AbortFlagPtr abort_event, std::optional<Mode> mode,
                                               ToolContext context) {
  PreparedCall call = prepare_call(tools, name, args, mode);
  co_return co_await run_prepared(std::move(call), std::move(ask), std::move(abort_event), std::move(context));
}

namespace {

// One call of a round on its way: admitted (arguments parsed, refusals and
// the before-call hook asked), then run.
struct RoundCall {
  PreparedCall prepared;
  /// Whether post_process sees the result: every call that reached the
  /// dispatcher's run, even when the run only answers with a refusal.
  bool post_process = false;
  bool stop = false;  // the hook stopped the round here
};

asio::awaitable<RoundCall> admit_call(const api::ToolCall& call, const std::shared_ptr<const ExecuteOptions>& options) {
  RoundCall rc;
  ArgsResult parsed = parse_tool_arguments(call.name, std::string_view(call.arguments));
  if (!parsed.ok()) {
    rc.prepared.answer = ToolResult::error(*parsed.error);
    co_return rc;
  }
  const ToolTable& tools = table_or_empty(options->tools);
  std::string canonical = tools.resolve_tool_name(call.name);
  if (options->allowed) {
    std::optional<std::string> refusal = options->allowed(canonical);
    if (refusal && !refusal->empty()) {
      rc.prepared.answer = ToolResult::with(Outcome::denied, *refusal);
      co_return rc;
    }
  }
  ArgsResult normalized = normalize_tool_args(tools, canonical, parsed.value);
  if (!normalized.ok()) {
    rc.prepared.answer = ToolResult::error(*normalized.error);
    co_return rc;
  }
  rc.prepared = prepare_call(tools, canonical, normalized.value, options->mode);
  rc.post_process = true;
  if (rc.prepared.answer || !options->before_call) co_return rc;
  CallDecision decision = co_await options->before_call(call, rc.prepared.canonical, rc.prepared.args);
  if (decision.kind == CallDecision::Kind::deny) {
    rc.prepared.answer = ToolResult::with(Outcome::denied, std::move(decision.text));
    rc.post_process = false;
  } else if (decision.kind == CallDecision::Kind::stop) {
    rc.stop = true;
  }
  co_return rc;
}

asio::awaitable<ToolResult> run_admitted(api::ToolCall call, RoundCall rc, std::shared_ptr<const ExecuteOptions> options) {
  std::string canonical = rc.prepared.canonical;
  Json args = rc.prepared.args;
  ToolResult result =
      co_await run_prepared(std::move(rc.prepared), options->ask, options->abort_event, options->context);
  if (rc.post_process && options->post_process)
    result = co_await options->post_process(canonical, args, std::move(result));
  if (options->on_done) options->on_done(call, result);
  co_return result;
}

ToolResult cancelled_result(const ExecuteOptions& options) {
  return ToolResult::with(Outcome::cancelled, options.cancelled_text ? options.cancelled_text() : std::string());
}

struct ParallelState {
  size_t pending = 0;
  std::vector<std::optional<ToolResult>> results;
  std::exception_ptr first_error;
  asio::steady_timer* timer = nullptr;  // null once the waiter is gone
};

}  // namespace

asio::awaitable<std::map<std::string, ToolResult>> execute_tool_calls(std::vector<api::ToolCall> calls,
                                                                     ExecuteOptions options_in) {
  auto options = std::make_shared<const ExecuteOptions>(std::move(options_in));
  auto aborted = [&] { return options->aborted && options->aborted(); };
  std::map<std::string, ToolResult> results;
  std::vector<size_t> parallel, sequential;
  for (size_t i = 0; i < calls.size(); ++i)
    (is_parallel_safe(table_or_empty(options->tools).resolve_tool_name(calls[i].name)) ? parallel : sequential)
        .push_back(i);
  bool stopped = false;

  if (!parallel.empty() && !aborted()) {
    // Every call of the group is admitted, in order, before any of them runs.
    std::vector<std::optional<RoundCall>> admitted(parallel.size());
    for (size_t k = 0; k < parallel.size() && !stopped; ++k) {
      RoundCall rc = co_await admit_call(calls[parallel[k]], options);
      if (rc.stop)
        stopped = true;
      else
        admitted[k] = std::move(rc);
    }
    if (stopped || (options->before_call && aborted())) {
      // Stopped (or aborted while the hook was asked) before anything of the
      // group started: calls already answered without running (a denial, bad
      // arguments) keep their answer, as they would one by one; the rest do
      // not run.
      stopped = true;
      for (auto& rc : admitted)
        if (rc && !rc->prepared.answer) rc.reset();
    }
    auto loop = co_await asio::this_coro::executor;
    auto state = std::make_shared<ParallelState>();
    state->results.resize(parallel.size());
    asio::steady_timer timer(loop, asio::steady_timer::time_point::max());
    state->timer = &timer;
    struct Detach {
      std::shared_ptr<ParallelState> s;
      ~Detach() { s->timer = nullptr; }
    } detach{state};
    for (size_t k = 0; k < parallel.size(); ++k)
      if (admitted[k]) ++state->pending;
    for (size_t k = 0; k < parallel.size(); ++k) {
      if (!admitted[k]) continue;
      asio::co_spawn(loop, run_admitted(calls[parallel[k]], std::move(*admitted[k]), options),
                     [state, k](std::exception_ptr error, ToolResult result) {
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
    if (stopped || aborted()) break;
    RoundCall rc = co_await admit_call(calls[i], options);
    if (rc.stop || (options->before_call && aborted())) {
      stopped = true;
      break;
    }
    results[calls[i].id] = co_await run_admitted(calls[i], std::move(rc), options);
  }
  // Calls not run after an abort or a stop still answer, so the conversation
  // stays well-formed.
  for (const auto& call : calls)
    if (!results.count(call.id)) results[call.id] = cancelled_result(*options);
  co_return results;
}

ToolResult execute_tool(const ToolTable& tools, std::string_view name, const Json& args, const AskFn& ask,
                        const ToolContext& context) {
  const ToolRecord* found = tools.find_tool(name);
  if (!found) return ToolResult::error(unknown_tool_message(tools, name));
  const std::string canonical = found->name;
  Executor execute = found->execute;
  auto loop_execute = found->loop_execute;
  ArgsResult normalized = normalize_tool_args(tools, canonical, args);
  if (!normalized.ok()) return ToolResult::error(*normalized.error);
  try {
    if (loop_execute) {
      if (on_event_loop_thread()) return ToolResult::error("(question tool requires async context)");
      asio::io_context io;
      ToolResult result;
      std::exception_ptr error;
      asio::co_spawn(io, loop_execute->run(normalized.value, ask), [&](std::exception_ptr e, ToolResult r) {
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
    if (!execute) return ToolResult::error("Error executing " + canonical + ": tool has no executor");
    ToolContext call_context = context;
    call_context.abort = nullptr;
    return execute(normalized.value, call_context);
  } catch (...) {
    return executor_failure(canonical, std::current_exception(), "execute_tool");
  }
}

}  // namespace zelkor::tools
