/*
 * Sends tool calls through the dispatcher against a table of fake tools and checks the text and
 * outcome for each call id, and the order in which executors and hooks run. A round has two
 * phases: read-only calls run together first, then the others one by one in list order. Names and
 * arguments are repaired and validated before the mode, the allowed hook or before_call can refuse
 * a call; post_process and on_done see what comes out. Tests put the hooks they need into
 * ExecuteOptions and use replace() to swap in executors that record, fail or block.
 */
#include "tools/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/loop_thread.h"

#include "agents/modes.h"
#include "fake_tools.h"
#include "support/run_async.h"
#include "tools/question.h"

using namespace zelkor::tools::detail;

using namespace zelkor::tools;
using namespace std::chrono_literals;
using zelkor::AbortFlag;
using zelkor::api::ToolCall;
using zelkor::testing::run_on_loop;

namespace {

/// Records the order in which executors start and lets a test make two of
/// them wait for each other (which only works when they run together).
struct Trace {
  // Guards both fields below, since executors of one round can run at the same time. Tests read
  // `started` without it once the round has returned.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> started;
  int arrived = 0;

  void start(const std::string& name) {
    std::lock_guard lock(mutex);
    started.push_back(name);
  }
  // True when `n` executors met here within the time given.
  bool meet(int n) {
    // With n = 2 the first caller raises `arrived` to 1 and sleeps, releasing the lock; the second
    // raises it to 2 and wakes it, so both get true. If calls ran one after the other, the first
    // would give up after five seconds with false. The count is not reset, so a Trace serves one
    // meeting.
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return arrived >= n; });
  }
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::register_fake_tools(*table_);
    register_question_tool(*table_);
  }
  // Registers the same name again with the old description and parameter schema, so arguments are
  // validated as before and only the behaviour changes. A name that is not in the table leaves
  // everything as it was.
  void replace(const char* name, AbortExecutor exec, bool takes_abort = false) {
    for (const auto& t : table_->records())
      if (t.name == name) {
        table_->register_abort_tool(t.name, t.description, t.parameters, std::move(exec), takes_abort);
        // Leaves at once because the table being iterated has just been changed.
        return;
      }
  }
  // The test's table; options that name none get it.
  std::map<std::string, ToolResult> run_calls(std::vector<ToolCall> calls, ExecuteOptions opts = {}) {
    // `opts` is this function's own copy, so a test can use its options for several rounds. The
    // results are keyed by call id, which means the order of calls has to be observed through
    // hooks or executors.
    if (!opts.tools) opts.tools = table_;
    return run_on_loop(execute_tool_calls(std::move(calls), std::move(opts)));
  }
  std::shared_ptr<ToolTable> table_ = std::make_shared<ToolTable>();
};

}  // namespace

TEST_F(Dispatch, ReadOnlyCallsRunTogetherThenTheRestInOrder) {
  Trace trace;
  auto meeting = [&](std::string name) {
    // The name is copied because this executor outlives the call that made it; the trace is a
    // local of the test and outlives the round.
    return [&trace, name](const Json&, const AbortFlag*) {
      trace.start(name);
      return trace.meet(2) ? name + " met" : name + " alone";
    };
  };
  auto plain = [&](std::string name) {
    return [&trace, name](const Json&, const AbortFlag*) {
      trace.start(name);
      return name + " done";
    };
  };
  replace("read", meeting("read"));
  replace("grep", meeting("grep"));
  replace("bash", plain("bash"));
  replace("edit", plain("edit"));
  // The command is listed first, yet it must start third: the two read-only calls go ahead of it.
  auto results = run_calls({{"1", "bash", R"({"command": "ls"})"},
                            {"2", "read", R"({"filePath": "a"})"},
                            {"3", "grep", R"({"pattern": "x"})"},
                            {"4", "edit", R"({"filePath": "a", "oldString": "x", "newString": "y"})"}});
  EXPECT_EQ(results.size(), 4u);
  EXPECT_EQ(results["2"].text, "read met");
  EXPECT_EQ(results["3"].text, "grep met");
  EXPECT_EQ(results["1"].text, "bash done");
  EXPECT_EQ(results["4"].text, "edit done");
  // The two read-only calls may start in either order, so only positions 2 and 3 are pinned.
  ASSERT_EQ(trace.started.size(), 4u);
  EXPECT_EQ(trace.started[2], "bash");
  EXPECT_EQ(trace.started[3], "edit");
}

