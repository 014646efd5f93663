// The subagent runner driven directly against a scripted endpoint: failures,
// permissions, the round limit and cancellation.
#include "agents/subagent.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/agents.h"
#include "api/client.h"
#include "core/prompts.h"
#include "store/session.h"
#include "store/session_store.h"
#include "store/temp_data_dir.h"
#include "support/fake_server.h"
#include "support/run_async.h"
#include "tools/registry.h"
#include "tools/task.h"

using namespace zelkor;
using namespace zelkor::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Runs the subagent in-process against a scripted server. Declaration order matters: the client is
// built from the loop's executor and the server's URL, so both must come before it, and it is
// destroyed before them.
class Subagent : public TempDataDir {
 protected:
  void SetUp() override {
    TempDataDir::SetUp();
    client._delay_scale = 0.01;
  }

  // Fills in the shared registry and tool table, overwriting whatever the caller put there; all
  // other options pass through unchanged. `options` is a by-value copy living in this frame, so
  // the lambda can capture it by reference while run_async drives the coroutine to its result.
  std::string run(const std::string& type, agents::SubagentOptions options = {}) {
    options.context.subagents = registry;
    options.tools = tool_table;
    return run_async<tools::ToolResult>(loop, [&] {
             return agents::run_subagent(client, type, "do the task", "Check things", options);
           }).text;
  }
  // Parses the bodies of the completion requests in the order the server recorded them, so index 0
  // is the first round. Requests to other paths are skipped.
  std::vector<Json> chats() const {
    std::vector<Json> out;
    for (const auto& r : server.requests())
      if (r.path == "/v1/chat/completions") out.push_back(Json::parse(r.body));
    return out;
  }
  // The stored child sessions of `parent`.
  std::vector<store::Session> children(const std::string& parent) {
    return store::list_children(parent);
  }

  std::shared_ptr<tools::SubagentRegistry> registry = std::make_shared<tools::SubagentRegistry>();
  tools::ToolTablePtr tool_table = std::make_shared<const tools::ToolTable>(tools::build_tool_table());
  asio::io_context loop;
  FakeServer server;
  api::ChatClient client{loop.get_executor(), "sub-model", server.url("/v1"), "k"};
};

// Builds one streamed round: the optional text first, then the tool call chunks, then the finish
// reason and the end marker. With no chunks the finish reason is still "tool_calls", but there is
// nothing to run, so the subagent treats the text as its final answer.
Reply calls(std::vector<std::string> chunks, std::string text = "") {
  std::vector<std::string> payloads;
  if (!text.empty()) payloads.push_back(content_chunk(text));
  for (auto& c : chunks) payloads.push_back(std::move(c));
  payloads.push_back(finish_chunk("tool_calls"));
  payloads.push_back("[DONE]");
  Reply r;
  r.body = sse(payloads);
  return r;
}

}  // namespace

TEST_F(Subagent, EndpointErrorFailsTheChild) {
  // The first round succeeds with text and a call, so the failure below hits a run already under
  // way. The result must then be the error and not the earlier "looking".
  server.enqueue(calls({tool_call_chunk(0, "a", "glob", R"({"pattern": "*.none"})")}, "looking"));
  Reply error;
  // The error arrives as an event inside a normal stream and carries no code; the expected text
  // shows 500 in its place.
  error.body = sse({R"({"error": {"message": "model exploded"}})"});
  server.enqueue(error);

  agents::SubagentOptions options;
  options.parent_session_id = "parent-err";
  std::string result = run("explore", options);
  // The client turns the error object into its usual error text.
  EXPECT_EQ(result, "Error in sub-agent: Server error (500): model exploded\nTry again later.");
  // Failed children leave the registry; nothing is left running for the parent.
  EXPECT_TRUE(registry->cancel_all_subagents("parent-err").empty());
  // The session was written at the start, with its name, mode and agent, and
  // not rewritten afterwards.
  auto kids = children("parent-err");
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].name, "Check things (@explore)");
  EXPECT_EQ(kids[0].mode, "plan");
  EXPECT_EQ(kids[0].agent, "explore");
  EXPECT_TRUE(kids[0].messages.empty());
}

TEST_F(Subagent, PromptComesFromTheFolderItIsGiven) {
  write(dir_ / "prompts" / "explore.txt", "  Explore from the given folder.\n");
  // One reply for each of the two runs below, used in order: explore takes the first, general the
  // second.
  server.enqueue(calls({}, "done"));
  server.enqueue(calls({}, "done"));
  agents::SubagentOptions options;
  options.prompts = std::make_shared<const prompts::PromptFolder>(dir_ / "prompts");
  EXPECT_EQ(run("explore", options), "done");
  EXPECT_EQ(run("general", options), "done");
  auto sent = chats();
  ASSERT_EQ(sent.size(), 2u);
  std::string system = sent[0]["messages"][0]["content"];
  // `rfind(text, 0)` can match at position 0 alone, so this is a prefix test. The file starts with
  // two blanks and the prompt must not, so leading whitespace has to be stripped; whatever follows
  // the prompt is left open.
  EXPECT_EQ(system.rfind("Explore from the given folder.", 0), 0u) << system;
  // No "general.txt" there: the agent's description stands in.
  std::string fallback = sent[1]["messages"][0]["content"];
  EXPECT_EQ(fallback.rfind(agents::get_agent("general")->description, 0), 0u) << fallback;
}

