/*
 * Drives the chat client over real HTTP against a scripted local server and compares the events it
 * delivers, the bytes it sends and the number of requests it makes. Most tests queue replies, run
 * one chat and reduce the events to a comma-joined list of kinds, so order and count are checked
 * together. A reply used up by one request is not repeated, which is why tests of exhausted
 * retries set a default reply instead. The request count tells silent retries, which produce no
 * event, from failures that end at once. The last tests cover the proxy bypass and the model list.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/proxy.h"
#include "support/fake_server.h"
#include "support/run_async.h"

using namespace zelkor;
using namespace zelkor::testing;
using api::StreamEvent;

namespace {

// A loop, a server and a client for one test, so no request or usage carries over between cases.
// The client must stay last: it is built from the loop's executor and the server's URL.
struct Chat {
  asio::io_context loop;
  FakeServer server;
  api::ChatClient client{loop.get_executor(), "test-model", server.url("/v1"), "sk-test"};
  // Shortens the real waits between attempts. The delay reported in retry events is not scaled, so
  // tests can still expect values such as 2.0.
  Chat() { client._delay_scale = 0.01; }

  // Runs one request to its end and returns copies of its events in delivery order. The callback
  // returns true each time, so the client is never asked to stop early. The locals captured by
  // reference stay valid because run_async finishes the coroutine before this function returns.
  std::vector<StreamEvent> run(api::ChatOptions options = {},
                               std::vector<api::Message> messages = {api::Message::user("hi")}) {
    std::vector<StreamEvent> events;
    run_async<void>(loop, [&]() -> asio::awaitable<void> {
      co_await client.chat_completions(messages, options, [&](const StreamEvent& e) {
        events.push_back(e);
        return true;
      });
    });
    return events;
  }
};

// Joins the kinds with commas, for example "content,content,finish". The result is empty when
// there were no events.
std::string kinds(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : ",") + std::string(zelkor::api::kind_name(e.kind));
  return out;
}

// Joins the text of content events alone; reasoning, errors and the finish reason also use `text`
// and must not be mixed in.
std::string content_of(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& e : events)
    if (zelkor::api::kind_name(e.kind) == "content") out += e.text;
  return out;
}

}  // namespace

TEST(ChatClient, RequestBodyOrderAndHeaders) {
  Chat chat;
  chat.server.enqueue(answer({"Hel", "lo"}));
  auto events = chat.run();
  EXPECT_EQ(kinds(events), "content,content,finish");
  EXPECT_EQ(content_of(events), "Hello");
  auto reqs = chat.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The version is spelled out, so a new release number has to be changed here too.
  EXPECT_EQ(reqs[0].header("user-agent"), "zelkor/1.6.6");
  // Compared as text rather than parsed, so key order and spacing count as well. 16384 is the
  // limit sent when the options give none.
  EXPECT_EQ(reqs[0].body,
            R"({"model": "test-model", "messages": [{"role": "user", "content": "hi"}], "stream": true, )"
            R"("max_tokens": 16384, "stream_options": {"include_usage": true}})");
}

// The body is written a message at a time; it must be exactly the request
// written as one JSON value: member order, ", " and ": ", ASCII escapes,
// invalid UTF-8 replaced, null content of a call-only turn, the tools.
TEST(ChatClient, RequestBodyIsTheWholeRequestAsOneValue) {
  // The first call's arguments are JSON text with escaped quotes. Inside the body that text is a
  // string, so its quotes and backslashes are escaped once more. The empty text makes this the
  // call-only turn.
  api::Message calls = api::Message::assistant_with_calls(
      "", {{"c1", "read", R"({"filePath": "/tmp/a \"q\".txt"})"}, {"c2", "bash", "{\"command\": \"ls\"}"}}, 12);
  api::Message thinking = api::Message::make(api::RoleKind::assistant, "Done \xE2\x9C\x93 \xF0\x9F\x98\x80");
  thinking.reasoning_content = "first\tthen\r\nlast";
  std::vector<api::Message> messages{
      api::Message::system("You are \"careful\".\n"),
      api::Message::user("tab\there, bell\x07, del\x7F, bad \xFF byte, caf\xC3\xA9"),
      calls,
      api::Message::tool("c1", std::string(70000, 'x') + "\n\\end", api::ToolStatus{}),
      api::Message::tool("c2", ""),
      thinking,
  };
  // An ordered type keeps the keys as written; a plain nlohmann::json object would sort them and
  // the comparison would fail. The value 1.5 also checks how a fraction is written.
  auto tools = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(
      R"([{"type": "function", "function": {"name": "read", "parameters": {"type": "object", "x": 1.5}}}])"));
  struct Case {
    const char* what;
    bool stream;
    std::shared_ptr<const nlohmann::ordered_json> tools;
    std::optional<long long> max_tokens;
  } cases[] = {
      {"streamed with tools", true, tools, std::nullopt},
      {"whole answer, no tools, a token limit", false, nullptr, 99},
  };
  for (const auto& c : cases) {
    Chat chat;
    // The reply has the shape the request asks for: an event stream, or one completion object.
    chat.server.enqueue(c.stream ? answer({"ok"}) : status_reply(200, R"({"choices": [{"message": {"content": "ok"}}]})"));
    api::ChatOptions options;
    options.stream = c.stream;
    options.tools = c.tools;
    options.max_tokens = c.max_tokens;
    chat.run(options, messages);
    // Builds the expected request by insertion, so the order of these assignments is the order of
    // the keys in the body. Moving one of them changes what the test demands.
    nlohmann::ordered_json whole = nlohmann::ordered_json::object();
    whole["model"] = "test-model";
    whole["messages"] = nlohmann::ordered_json::array();
    for (const auto& m : messages) whole["messages"].push_back(m.to_api());
    whole["stream"] = c.stream;
    whole["max_tokens"] = c.max_tokens.value_or(16384);
    // Sent with streamed requests alone; tool_choice below likewise appears only together with
    // tools.
    if (c.stream) whole["stream_options"] = {{"include_usage", true}};
    if (c.tools) {
      whole["tools"] = *c.tools;
      whole["tool_choice"] = "auto";
    }
    auto reqs = chat.server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    EXPECT_EQ(reqs[0].body, json_text::dumps(whole, true)) << c.what;
    // None of these bytes may appear raw. 0xFF is invalid and gets replaced, while 0x07 and 0x7F
    // are escaped, although 0x7F is itself ASCII.
    EXPECT_EQ(reqs[0].body.find_first_of("\x7F\xFF\x07"), std::string::npos) << c.what;
  }
  // A retried request sends the same body again.
  Chat chat;
  // An empty stream delivers nothing, which makes the client try again without an event.
  chat.server.enqueue(sse_reply({}));
  chat.server.enqueue(answer({"fine"}));
  chat.run({}, messages);
  auto reqs = chat.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Confirms that the body really holds the 70000-byte tool result, so the equality below covers a
  // large body as well.
  EXPECT_GT(reqs[0].body.size(), 70000u);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
}

TEST(ChatClient, StreamEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::string expected_kinds;
    std::string last_text;
  } cases[] = {
      {"done without finish gives stop", {content_chunk("a"), "[DONE]"}, "content,finish", "stop"},
      {"finish then close without done", {content_chunk("a"), finish_chunk("length")}, "content,finish", "length"},
      {"repeated finish is reported once", {finish_chunk("stop"), finish_chunk("stop"), "[DONE]"}, "finish", "stop"},
      {"empty finish reason is no finish", {content_chunk("a"), finish_chunk(""), "[DONE]"}, "content,finish", "stop"},
  };
  // In the table, an explicit finish reason wins, and [DONE] without one counts as "stop". An
  // empty reason is treated as none, so the fourth case also ends with "stop".
  for (const auto& c : cases) {
    Chat chat;
    chat.server.enqueue(sse_reply(c.payloads));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), c.expected_kinds) << c.name;
    // The last event is the finish, and its text is the reason.
    EXPECT_EQ(events.back().text, c.last_text) << c.name;
    // A finish chunk completes the answer even when the connection closes without [DONE]; a second
    // request would mean it was taken for a broken stream.
    EXPECT_EQ(chat.server.request_count(), 1u) << c.name;
  }
}

TEST(ChatClient, RealServerVariants) {
  Chat chat;
  Reply r;
  // "data:" without a blank, CRLF line ends, keep-alive comments, a first
  // chunk with empty choices, typed content parts, a refusal.
  r.body = {{": keep-alive\r\n\r\n", 0},
            {"data:{\"choices\":[]}\r\n\r\n", 0},
            {"data:" + content_chunk("one ") + "\r\n\r\n", 0},
            {"data: {\"choices\":[{\"delta\":{\"content\":[{\"type\":\"thinking\",\"thinking\":\"hmm\"},"
             "{\"type\":\"text\",\"text\":\"two \"}]}}]}\n\n",
             0},
            {"data: {\"choices\":[{\"delta\":{\"refusal\":\"no.\"},\"finish_reason\":\"stop\"}],\"extra\":1}\n\n", 0},
            {"data: " + usage_chunk(1234) + "\n\n", 0},
            {"data: [DONE]\n\n", 0}};
  chat.server.enqueue(r);
  auto events = chat.run();
  // The refusal text counts as content, so the user gets to see it.
  EXPECT_EQ(content_of(events), "one two no.");
  // The chunk with typed parts gives two events, reasoning then content. The comment line and the
  // chunk with empty choices give none.
  EXPECT_EQ(kinds(events), "content,reasoning,content,content,finish");
  EXPECT_EQ(chat.client.last_input_tokens(), 1234);
  EXPECT_EQ(chat.client.usage().last_input_count, 1);
}

TEST(ChatClient, InvalidUtf8InsideContentIsReplaced) {
  Chat chat;
  chat.server.enqueue(sse_reply({"{\"choices\":[{\"delta\":{\"content\":\"bad \xFF\xFE byte\"}}]}", finish_chunk()}));
  auto events = chat.run();
  EXPECT_EQ(kinds(events), "content,finish");
  // Each bad byte becomes its own replacement character, three bytes long, and the text around
  // them is kept. The chunk is not dropped as malformed.
  EXPECT_EQ(content_of(events), "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

TEST(ChatClient, ErrorChunkInsideStream) {
  Chat chat;
  chat.server.enqueue(sse_reply({content_chunk("par"),
                                 R"({"error":{"message":"upstream exploded","code":502}})", "[DONE]"}));
  auto events = chat.run();
  EXPECT_EQ(kinds(events), "content,error");
  // The code in the error object appears in the message. The [DONE] that follows must not add a
  // finish after the error.
  EXPECT_EQ(events.back().text, "Server error (502): upstream exploded\nTry again later.");
}

TEST(ChatClient, ToolCallFragmentsWithoutIndex) {
  Chat chat;
  // No fragment has an index. A new id opens the next place, so "a" gets 0 and "b" gets 1. The
  // third fragment has no id and continues the latest call, so it gets 1 too and completes the
  // arguments "{}".
  chat.server.enqueue(sse_reply({
      R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"read","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"id":"b","function":{"name":"glob","arguments":"{"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"}"}}]}}]})",
      finish_chunk("tool_calls"),
  }));
  auto events = chat.run();
  ASSERT_EQ(kinds(events), "tool_call,tool_call,tool_call,finish");
  EXPECT_EQ((*events[0].data)["index"], 0);
  EXPECT_EQ((*events[1].data)["index"], 1);
  EXPECT_EQ((*events[2].data)["index"], 1);
}

TEST(ChatClient, MalformedChunks) {
  const std::string bad = "{not json";
  {
    // Four bad, one good, four bad: never five in a row.
    Chat chat;
    // Eight bad chunks in total, but the good one in the middle sets the count back to zero, so it
    // peaks at 4.
    std::vector<std::string> p(4, bad);
    p.push_back(content_chunk("x"));
    p.insert(p.end(), 4, bad);
    p.push_back(finish_chunk());
    chat.server.enqueue(sse_reply(p));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "content,finish");
  }
  {
    // Usage-only chunks between bad ones do not reset the count; nothing was
    // delivered, so every attempt is made silently before the error.
    Chat chat;
    // The count goes 1, 2, stays at 2 over the usage chunk, then 3, 4, 5. The stream is given up
    // there and "late" is not delivered.
    std::vector<std::string> p = {bad, bad, usage_chunk(5), bad, bad, bad, content_chunk("late")};
    chat.server.set_default(sse_reply(p));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "error");
    EXPECT_EQ(events.back().text, "Too many malformed SSE chunks (5)");
    // Three attempts, yet the caller sees a single error and no retry events.
    EXPECT_EQ(chat.server.request_count(), 3u);
  }
  {
    // After delivered output there is no retry.
    Chat chat;
    // The same five bad chunks, but "x" has already reached the caller; a new attempt would repeat
    // text, so the error comes at once.
    std::vector<std::string> p = {content_chunk("x"), bad, bad, bad, bad, bad};
    chat.server.enqueue(sse_reply(p));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "content,error");
    EXPECT_EQ(chat.server.request_count(), 1u);
  }
}

TEST(ChatClient, ConnectionDrops) {
  {
    Chat chat;
    Reply r = sse_reply({content_chunk("partial")});
    r.reset_at_end = true;
    chat.server.enqueue(r);
    auto events = chat.run();
    ASSERT_EQ(kinds(events), "content,error");
    // The middle of the message comes from the system and can vary, so only its start and end are
    // compared.
    EXPECT_TRUE(events.back().text.starts_with("Connection lost mid-response: ")) << events.back().text;
    EXPECT_TRUE(events.back().text.ends_with(". Partial response will be kept.")) << events.back().text;
    EXPECT_EQ(chat.server.request_count(), 1u);
  }
  {
    // Closed early before any fragment: retried silently.
    Chat chat;
    chat.server.enqueue(sse_reply({}));
    chat.server.enqueue(answer({"fine"}));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "content,finish");
    EXPECT_EQ(chat.server.request_count(), 2u);
  }
  {
    // Closed early after output: the premature-end message.
    Chat chat;
    chat.server.enqueue(sse_reply({content_chunk("a")}));
    auto events = chat.run();
    ASSERT_EQ(kinds(events), "content,error");
    // An orderly close has a message of its own, different from the one for a reset connection.
    EXPECT_EQ(events.back().text,
              "The response stream ended before the model finished. This may be a network interruption or a "
              "server-side error.");
  }
  {
    // Reset before any response head: treated as a failed connection.
    Chat chat;
    Reply r;
    r.reset_before_head = true;
    chat.server.set_default(r);
    auto events = chat.run();
    // Unlike the early close above, failed connections are announced: two retry events, then the
    // error from the third attempt.
    ASSERT_EQ(kinds(events), "retry,retry,error");
    EXPECT_EQ(events[0].reason, "connection");
    EXPECT_TRUE(events.back().text.starts_with("Connection failed after 3 attempts: ")) << events.back().text;
  }
}

TEST(ChatClient, RefusedConnectionRetriesThenFails) {
  asio::io_context loop;
  int port;
  {
    // The server lives just long enough to supply a port number. After this scope nothing listens
    // there, so a connection is refused.
    FakeServer s;
    port = s.port();
  }
  api::ChatClient client(loop.get_executor(), "m", "http://127.0.0.1:" + std::to_string(port), "k");
  client._delay_scale = 0.01;
  std::vector<StreamEvent> events;
  std::vector<api::Message> messages{api::Message::user("x")};
  api::ChatOptions options;  // named: g++ 12 mishandles braced temporaries passed to coroutines
  run_async<void>(loop, [&]() -> asio::awaitable<void> {
    co_await client.chat_completions(messages, options, [&](const StreamEvent& e) {
      events.push_back(e);
      return true;
    });
  });
  ASSERT_EQ(kinds(events), "retry,retry,error");
  EXPECT_EQ(events[0].attempt, 1);
  EXPECT_EQ(events[1].attempt, 2);
  // The maximum counts attempts, not retries: with 3 there are two retry events and the third
  // failure is the error.
  EXPECT_EQ(events[0].max, 3);
  // The full delay is reported although the scale set above makes the real wait shorter.
  EXPECT_DOUBLE_EQ(events[0].delay, 2.0);
  EXPECT_EQ((*events[0].data)["reason"], "connection");
}

TEST(ChatClient, StatusFailures) {
  {
    Chat chat;
    chat.server.enqueue(status_reply(503, R"({"error":{"message":"busy"}})"));
    chat.server.enqueue(status_reply(503, R"({"error":{"message":"busy"}})"));
    chat.server.enqueue(answer({"ok"}));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "retry,retry,content,finish");
    EXPECT_EQ(events[0].attempt, 1);
    EXPECT_EQ(events[1].attempt, 2);
    // The reason is set for failed connections, not for a status answer such as 503.
    EXPECT_FALSE(events[0].data->contains("reason"));
  }
  {
    Chat chat;
    chat.server.set_default(status_reply(503, R"({"error":{"message":"busy"}})"));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "retry,retry,error");
    EXPECT_EQ(events.back().text, "Server error (503): busy\nTry again later.");
  }
  {
    Chat chat;
    // The server's message repeats a key. The expected text leaves that message out, so the key
    // does not reach the screen or a log. Trying again with the same key cannot help, hence one
    // request.
    chat.server.set_default(status_reply(401, R"({"error":{"message":"bad key sk-123"}})"));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "error");
    EXPECT_EQ(events.back().text, "Authentication failed (401).");
    EXPECT_EQ(chat.server.request_count(), 1u);
  }
  {
    Chat chat;
    // A 400 whose body is blank is taken for a conversation that is too long, and is not retried.
    chat.server.set_default(status_reply(400, "  "));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "overflow");
    EXPECT_EQ(chat.server.request_count(), 1u);
  }
  {
    Chat chat;
    // For 413 the status alone decides; the body "big" says nothing about the context length.
    chat.server.set_default(status_reply(413, "big"));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "overflow");
  }
  {
    // Exclusion wins over the overflow pattern; the message is retryable.
    Chat chat;
    chat.server.set_default(status_reply(400, R"({"error":{"message":"rate limit: too many tokens"}})"));
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "retry,retry,error");
  }
}

TEST(ChatClient, RetryAfterHeader) {
  struct Case {
    std::optional<std::string> header;
    // Seconds are used as given, fractions included, up to 30: "120" becomes 30 and "1.5" stays. A
    // date, a missing header and an empty one fall back to 2.
    double delay;
  } cases[] = {{"120", 30.0}, {"1.5", 1.5}, {"Wed, 21 Oct 2026 07:28:00 GMT", 2.0}, {std::nullopt, 2.0}, {"", 2.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(api::retry_after_delay(c.header), c.delay);

  Chat chat;
  chat.server.enqueue(status_reply(429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "1"}}));
  chat.server.enqueue(answer({"ok"}));
  auto events = chat.run();
  ASSERT_EQ(kinds(events), "retry,content,finish");
  // The header's 1 second replaces the usual first delay of 2.
  EXPECT_DOUBLE_EQ(events[0].delay, 1.0);
}

TEST(ChatClient, NonStreaming) {
  Chat chat;
  Reply r = status_reply(200, R"({"choices":[{"message":{"content":"whole","reasoning_content":"think",
      "tool_calls":[{"id":"c","type":"function","function":{"name":"read","arguments":"{}"}}]}}],
      "usage":{"prompt_tokens":42}})");
  chat.server.enqueue(r);
  api::ChatOptions o;
  o.stream = false;
  // The single completion object is turned into the same kinds of event as a stream, in a fixed
  // order: reasoning, content, calls, finish. Callers need no second path for it.
  auto events = chat.run(o);
  EXPECT_EQ(kinds(events), "reasoning,content,tool_call,finish");
  // The reply has no finish reason, so "stop" is filled in.
  EXPECT_EQ(events.back().text, "stop");
  EXPECT_EQ(chat.client.last_input_tokens(), 42);
  auto body = nlohmann::json::parse(chat.server.requests()[0].body);
  EXPECT_FALSE(body.contains("stream_options"));
}

// Servers that ignore "stream": true send one chat completion object. It is
// one complete answer: no retry, no "network interruption".
TEST(ChatClient, StreamedRequestAnsweredWithOneJsonBody) {
  const std::string completion =
      R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"whole answer","reasoning_content":"think","tool_calls":[)"
      R"({"id":"a","type":"function","function":{"name":"read","arguments":"{\"filePath\": \"x\"}"}},)"
      R"({"id":"b","type":"function","function":{"name":"glob","arguments":"{}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":77}})";
  // The declared type and the real body disagree in the second case, so the client has to go by
  // the body. The third spreads the object over many lines, so it cannot be read one line at a
  // time.
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"declared as JSON", "application/json; charset=utf-8", completion},
      {"declared as an event stream", "text/event-stream", completion},
      {"pretty-printed", "application/json", nlohmann::json::parse(completion).dump(2)},
  };
  for (const auto& c : cases) {
    Chat chat;
    Reply r;
    r.headers = {{"Content-Type", c.content_type}};
    r.body = {{c.body, 0}};
    chat.server.enqueue(r);
    auto events = chat.run();
    EXPECT_EQ(kinds(events), "reasoning,content,tool_call,tool_call,finish") << c.name;
    EXPECT_EQ(content_of(events), "whole answer") << c.name;
    // The reason in the body is passed on, not replaced by "stop".
    EXPECT_EQ(events.back().text, "tool_calls") << c.name;
    EXPECT_EQ(chat.server.request_count(), 1u) << c.name;
    EXPECT_EQ(chat.client.last_input_tokens(), 77) << c.name;
    // The two calls keep their own places.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ((*events[2].data)["index"], 0) << c.name;
    EXPECT_EQ((*events[3].data)["index"], 1) << c.name;
  }
  // An error object in a 200 body ends the answer as an error, without retries.
  Chat chat;
  // The status is 200, so the error can be recognised from the body alone. The text is the same as
  // for an error inside a stream.
  chat.server.enqueue(status_reply(200, R"({"error":{"message":"upstream exploded","code":502}})"));
  auto events = chat.run();
  EXPECT_EQ(kinds(events), "error");
  EXPECT_EQ(events.back().text, "Server error (502): upstream exploded\nTry again later.");
  EXPECT_EQ(chat.server.request_count(), 1u);
}

TEST(ChatClient, LocalHostsBypassTheProxy) {
  // Blanks around the name, letter case and brackets round an IPv6 address must not matter.
  // Besides loopback, private, link-local and multicast addresses count as local; public addresses
  // and ordinary names do not.
  struct Case {
    const char* host;
    bool local;
  } cases[] = {{"localhost", true},   {" LOCALHOST ", true}, {"127.0.0.1", true},   {"::1", true},
               {"[::1]", true},       {"10.1.2.3", true},    {"192.168.0.7", true}, {"172.20.0.1", true},
               {"169.254.1.1", true}, {"224.0.0.1", true},   {"fe80::1", true},     {"8.8.8.8", false},
               {"example.com", false}, {"2606:4700::1111", false}};
  for (const auto& c : cases) EXPECT_EQ(zelkor::http::is_local_host(c.host), c.local) << c.host;

  // With a proxy that does not exist, a local endpoint is still reached directly.
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  Chat chat;
  chat.server.enqueue(answer({"direct"}));
  auto events = chat.run();
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(content_of(events), "direct");
  EXPECT_EQ(chat.client.proxy(), "");
}

TEST(ChatClient, FetchModels) {
  Chat chat;
  // Keep the catalog off the network and out of the user's data directory.
  std::string data = "/tmp/zelkor-fetch-models-" + std::to_string(::getpid());
  setenv("ZELKOR_DATA_DIR", data.c_str(), 1);
  setenv("ZELKOR_CATALOG_URL", chat.server.url("/catalog").c_str(), 1);
  // With no catalog to be had, the context sizes below must come from the model list itself.
  chat.server.enqueue_for("/catalog/api.json", status_reply(404, "{}"));
  // The two entries name their context size differently. A max_context of 0 counts as unknown, so
  // for "b-free" the next field gives 8192.
  chat.server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"a","context_length":4096},
      {"id":"b-free","max_context":0,"context":8192}]})"));
  std::vector<std::string> models;
  models = run_async<std::vector<std::string>>(chat.loop, [&] { return chat.client.fetch_models(); });
  EXPECT_EQ(models, (std::vector<std::string>{"a", "b-free"}));
  EXPECT_EQ(chat.client.model, "a");  // "test-model" was not offered
  EXPECT_EQ(chat.client.context_window_for("a"), 4096);
  EXPECT_EQ(chat.client.context_window_for("b-free"), 8192);

  // A 401 leaves model and list alone; an empty list resets the model.
  chat.server.enqueue_for("/v1/models", status_reply(401, "{}"));
  models = run_async<std::vector<std::string>>(chat.loop, [&] { return chat.client.fetch_models(); });
  EXPECT_TRUE(models.empty());
  EXPECT_EQ(chat.client.model, "a");
  // A failed fetch returns an empty list to the caller but keeps the two models learned before.
  EXPECT_EQ(chat.client.available_models().size(), 2u);
  // An empty list from a successful answer is different from a failure: the current model is no
  // longer offered, so the built-in default takes its place.
  chat.server.enqueue_for("/v1/models", status_reply(200, R"({"data":[]})"));
  run_async<std::vector<std::string>>(chat.loop, [&] { return chat.client.fetch_models(); });
  EXPECT_EQ(chat.client.model, "mimo-v2.5-free");

  unsetenv("ZELKOR_CATALOG_URL");
  unsetenv("ZELKOR_DATA_DIR");
  std::filesystem::remove_all(data);

  // With the flag set, names with the free suffix are kept, whatever their case. If none has it,
  // the full list is returned rather than an empty one. Without the flag nothing is filtered.
  EXPECT_EQ(api::offered_models({"x", "y-FREE", "z"}, true), (std::vector<std::string>{"y-FREE"}));
  EXPECT_EQ(api::offered_models({"x", "z"}, true), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(api::offered_models({"x", "y-free"}, false), (std::vector<std::string>{"x", "y-free"}));
}