TEST_F(Dispatch, EveryCallIsReportedDoneWithItsFinalResult) {
  // Broken arguments, an unknown tool and a post-processed result all reach
  // the done hook, each once, with the text the model will get.
  ExecuteOptions opts;
  // Prefixing the tool name makes it visible whether on_done got the text from before or after
  // this hook.
  opts.post_process = [](const std::string& tool, const Json&, ToolResult result) -> asio::awaitable<ToolResult> {
    result.text = tool + ": " + result.text;
    co_return result;
  };
  std::vector<std::pair<std::string, std::string>> done;
  opts.on_done = [&](const ToolCall& call, const ToolResult& result) { done.emplace_back(call.id, result.text); };
  auto results = run_calls({{"1", "bash", R"({"command": "ls"})"},
                            {"2", "read", R"({"filePath": "a"})"},
                            {"3", "bash", "{not json at all"},
                            {"4", "no_such_tool", "{}"}},
                           opts);
  // Checked before the map is built, because the map would fold a call reported twice into one
  // entry.
  ASSERT_EQ(done.size(), 4u);
  std::map<std::string, std::string> seen(done.begin(), done.end());
  for (const auto& [id, result] : results) EXPECT_EQ(seen[id], result.text) << id;
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(seen["1"].rfind("bash: ", 0), 0u) << seen["1"];
  EXPECT_EQ(seen["2"].rfind("read: ", 0), 0u) << seen["2"];
  // The read-only call ends first: the hook hears of calls as they end.
  EXPECT_EQ(done.front().first, "2");
}

TEST_F(Dispatch, AbortedStopsCallsNotYetStarted) {
  std::vector<ToolCall> calls = {{"1", "read", R"({"filePath": "a"})"}, {"2", "bash", R"({"command": "a"})"},
                                 {"3", "bash", R"({"command": "b"})"}};
  ExecuteOptions always;
  // True from the first question on, so even the read-only group does not start.
  always.aborted = [] { return true; };
  always.cancelled_text = [] { return std::string("not run"); };
  auto none_ran = run_calls(calls, always);
  ASSERT_EQ(none_ran.size(), 3u);
  for (const auto& [id, result] : none_ran) {
    EXPECT_EQ(result.text, "not run") << id;
    EXPECT_EQ(result.status.outcome, Outcome::cancelled) << id;
  }

  // Stopped after the first sequential call: the parallel group and that call ran.
  int asked = 0;
  ExecuteOptions later;
  // The first two questions are answered no and the third yes. The read passes on the first, the
  // first command on the second, and the second command meets the yes.
  later.aborted = [&] { return ++asked > 2; };
  auto results = run_calls(calls, later);
  EXPECT_EQ(results.size(), 3u);
  EXPECT_TRUE(results["1"].status.ok());
  EXPECT_TRUE(results["2"].status.ok());
  EXPECT_EQ(results["3"].status.outcome, Outcome::cancelled);
  EXPECT_EQ(results["3"].text, "");  // no cancelled_text: the empty text
}

