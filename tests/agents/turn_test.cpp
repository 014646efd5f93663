// The turn engine against a scripted endpoint, seen through a recording
// observer: content, a tool round, a retry, an endpoint error, an overflow,
// a stop from the observer, and usage kept per conversation.
#include "agents/turn.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "support/fake_server.h"
#include "support/run_async.h"
#include "tools/fake_tools.h"
#include "tools/registry.h"

using namespace zelkor;
using namespace zelkor::testing;
using agents::RoundEnd;

namespace {

/// Writes down every call it receives, one line each.
class Recorder : public agents::RoundObserver {
 public:
  void on_reasoning(std::string_view s) override { log.push_back("reasoning " + std::string(s)); }
  void on_content(std::string_view s) override { log.push_back("content " + std::string(s)); }
  // `created` marks the first fragment of a call, logged as "call+"; later fragments log "call".
  // The arguments are those gathered so far, not the new piece, so a call in two fragments logs a
  // growing text.
  void on_tool_call(const tools::AccumulatedToolCall& call, bool created) override {
    log.push_back(std::string(created ? "call+ " : "call ") + call.name + " " + call.arguments);
  }
  void on_retry(const api::StreamEvent& e) override { log.push_back("retry " + std::to_string(e.attempt)); }
  void on_finish(std::string_view reason) override { log.push_back("finish " + std::string(reason)); }
  void on_error(std::string_view message, bool overflow) override {
    log.push_back(std::string(overflow ? "overflow " : "error ") + std::string(message));
  }
  // Without a limit the round is never stopped. With one, the answer turns true once that many
  // lines are logged and stays true, since lines are never removed from the log.
  bool should_stop() override { return stop_after && log.size() >= *stop_after; }

  std::vector<std::string> log;
  std::optional<size_t> stop_after;
};

// One conversation, starting with a single user message, that the tests extend through the turn
// functions. The loop and the server are declared before the client because its construction uses
// both.
class Turn : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::fakes::register_fake_tools(*table_);
    client._delay_scale = 0.01;
  }

  // Streams one round over the fixture's messages. With a null `usage` the caller names no usage
  // record of its own. `options` is a named local that stays alive until run_async returns, so the
  // coroutine can refer to it safely throughout the round.
  agents::RoundResult round(Recorder& observer, api::Usage* usage = nullptr) {
    api::ChatOptions options;
    options.usage = usage;
    return run_async<agents::RoundResult>(loop, [&] {
      return agents::stream_round(client, messages, options, observer);
    });
  }

  std::shared_ptr<tools::ToolTable> table_ = std::make_shared<tools::ToolTable>();
  asio::io_context loop;
  FakeServer server;
  api::ChatClient client{loop.get_executor(), "m", server.url("/v1"), "k"};
  std::vector<api::Message> messages{api::Message::user("hi")};
};

}  // namespace

TEST_F(Turn, ContentAndReasoningReachTheObserverInOrder) {
  // The usage chunk comes after the finish chunk, so the round has to keep reading past the finish
  // to learn the 321 input tokens. Usage itself is not passed to the observer, which is why the
  // log ends with "finish stop".
  server.enqueue(sse_reply({reasoning_chunk("think"), content_chunk("Hel"), content_chunk("lo"), finish_chunk(),
                            usage_chunk(321), "[DONE]"}));
  Recorder rec;
  auto r = round(rec);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"reasoning think", "content Hel", "content lo", "finish stop"}));
  EXPECT_EQ(r.end, RoundEnd::finished);
  EXPECT_EQ(r.text, "Hello");
  EXPECT_EQ(r.reasoning, "think");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(r.input_tokens, 321);
}

TEST_F(Turn, ToolRoundAppendsTheAssistantRecordAndResults) {
  // Two calls, the first in two fragments, the second without an id.
  server.enqueue(sse_reply({content_chunk("reading"), tool_call_chunk(0, "c1", "read", R"({"filePath")"),
                            tool_call_chunk(0, "", "", R"(: "a"})"), tool_call_chunk(1, "", "glob", R"({"pattern": "*"})"),
                            finish_chunk("tool_calls"), usage_chunk(50), "[DONE]"}));
  Recorder rec;
  auto r = round(rec);
  // The second fragment had an empty id and name; index 0 ties it to the first, so its line shows
  // the name "read" and the joined arguments.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"content reading", "call+ read {\"filePath\"",
                                                "call read {\"filePath\": \"a\"}", "call+ glob {\"pattern\": \"*\"}",
                                                "finish tool_calls"}));
  ASSERT_EQ(r.calls.size(), 2u);
  // The server sent no id for the call at index 1, so one is made from the index. The result
  // message needs an id to refer to.
  EXPECT_EQ(r.calls[1].id, "call_1");

  tools::ExecuteOptions exec;  // named: g++ 12 destroys a braced temporary coroutine argument twice
  exec.tools = table_;
  // Runs the calls and appends to `messages` in place: first the assistant record, then one result
  // for each call in order.
  run_async<void>(loop, [&]() -> asio::awaitable<void> { co_await agents::run_tool_round(messages, r, exec); });
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].role, api::RoleKind::assistant);
  EXPECT_EQ(messages[1].text(), "reading");
  // The assistant record takes its token count from the input tokens the round reported.
  EXPECT_EQ(messages[1].tokens, 50);
  ASSERT_TRUE(messages[1].tool_calls);
  EXPECT_EQ(messages[1].tool_calls->size(), 2u);
  EXPECT_EQ(*messages[2].tool_call_id, "c1");
  // The fake tool echoes its name and arguments, which proves that the two fragments were joined
  // before the call ran.
  EXPECT_EQ(messages[2].text(), R"(read {"filePath": "a"})");
  EXPECT_EQ(*messages[3].tool_call_id, "call_1");
  EXPECT_EQ(messages[3].text(), R"(glob {"pattern": "*"})");
}