TEST_F(Subagent, UnknownAgentStartsNothing) {
  EXPECT_EQ(run("wizard"), "Unknown agent type: wizard");
  // The name has to be checked before the endpoint is contacted: a bad type costs no request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Subagent, GeneralRunsToolsButNeverStartsSubagents) {
  // Two calls in one round, at indexes 0 and 1: one that is permitted and one that is refused.
  // Both need a result message, because the next request must answer each call id.
  server.enqueue(calls({tool_call_chunk(0, "b", "bash", R"({"command": "echo from-child", "description": "echo"})"),
                        tool_call_chunk(1, "t", "task", R"({"prompt": "recurse", "description": "deeper"})")},
                       "first text"));
  server.enqueue(answer({""}));  // an empty final round

  agents::SubagentOptions options;
  options.parent_session_id = "parent-gen";
  // The last round was empty, so the result falls back to the text of the earlier round instead of
  // an empty string.
  EXPECT_EQ(run("general", options), "first text");

  auto reqs = chats();
  ASSERT_EQ(reqs.size(), 2u);
  // The general agent works in build mode: bash, edit and task are offered.
  std::string offered;
  // The comma after each name ends it, so a search for "task," cannot match a longer name that
  // merely begins with "task".
  for (const auto& t : reqs[0]["tools"]) offered += t["function"]["name"].get<std::string>() + ",";
  EXPECT_NE(offered.find("bash,"), std::string::npos);
  EXPECT_NE(offered.find("edit,"), std::string::npos);
  EXPECT_NE(offered.find("task,"), std::string::npos);
  auto msgs = reqs[1]["messages"];
  // System prompt, task, the assistant's calls, then one result per call in call order.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[2]["role"], "assistant");
  EXPECT_EQ(msgs[3]["tool_call_id"], "b");
  EXPECT_NE(msgs[3]["content"].get<std::string>().find("from-child"), std::string::npos);
  EXPECT_EQ(msgs[4]["tool_call_id"], "t");
  // The tool is offered in the request above but refused when called. The refusal goes back to the
  // model as an ordinary tool result, so the run carries on to its next round.
  EXPECT_EQ(msgs[4]["content"], "Tool 'task' not allowed for agent 'general'");

  // The child session is saved again at the end with the whole conversation.
  auto kids = children("parent-gen");
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].mode, "build");
  // Still the five messages of the second request: the empty final round adds no assistant message
  // to the stored session.
  EXPECT_EQ(kids[0].messages.size(), 5u);
  EXPECT_TRUE(registry->cancel_all_subagents("parent-gen").empty());
}

TEST_F(Subagent, TheChildSessionStoresTheFinalAnswer) {
  server.enqueue(calls({tool_call_chunk(0, "g", "glob", R"({"pattern": "*.none"})")}, "looking"));
  server.enqueue(answer({"Found ", "nothing."}));
  agents::SubagentOptions options;
  options.parent_session_id = "parent-final";
  EXPECT_EQ(run("explore", options), "Found nothing.");
  auto kids = children("parent-final");
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_EQ(kids[0].messages.size(), 5u);  // system, task, the call, its result, the answer
  EXPECT_EQ(kids[0].messages[4]["role"], "assistant");
  EXPECT_EQ(kids[0].messages[4]["content"], "Found nothing.");
  // A plain answer is stored without the key, not with an empty list.
  EXPECT_FALSE(kids[0].messages[4].contains("tool_calls"));
}

TEST_F(Subagent, RoundLimitAsksForASummaryAndStillRunsTheCalls) {
  Reply step = calls({tool_call_chunk(0, "g", "glob", R"({"pattern": "*.none"})")}, "step");
  // A default reply serves every request, so the model asks for another call each time and the
  // round limit is the one thing that can end the run.
  server.set_default(step);
  std::string result = run("explore");
  // The limit is not reported as an error: the caller gets the text of the last round.
  EXPECT_EQ(result, "step");

  auto reqs = chats();
  // The round with the summary request counts towards the limit; it is not an extra one on top.
  ASSERT_EQ(reqs.size(), static_cast<size_t>(agents::MAX_SUBAGENT_ITERATIONS));
  const std::string limit =
      "You have reached the iteration limit. You can no longer use tools. Respond with a summary of what you have "
      "done so far and what remains pending.";
  auto last = reqs.back()["messages"];
  EXPECT_EQ(last.back()["role"], "user");
  EXPECT_EQ(last.back()["content"], limit);
  EXPECT_FALSE(reqs.back()["tools"].empty()) << "the last round still offers the tools";
  // Only the last round carries the limit message.
  std::string before = reqs[reqs.size() - 2]["messages"].dump();
  EXPECT_EQ(before.find("iteration limit"), std::string::npos);
}