TEST_F(Dispatch, ModeRefusals) {
  // These calls go to execute_tool_async directly, which takes the mode rule as an argument
  // instead of from ExecuteOptions.
  auto refusal = run_on_loop(execute_tool_async(*table_, "bash", Json::parse(R"({"command": "ls"})"), {}, nullptr, zelkor::agents::mode_rule("plan")));
  EXPECT_EQ(refusal.status.outcome, Outcome::denied);
  EXPECT_EQ(refusal.text,
            "Error: Tool 'bash' is not allowed in 'plan' mode. Allowed tools: codeview, glob, grep, memory, "
            "question, read, todowrite, webfetch, websearch");
  // An unknown mode works as build but is named as given.
  table_->register_abort_tool("zz_extra", "fake", Json::object(), [](const Json&, const AbortFlag*) { return "x"; }, false);
  auto odd = run_on_loop(execute_tool_async(*table_, "zz_extra", Json::object(), {}, nullptr, zelkor::agents::mode_rule("weird")));
  // The comparison stops before the list of tools, so it pins the wording and the name of the mode
  // alone.
  EXPECT_EQ(odd.text.substr(0, 62), "Error: Tool 'zz_extra' is not allowed in 'weird' mode. Allowed");
  // The fake answers with its name and arguments, which shows that the command really ran under
  // the unknown mode.
  EXPECT_EQ(run_on_loop(execute_tool_async(*table_, "bash", Json::parse(R"({"command": "ls"})"), {}, nullptr, zelkor::agents::mode_rule("weird"))).text,
            R"(bash {"command": "ls"})");
  // No mode skips the check.
  EXPECT_EQ(run_on_loop(execute_tool_async(*table_, "zz_extra", Json::object(), {}, nullptr, std::nullopt)).text, "x");
  // A malformed call that the mode would refuse reports its argument error.
  ExecuteOptions plan;
  plan.mode = zelkor::agents::mode_rule("plan");
  // The required "command" is missing here. Validation comes before the mode check, so the model
  // learns about its broken call first.
  auto results = run_calls({{"1", "bash", "{}"}}, plan);
  EXPECT_EQ(results["1"].text.substr(0, 60), "Error: invalid tool call 'bash' - missing required parameter");
}

TEST_F(Dispatch, WhatANewUserSees) {
  // The model wraps broken JSON in prose and misspells tool names.
  auto results = run_calls({{"a", "read", "Here you go: {'filePath': 'x',}"},
                            {"b", "Read", R"({"filePath": "y"})"},
                            {"c", "functions.read", R"({"path": "z", "limit": "7"})"},
                            {"d", "reed", R"({"filePath": "x"})"},
                            {"e", "read", "not json at all"}});
  EXPECT_EQ(results["a"].text, R"(read {"filePath": "x"})");
  EXPECT_EQ(results["b"].text, R"(read {"filePath": "y"})");
  EXPECT_EQ(results["c"].text, R"(read {"filePath": "z", "limit": 7})");
  // A near miss is only suggested and not run: "reed" gets the list of tools and a hint.
  EXPECT_EQ(results["d"].text,
            "Unknown tool: 'reed'. Available tools: bash, edit, glob, grep, memory, question, read, webfetch, "
            "write. Did you mean: read?");
  EXPECT_EQ(results["e"].text.substr(0, 53), "Error: could not parse the arguments of tool 'read'. ");
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(results[id].status.ok()) << id;
  for (const char* id : {"d", "e"}) EXPECT_EQ(results[id].status.outcome, Outcome::error) << id;
}

TEST_F(Dispatch, HooksAllowedAndPostProcess) {
  std::vector<std::string> seen;
  ExecuteOptions opts;
  opts.mode = std::nullopt;
  // The hook sees the canonical name, so the call written as "BASH" is matched by "bash".
  opts.allowed = [](const std::string& tool) -> std::optional<std::string> {
    if (tool == "bash") return std::string("Error: bash is not allowed for this agent");
    return std::nullopt;
  };
  // The arguments are the repaired ones: the call gave "path" and the hook records "filePath".
  opts.post_process = [&](const std::string& tool, const Json& args, ToolResult result) -> asio::awaitable<ToolResult> {
    seen.push_back(tool + " " + zelkor::json_text::dumps(args));
    result.text = "post:" + result.text;
    co_return result;
  };
  auto results = run_calls({{"1", "BASH", R"({"command": "ls"})"},
                            {"2", "Read", R"({"path": "a"})"},
                            {"3", "edit", R"({"filePath": 1})"}},
                           opts);
  // The refusal is passed on word for word and without "post:", since post_process is not applied
  // to a call that was refused.
  EXPECT_EQ(results["1"].text, "Error: bash is not allowed for this agent");
  EXPECT_EQ(results["1"].status.outcome, Outcome::denied);
  EXPECT_EQ(results["3"].status.outcome, Outcome::error);
  EXPECT_EQ(results["2"].text, R"(post:read {"filePath": "a"})");
  EXPECT_EQ(results["3"].text.substr(0, 26), "Error: invalid tool call '");  // errors skip post_process
  EXPECT_EQ(seen, (std::vector<std::string>{R"(read {"filePath": "a"})"}));

  // A failing post_process reaches the caller.
  ExecuteOptions failing;
  failing.post_process = [](const std::string&, const Json&, ToolResult) -> asio::awaitable<ToolResult> {
    throw std::runtime_error("hook broke");
    // Not reached, but it makes the lambda a coroutine. Without it this would be an ordinary
    // function that throws when called, not when awaited.
    co_return ToolResult();
  };
  // Tried once with a read-only tool and once with a command, so that the exception is seen to
  // leave both the parallel and the sequential phase.
  EXPECT_THROW(run_calls({{"1", "read", R"({"filePath": "a"})"}}, failing), std::runtime_error);
  EXPECT_THROW(run_calls({{"1", "bash", R"({"command": "a"})"}}, failing), std::runtime_error);
}