TEST_F(Turn, StopBeforeTheToolMessagesLeavesTheRestOut) {
  // A round built by hand, without a server: two calls and no text.
  agents::RoundResult r;
  r.calls = {{"a", "read", R"({"filePath": "x"})"}, {"b", "read", R"({"filePath": "y"})"}};
  int asked = 0;
  tools::ExecuteOptions exec;
  exec.tools = table_;
  // Answers false the first time and true from the second. Asked before each result message, it
  // lets "a" through (1 > 1 is false) and stops before "b" (2 > 1 is true).
  std::function<bool()> stop = [&] { return ++asked > 1; };
  run_async<void>(loop, [&]() -> asio::awaitable<void> { co_await agents::run_tool_round(messages, r, exec, stop); });
  ASSERT_EQ(messages.size(), 3u);  // user, assistant, the first result only
  EXPECT_EQ(*messages[2].tool_call_id, "a");
  EXPECT_FALSE(messages[1].content.has_value());  // a round without text
}

TEST_F(Turn, RetryThenAnswer) {
  server.enqueue(status_reply(503, R"({"error": {"message": "busy"}})"));
  server.enqueue(answer({"ok"}));
  Recorder rec;
  auto r = round(rec);
  // The log also holds the content and finish lines; this guards the index below. The answer after
  // the retry belongs to the same round, so the caller sees one finished result.
  ASSERT_GE(rec.log.size(), 2u);
  EXPECT_EQ(rec.log[0], "retry 1");
  EXPECT_EQ(r.end, RoundEnd::finished);
  EXPECT_EQ(r.text, "ok");
}

TEST_F(Turn, ErrorsAndOverflowEndTheRound) {
  struct Case {
    Reply reply;
    RoundEnd end;
    const char* logged;  // the start of the observer's last line
  };
  // The error follows text already delivered, so the round ends with it instead of starting over.
  // It has no code, hence the 500 in the expected line.
  Reply mid = sse_reply({content_chunk("part"), R"({"error": {"message": "model exploded"}})"});
  Case cases[] = {
      {status_reply(400, R"({"error": {"message": "context_length_exceeded: too long"}})"), RoundEnd::overflow,
       "overflow "},
      {mid, RoundEnd::error, "error Server error (500): model exploded"},
      {status_reply(401, R"({"error": {"message": "bad key"}})"), RoundEnd::error, "error "},
  };
  // The cases share one client and one server, and each takes a single reply from the queue. A
  // round that failed must therefore leave the client usable for the next.
  for (auto& c : cases) {
    server.enqueue(c.reply);
    Recorder rec;
    auto r = round(rec);
    EXPECT_EQ(r.end, c.end);
    ASSERT_FALSE(rec.log.empty());
    EXPECT_EQ(rec.log.back().rfind(c.logged, 0), 0u) << rec.log.back();
    // Cuts off the first word, "error" or "overflow", and its blank. What remains must equal the
    // result's error, so the observer and the caller get the same text.
    EXPECT_EQ(rec.log.back().substr(rec.log.back().find(' ') + 1), r.error);
  }
}

TEST_F(Turn, ObserverStopsTheRound) {
  server.enqueue(sse_reply({content_chunk("one"), content_chunk("two"), content_chunk("three"), finish_chunk(),
                            "[DONE]"}));
  Recorder rec;
  // The limit is reached as soon as "content one" is logged. The remaining chunks, the finish
  // included, must not reach the observer, and the result keeps the text received so far.
  rec.stop_after = 1;
  auto r = round(rec);
  EXPECT_EQ(r.end, RoundEnd::stopped);
  EXPECT_EQ(rec.log, std::vector<std::string>{"content one"});
  EXPECT_EQ(r.text, "one");
}

TEST_F(Turn, UsageIsRecordedForTheCallersConversation) {
  server.enqueue(sse_reply({content_chunk("main"), finish_chunk(), usage_chunk(1000), "[DONE]"}));
  server.enqueue(sse_reply({content_chunk("side"), finish_chunk(), usage_chunk(7), "[DONE]"}));
  // Two separate records on one client: the later side request must not overwrite the 1000 of the
  // main conversation.
  api::Usage main_usage, side_usage;
  Recorder rec;
  EXPECT_EQ(round(rec, &main_usage).input_tokens, 1000);
  // A side request (a title, a summary, a subagent) records into its own.
  EXPECT_EQ(round(rec, &side_usage).input_tokens, 7);
  EXPECT_EQ(main_usage.last_input_tokens, 1000);
  EXPECT_EQ(side_usage.last_input_tokens, 7);
  // With a caller's record given, the client's own stays unset.
  EXPECT_FALSE(client.last_input_tokens().has_value());
}