TEST_F(Subagent, AbortWhileStreamingStopsReadingAndSkipsTheCalls) {
  // The scripted command would create this file, so its absence shows that the command did not
  // run.
  fs::path marker = dir_ / "ran";
  Reply slow;
  // The text goes out at once, while the call, its finish and the end marker are held back with a
  // delay of 600. The flag set after 200 ms therefore falls between them: the run has text to
  // return but has not yet received the call.
  slow.body = sse({content_chunk("partial answer")});
  std::vector<Piece> rest =
      sse({tool_call_chunk(0, "b", "bash", R"({"command": "touch )" + marker.string() + R"(", "description": "t"})"),
           finish_chunk("tool_calls"), "[DONE]"},
          600);
  slow.body.insert(slow.body.end(), rest.begin(), rest.end());
  server.enqueue(slow);

  agents::SubagentOptions options;
  options.parent_session_id = "parent-abort";
  options.abort_event = std::make_shared<AbortFlag>();
  // The thread copies the shared pointer, so it holds the flag itself and does not depend on
  // `options`.
  std::thread stopper([flag = options.abort_event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->set();
  });
  std::string result = run("general", options);
  // Joined before any check, since destroying a std::thread that is still joinable terminates the
  // program.
  stopper.join();

  EXPECT_EQ(result, "partial answer");
  EXPECT_EQ(chats().size(), 1u);
  // Gives a command started by mistake time to create the file; checking at once could pass too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(marker)) << "the calls of the stopped round must not run";
  EXPECT_TRUE(registry->cancel_all_subagents("parent-abort").empty()) << "a cancelled child leaves the registry";
  auto kids = children("parent-abort");
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].messages.size(), 2u);  // system and task; the stopped round added nothing
}

// Given the parent's store, the child's saves are queued there and written on
// its thread: the run never waits for the disk, the child is listed (and
// loads with its whole conversation) at once, and the file follows.
TEST_F(Subagent, ThroughTheParentsStoreTheChildIsListedAtOnceAndWrittenOffTheLoop) {
  std::mutex mutex;
  std::condition_variable changed;
  // The gate that holds the writer. It is read and changed under `mutex`, which also guards
  // `writers`.
  bool open = false;
  std::vector<std::thread::id> writers;
  // The callback runs on the store's writer before the file is written, so blocking in it holds
  // back the disk while the run goes on. It uses the locals above by reference; they are declared
  // before `sessions` and so outlive it.
  auto sessions = store::make_file_session_store([&](const store::Session&) {
    std::unique_lock lock(mutex);
    writers.push_back(std::this_thread::get_id());
    // The wait is capped at 10 seconds so that a failing test still ends instead of hanging.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  });
  server.enqueue(calls({tool_call_chunk(0, "g", "glob", R"({"pattern": "*.none"})")}, "looking"));
  server.enqueue(answer({"Found ", "nothing."}));
  agents::SubagentOptions options;
  options.parent_session_id = "parent-store";
  options.sessions = sessions;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("explore", options), "Found nothing.");
  // The bound sits below the 10-second cap: a run that waited for a held write would take about 10
  // seconds and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the run waited for a write";

  std::vector<store::SessionInfo> listed = sessions->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].parent_id, "parent-store");
  EXPECT_EQ(listed[0].name, "Check things (@explore)");
  // The store must answer from its queue, because the writer is still held and the conversation is
  // not on disk yet.
  std::optional<store::Session> queued = sessions->load(listed[0].id);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->messages.size(), 5u);
  EXPECT_EQ(queued->messages[4]["content"], "Found nothing.");
  // Reads the disk directly, past the queue. Either no file or a file from the initial save, which
  // has no messages, is accepted; a stored conversation is not.
  EXPECT_TRUE(children("parent-store").empty() || children("parent-store")[0].messages.empty())
      << "the final save was written while the writer was held";

  {
    // Changed under the lock so that the writer cannot test the old value and then miss the
    // notification. The inner scope releases the lock before the writer is woken, since the writer
    // needs it to go on.
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  // The queue has to drain before the disk is read again, otherwise the comparison below races
  // with the writer.
  sessions->wait_idle();
  auto kids = children("parent-store");
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].messages, queued->messages);
  EXPECT_EQ(kids[0].agent, "explore");
  // `writers` is filled from another thread, so it is read under the same lock.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(writers.empty());
  for (auto id : writers) EXPECT_NE(id, std::this_thread::get_id());
}