TEST_F(Dispatch, AbortFlagOnlyForToolsThatTakeIt) {
  // The last argument is the tool's declaration that it takes the flag; without it the executor
  // gets null even if the round has a flag.
  replace("read", [](const Json&, const AbortFlag* f) { return std::string(f ? "flag" : "none"); }, true);
  replace("write", [](const Json&, const AbortFlag* f) { return std::string(f ? "flag" : "none"); }, false);
  auto flag = std::make_shared<AbortFlag>();
  ExecuteOptions opts;
  opts.abort_event = flag;
  auto results = run_calls({{"1", "read", R"({"filePath": "a"})"}, {"2", "write", R"({"filePath": "a", "content": "c"})"}},
                           opts);
  EXPECT_EQ(results["1"].text, "flag");
  EXPECT_EQ(results["2"].text, "none");
  // A tool that takes the flag still gets null when the options carry none, so executors have to
  // allow for that.
  EXPECT_EQ(run_calls({{"1", "read", R"({"filePath": "a"})"}})["1"].text, "none");
}

TEST_F(Dispatch, ExecutorFailuresAndDuplicateIds) {
  // An exception from an executor becomes the call's error text and does not end the round, unlike
  // one from post_process.
  replace("read", [](const Json&, const AbortFlag*) -> std::string { throw std::runtime_error("boom"); });
  replace("bash", [](const Json& a, const AbortFlag*) { return a["command"].get<std::string>(); });
  // Two calls share the id "d". The result map has one entry for each id, and the later call's
  // result is the one that stays.
  auto results = run_calls({{"x", "read", R"({"filePath": "a"})"},
                            {"d", "bash", R"({"command": "first"})"},
                            {"d", "bash", R"({"command": "second"})"}});
  EXPECT_EQ(results["x"].text, "Error executing read: boom");
  EXPECT_EQ(results["d"].text, "second");
  EXPECT_EQ(results["x"].status.outcome, Outcome::error);
  EXPECT_EQ(execute_tool(*table_, "read", Json::parse(R"({"filePath": "a"})")).text, "Error executing read: boom");
}

TEST(DispatchTimeLimit, Values) {
  // For bash the timeout in milliseconds becomes seconds, held between 1 and 600: 1500 gives 1.5,
  // while 500 and -5 give 1.0 and 900000 gives 600.0. The text is checked separately because it
  // appears in the time-out message and keeps its number form: a missing timeout reads "120.0", an
  // explicit null "120".
  struct Case {
    const char* tool;
    const char* args;
    double seconds;
    const char* text;
  } cases[] = {
      {"read", "{}", 120, "120"},
      {"bash", R"({"timeout": 500})", 1.0, "1.0"},
      {"bash", R"({"timeout": 1500})", 1.5, "1.5"},
      {"bash", R"({"timeout": 900000})", 600.0, "600.0"},
      {"bash", R"({"timeout": -5})", 1.0, "1.0"},
      {"bash", "{}", 120.0, "120.0"},
      {"bash", R"({"timeout": null})", 120, "120"},
  };
  for (const auto& c : cases) {
    TimeLimit t = _time_limit_for(c.tool, Json::parse(c.args));
    EXPECT_DOUBLE_EQ(t.seconds, c.seconds) << c.tool << c.args;
    EXPECT_EQ(t.text, c.text) << c.tool << c.args;
  }
}

TEST_F(Dispatch, AHungToolTimesOutWithoutBlockingTheLoopOrTheNextCalls) {
  // Shared with the executor, which is still waiting on it after the dispatcher has given the call
  // up, so the flag must not depend on this scope.
  auto release = std::make_shared<AbortFlag>();
  replace("bash", [release](const Json& a, const AbortFlag*) {
    if (a["command"] == "hang") release->wait_for(60s);  // far past its limit
    return std::string("finished");
  });
  // The test runs its own loop instead of using run_calls so that a timer can share it with the
  // round.
  asio::io_context io;
  int ticks = 0;
  bool finished = false;
  // A timer on the same loop keeps ticking while the call waits.
  std::function<void()> tick = [&] {
    auto t = std::make_shared<asio::steady_timer>(io, 50ms);
    // The handler holds the timer; without that copy it would be destroyed at the end of tick(),
    // which cancels the wait.
    t->async_wait([&, t](std::error_code ec) {
      // Once the round is over no new timer is set. The loop then runs out of work and io.run()
      // returns.
      if (ec || finished) return;
      ++ticks;
      tick();
    });
  };
  tick();
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed{};
  std::map<std::string, ToolResult> results;
  ExecuteOptions opts;
  opts.tools = table_;
  asio::co_spawn(io,
                 execute_tool_calls({{"1", "bash", R"({"command": "hang", "timeout": 200})"},
                                     {"2", "bash", R"({"command": "quick"})"}},
                                    std::move(opts)),
                 [&](std::exception_ptr, std::map<std::string, ToolResult> r) {
                   elapsed = std::chrono::steady_clock::now() - started;
                   results = std::move(r);
                   finished = true;
                 });
  io.run();
  // Lets the abandoned executor finish now and not after its full 60 seconds.
  release->set();
  EXPECT_EQ(results["1"].text, "Error executing bash: tool timed out after 1.0s");
  EXPECT_EQ(results["1"].status.outcome, Outcome::timed_out);
  // The second command completed while the first executor was still blocked, so a hung call does
  // not hold up its successors.
  EXPECT_EQ(results["2"].text, "finished");
  EXPECT_GE(elapsed, 1.0s);
  // The dispatcher may wait for the limit plus the grace period; the last 1.5 seconds are slack
  // for a slow machine.
  EXPECT_LT(elapsed, 1.0s + std::chrono::duration<double>(BASH_TIMEOUT_GRACE_SECONDS) + 1.5s);
  EXPECT_GE(ticks, 15);  // about 40 in two seconds: the loop was never blocked
}

// A record's own time limit replaces the dispatcher's (a tool that enforces
// a longer one itself); the others keep theirs.
TEST_F(Dispatch, ARecordsOwnTimeLimitDecides) {
  auto release = std::make_shared<AbortFlag>();
  replace("read", [release](const Json&, const AbortFlag*) {
    release->wait_for(60s);
    return std::string("finished");
  });
  // A fraction of a second shows that the one-second floor for bash timeouts does not apply to a
  // limit set on the record.
  table_->set_time_limit("read", 0.4);
  auto started = std::chrono::steady_clock::now();
  auto results = run_calls({{"1", "read", R"({"filePath": "/x"})"}});
  auto elapsed = std::chrono::steady_clock::now() - started;
  release->set();
  EXPECT_EQ(results["1"].text, "Error executing read: tool timed out after 0.4s");
  EXPECT_EQ(results["1"].status.outcome, Outcome::timed_out);
  // Far below the 120 seconds that read would otherwise get, with ample room for a slow machine.
  EXPECT_LT(elapsed, 10s);
  // A limit for a name that is not registered is refused loudly instead of being ignored.
  EXPECT_THROW(table_->set_time_limit("no_such_tool", 1), std::logic_error);
}

TEST_F(Dispatch, QuestionToolUsesTheCallbackOnTheLoop) {
  std::string questions = R"({"questions": [{"question": "Which DB?", "options": [{"label": "pg"}, {"label": "sqlite"}]}]})";
  ExecuteOptions opts;
  Json asked;
  // Answers holds one list of chosen labels for each question, in the order of the questions.
  opts.ask = [&](const Json& q) -> asio::awaitable<std::optional<Answers>> {
    asked = q;
    co_return Answers{{"pg"}};
  };
  auto results = run_calls({{"q", "question", questions}}, opts);
  EXPECT_EQ(results["q"].text,
            "User has answered your questions: \"Which DB?\"=pg. You can now continue with the user's answers in mind.");
  // The callback gets the array of questions itself, without the object that wraps it in the
  // arguments.
  EXPECT_EQ(asked[0]["question"], "Which DB?");
  // Besides the text for the model, the status carries the question and its answer in structured
  // form.
  EXPECT_EQ(results["q"].status.questions, (std::vector<QuestionAnswer>{{"Which DB?", {"pg"}}}));

  // An empty optional means that the user closed the dialog without answering, which is different
  // from an empty answer.
  opts.ask = [](const Json&) -> asio::awaitable<std::optional<Answers>> { co_return std::nullopt; };
  EXPECT_EQ(run_calls({{"q", "question", questions}}, opts)["q"].text, "The user dismissed the question.");

  // A throwing callback is treated like a failing executor: its message ends up in the result text
  // and the round goes on.
  opts.ask = [](const Json&) -> asio::awaitable<std::optional<Answers>> {
    throw std::runtime_error("dialog closed");
    co_return std::nullopt;
  };
  EXPECT_EQ(run_calls({{"q", "question", questions}}, opts)["q"].text, "Error executing question: dialog closed");

  // Without a callback the questions come back as text.
  EXPECT_EQ(run_calls({{"q", "question", questions}})["q"].text,
            "Q: Which DB?\nOptions: pg, sqlite\n\n(User interaction not available in terminal mode)");
}

TEST_F(Dispatch, SynchronousExecution) {
  Json args = Json::parse(R"({"questions": [{"question": "Go?"}]})");
  // An answer with nothing chosen is reported as "Unanswered", and not as a dismissal.
  AskFn ask = [](const Json&) -> asio::awaitable<std::optional<Answers>> { co_return Answers{{}}; };
  // Off the loop the question's awaitable is run to completion.
  EXPECT_EQ(execute_tool(*table_, "question", args, ask).text,
            "User has answered your questions: \"Go?\"=Unanswered. You can now continue with the user's answers in mind.");
  // On a thread that runs an event loop it cannot wait for the user.
  asio::io_context io;
  std::string on_loop;
  // Posted so that the call happens inside the running loop. Waiting there for an answer would
  // block the very loop that has to deliver it, so the tool returns a fixed text.
  asio::post(io, [&] { on_loop = execute_tool(*table_, "question", args, ask).text; });
  {
    // Marks this thread as a loop thread for as long as the scope lives. The inner block ends the
    // mark before the calls below, which again run off the loop.
    zelkor::LoopThreadScope loop_thread;  // what every loop runner of the program does
    io.run();
  }
  EXPECT_EQ(on_loop, "(question tool requires async context)");
  // The synchronous path repairs names and argument keys in the same way as a round does.
  EXPECT_EQ(execute_tool(*table_, "Read", Json::parse(R"({"path": "a"})")).text, R"(read {"filePath": "a"})");
  EXPECT_EQ(execute_tool(*table_, "nope", Json::object()).text.substr(0, 22), "Unknown tool: 'nope'. ");
}

TEST_F(Dispatch, TheCallersContextReachesTheTool) {
  // A tool that needs more than the abort flag gets the context of the round:
  // the session's todo list and the status marks of the owner's character set.
  table_->register_tool("todowrite", "fake", Json::parse(R"({"type":"object","properties":{"todos":{"type":"array"}}})"),
                [](const Json& args, const ToolContext& context) {
                  if (context.todos) context.todos->set(args["todos"]);
                  return context.session_id + " " + context.marks.check + (context.abort ? " flag" : " none");
                },
                false);
  ExecuteOptions opts;
  opts.abort_event = std::make_shared<AbortFlag>();
  opts.context.session_id = "s-1";
  // The options are copied on their way into the round, but the copies share this list, so the
  // test can read what the tool stored.
  opts.context.todos = std::make_shared<TodoList>();
  // The first member is the check mark, which is the "x" expected in the result.
  opts.context.marks = StatusMarks{"x", "*"};
  auto results = run_calls({{"1", "todowrite", R"({"todos": [{"content": "a", "status": "pending"}]})"}}, opts);
  EXPECT_EQ(results["1"].text, "s-1 x none");  // the tool does not take the flag
  EXPECT_EQ(opts.context.todos->items()[0]["content"], "a");
}

namespace {

// A before-call hook that answers from a table by command (or tool name) and
// records what it was asked, in order.
struct ScriptedHook {
  std::map<std::string, CallDecision> decisions;
  std::vector<std::string> asked;

  BeforeCallFn fn() {
    // Captures the hook object itself, so a ScriptedHook has to outlive the round it is used in.
    return [this](const ToolCall& call, const std::string& canonical,
                  const Json& args) -> asio::awaitable<CallDecision> {
      // Commands are told apart by their text, other tools by their canonical name. The recorded
      // entry is the call id and that key, such as "1:one" or "2:read".
      std::string key = args.contains("command") ? args["command"].get<std::string>() : canonical;
      asked.push_back(call.id + ":" + key);
      auto it = decisions.find(key);
      // A key without an entry gives a default CallDecision, which lets the call run.
      co_return it == decisions.end() ? CallDecision{} : it->second;
    };
  }
};

}  // namespace

TEST_F(Dispatch, BeforeCallHookAllowsDeniesAndStops) {
  std::vector<std::string> ran;
  // The read and the grep can run at the same time and both append to `ran`.
  std::mutex ran_mutex;
  auto recording = [&](std::string name) {
    return [&, name](const Json& a, const AbortFlag*) {
      std::lock_guard lock(ran_mutex);
      ran.push_back(a.contains("command") ? a["command"].get<std::string>() : name);
      return name + " ran";
    };
  };
  replace("bash", recording("bash"));
  replace("read", recording("read"));
  replace("grep", recording("grep"));
  // Call 6 cannot be parsed, so it ends as an error without the hook being asked. If the round was
  // stopped earlier it is cancelled like the rest.
  std::vector<ToolCall> calls = {{"1", "bash", R"({"command": "one"})"},
                                 {"2", "read", R"({"filePath": "a"})"},
                                 {"3", "grep", R"({"pattern": "x"})"},
                                 {"4", "bash", R"({"command": "two"})"},
                                 {"5", "bash", R"({"command": "three"})"},
                                 {"6", "bash", "{broken"}};

  // In the third case the hook is asked about read, grep, "one" and "two". The stop at "two" ends
  // the asking, so "three" is not put to it, and calls 4, 5 and 6 are cancelled. Calls 1 to 3 keep
  // their results.
  struct Case {
    const char* name;
    std::map<std::string, CallDecision> decisions;
    std::vector<std::string> asked;  // in order
    std::vector<std::string> ran;    // sorted
    // Keyed by call id, with an entry for each of the six calls.
    std::map<std::string, Outcome> outcomes;
  } cases[] = {
      {"all allowed",
       {},
       {"2:read", "3:grep", "1:one", "4:two", "5:three"},
       {"one", "read", "three", "two", "grep"},
       {{"1", Outcome::ok}, {"2", Outcome::ok}, {"3", Outcome::ok}, {"4", Outcome::ok}, {"5", Outcome::ok},
        {"6", Outcome::error}}},
      {"a read-only call and a command denied",
       {{"grep", {CallDecision::Kind::deny, "No: the user said so"}}, {"two", {CallDecision::Kind::deny, "Not two"}}},
       {"2:read", "3:grep", "1:one", "4:two", "5:three"},
       {"one", "read", "three"},
       {{"1", Outcome::ok}, {"2", Outcome::ok}, {"3", Outcome::denied}, {"4", Outcome::denied}, {"5", Outcome::ok},
        {"6", Outcome::error}}},
      {"stopped at a command: it and the rest do not run",
       {{"two", {CallDecision::Kind::stop, ""}}},
       {"2:read", "3:grep", "1:one", "4:two"},
       {"one", "read", "grep"},
       {{"1", Outcome::ok}, {"2", Outcome::ok}, {"3", Outcome::ok}, {"4", Outcome::cancelled},
        {"5", Outcome::cancelled}, {"6", Outcome::cancelled}}},
      {"stopped in the read-only group: nothing runs, an earlier denial stands",
       {{"read", {CallDecision::Kind::deny, "No reading"}}, {"grep", {CallDecision::Kind::stop, ""}}},
       {"2:read", "3:grep"},
       {},
       {{"1", Outcome::cancelled}, {"2", Outcome::denied}, {"3", Outcome::cancelled}, {"4", Outcome::cancelled},
        {"5", Outcome::cancelled}, {"6", Outcome::cancelled}}},
  };
  // Not const, because the expected list of executed calls is sorted in place below.
  for (auto& c : cases) {
    ran.clear();
    // Each case starts with an empty record of questions and its own copy of the decisions.
    ScriptedHook hook{c.decisions, {}};
    ExecuteOptions opts;
    opts.before_call = hook.fn();
    opts.cancelled_text = [] { return std::string("Tool call cancelled."); };
    std::vector<std::string> done;
    opts.on_done = [&](const ToolCall& call, const ToolResult&) { done.push_back(call.id); };
    auto results = run_calls(calls, opts);
    EXPECT_EQ(hook.asked, c.asked) << c.name;
    // The order inside the read-only group is not fixed, so both lists are sorted and only the set
    // of executed calls is compared.
    std::sort(ran.begin(), ran.end());
    std::sort(c.ran.begin(), c.ran.end());
    EXPECT_EQ(ran, c.ran) << c.name;
    ASSERT_EQ(results.size(), calls.size()) << c.name;
    for (const auto& [id, outcome] : c.outcomes) {
      EXPECT_EQ(results[id].status.outcome, outcome) << c.name << " call " << id;
      // A cancelled call gets the configured text and is not reported to on_done. A call that ran,
      // failed or was denied is reported exactly once.
      if (outcome == Outcome::cancelled) {
        EXPECT_EQ(results[id].text, "Tool call cancelled.") << c.name << " call " << id;
        EXPECT_EQ(std::count(done.begin(), done.end(), id), 0) << c.name << " call " << id;
      } else {
        EXPECT_EQ(std::count(done.begin(), done.end(), id), 1) << c.name << " call " << id;
      }
    }
    for (const auto& [key, decision] : c.decisions) {
      if (decision.kind != CallDecision::Kind::deny) continue;
      bool found = false;
      // The decisions are keyed by command or tool name and not by call id, so the denial text is
      // looked for in all results.
      for (const auto& [id, result] : results) found |= result.text == decision.text;
      EXPECT_TRUE(found) << c.name << ": the denial's text is the call's result: " << decision.text;
    }
  }
}

TEST_F(Dispatch, BeforeCallHookIsNotAskedForCallsThatCannotRun) {
  // Bad arguments, an unknown tool, a mode refusal and an agent's refusal
  // answer without asking: nobody approves a call that would not run.
  ScriptedHook hook;
  ExecuteOptions opts;
  opts.before_call = hook.fn();
  opts.mode = zelkor::agents::mode_rule("plan");
  opts.allowed = [](const std::string& tool) -> std::optional<std::string> {
    if (tool == "edit") return std::string("not for this agent");
    return std::nullopt;
  };
  // The plan mode refuses the command, the read has broken JSON and "nope" is not a tool, while
  // the edit is refused before the hook. Only the grep gets past these checks, so it alone is put
  // to the hook and, with no decision scripted, runs.
  auto results = run_calls({{"1", "bash", R"({"command": "ls"})"},
                            {"2", "read", "{broken"},
                            {"3", "nope", "{}"},
                            {"4", "edit", R"({"filePath": "a", "oldString": "x", "newString": "y"})"},
                            {"5", "grep", R"({"pattern": "x"})"}},
                           opts);
  EXPECT_EQ(hook.asked, (std::vector<std::string>{"5:grep"}));
  EXPECT_EQ(results["1"].status.outcome, Outcome::denied);
  EXPECT_EQ(results["2"].status.outcome, Outcome::error);
  EXPECT_EQ(results["3"].status.outcome, Outcome::error);
  EXPECT_EQ(results["4"].status.outcome, Outcome::denied);
  EXPECT_TRUE(results["5"].status.ok());
}
