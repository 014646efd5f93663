/*
 * Checks how a conversation that fills too much of its context window is replaced by a summary and
 * a short tail of recent messages. Token estimates, the tail budget and the split into head and
 * tail are called directly. The other tests go through a client that talks to a fake server:
 * replies are queued first, usage figures are set where needed, the compaction runs to its end on
 * the event loop, and then the returned list and the recorded request are examined. Message sizes
 * are given in estimated tokens, so limits can be hit exactly.
 */
#include "api/compaction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "support/fake_server.h"
#include "support/run_async.h"

using namespace zelkor;
using namespace zelkor::testing;
using api::Compactor;
using api::Message;

namespace {

// Text of `tokens` estimated tokens.
std::string of_tokens(long long tokens) { return std::string(static_cast<size_t>(tokens * 4), 'x'); }

Message msg(const char* role, long long tokens) { return Message::make(api::Role::parse(role), of_tokens(tokens)); }

// The client is built from the loop's executor and the server's address, so both members must stay
// declared before it. The delay scale cuts the client's delays to a hundredth.
struct Fixture {
  asio::io_context loop;
  FakeServer server;
  api::ChatClient client{loop.get_executor(), "m", server.url("/v1"), "k"};
  Fixture() { client._delay_scale = 0.01; }

  // Runs the coroutine on the loop until it has a result. The lambda may capture the parameters by
  // reference because they live until run_async returns.
  std::pair<std::vector<Message>, std::string> compact(std::vector<Message> messages, api::CompactOptions o) {
    return run_async<std::pair<std::vector<Message>, std::string>>(
        loop, [&] { return client.compact_context(messages, o); });
  }
  // Gives the text of the first message in the newest request. At least one request must have been
  // recorded, since back() on an empty list is undefined.
  std::string last_request_text() {
    auto body = nlohmann::json::parse(server.requests().back().body);
    return body["messages"][0]["content"];
  }
};

// Joins the roles with commas and marks a summary with a star, so one string checks order and kind
// together, as in "system,assistant*,user".
std::string roles(const std::vector<Message>& ms) {
  std::string out;
  for (const auto& m : ms) out += (out.empty() ? "" : ",") + std::string(m.role.text()) + (m.summary ? "*" : "");
  return out;
}

}  // namespace

TEST(Compactor, EstimateCountsCodePointsOfEveryText) {
  Message a = Message::make(api::RoleKind::assistant, "h\xC3\xA9llo wor");  // 9 code points -> 2
  a.reasoning_content = "abcdefgh";                            // 2
  // The 17 characters are those of the arguments. Counting the name "read" too would give 21
  // characters and 5 tokens, and the total would no longer be 8.
  a.tool_calls = std::vector<api::ToolCall>{{"1", "read", "{\"filePath\": \"x\"}"}};  // 17 -> 4
  EXPECT_EQ(Compactor::estimate_tokens({a}), 8);
  a.content = "abcd";  // the cache follows the change
  EXPECT_EQ(Compactor::estimate_tokens({a}), 7);
}

TEST(Compactor, ContextTokensSources) {
  Fixture f;
  std::vector<Message> ms{msg("user", 10), msg("assistant", 20), msg("user", 5)};
  EXPECT_EQ(f.client.context_tokens(ms), 35);  // estimate
  ms[1].tokens = 100;
  // The stored 100 covers the list up to and including that message, so only the last message's 5
  // are added. The estimates of 10 and 20 no longer count.
  EXPECT_EQ(f.client.context_tokens(ms), 105);  // stored usage + what came after
  f.client.usage().last_input_tokens = 1000;
  // The reported figure covers the first two messages, which leaves 5 tokens of growth. It also
  // takes precedence over the 100 still stored in the second message.
  f.client.usage().last_input_count = 2;
  EXPECT_EQ(f.client.context_tokens(ms), 1005);  // reported usage + growth
}

TEST(Compactor, OverflowThreshold) {
  Fixture f;
  std::vector<Message> ms{msg("user", 6999)};
  // With a window of 10000 the limit is 7000, and reaching it exactly already counts as overflow.
  // A window of zero or less never overflows, however long the list is.
  EXPECT_FALSE(f.client.is_overflow(ms, 10000));
  ms[0] = msg("user", 7000);
  EXPECT_TRUE(f.client.is_overflow(ms, 10000));
  EXPECT_FALSE(f.client.is_overflow(ms, 0));
  EXPECT_FALSE(f.client.is_overflow(ms, -5));
}

TEST(Compactor, TailBudgetBounds) {
  // A window of 20000 gives 3500, or 17.5 percent. The same share of 100000 would be 17500 and of
  // 8000 only 1400, so these two cases show the upper bound of 8000 and the lower bound of 2000.
  EXPECT_EQ(Compactor::tail_budget(100000), 8000);
  EXPECT_EQ(Compactor::tail_budget(8000), 2000);
  EXPECT_EQ(Compactor::tail_budget(20000), 3500);
}

TEST(Compactor, HeadTailSelection) {
  // One row of the table. The window of 8000 used throughout gives a tail budget of 2000 tokens.
  // In "both turns fit" all three turns come to only 42 tokens, yet the tail starts at index 2, so
  // it takes at most two turns however much budget is left. In "older turn stops the walk" the
  // newest turn takes 10, and the one before it needs 6990 and stays in the head.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    long long window;
    bool has_tail;
    // Index of the first message kept word for word. It is compared only when a tail is expected,
    // so the zeros in the other rows carry no meaning.
    size_t tail_start;
  } cases[] = {
      {"both turns fit, only system before them", {msg("system", 1), msg("user", 10), msg("assistant", 10),
                                                   msg("user", 10), msg("assistant", 10)}, 8000, false, 0},
      {"both turns fit", {msg("user", 1), msg("assistant", 1), msg("user", 10), msg("assistant", 10),
                          msg("user", 10), msg("assistant", 10)}, 8000, true, 2},
      {"tail at the first message means none", {msg("user", 10), msg("assistant", 10)}, 8000, false, 0},
      {"no user messages", {msg("system", 10), msg("assistant", 10)}, 8000, false, 0},
      // Newest turn of 10000 whose last two messages come to 1500: they form the tail.
      {"newest turn splits", {msg("user", 100), msg("assistant", 100), msg("user", 5000), msg("tool", 3500),
                              msg("assistant", 700), msg("tool", 800)}, 8000, true, 4},
      {"a single message turn cannot split", {msg("system", 5), msg("user", 50000)}, 8000, false, 0},
      {"older turn stops the walk", {msg("user", 10), msg("user", 1990), msg("assistant", 5000),
                                     msg("user", 10)}, 8000, true, 3},
      {"only system before the tail", {msg("system", 10), msg("user", 10), msg("assistant", 10)}, 8000, false, 0},
  };
  for (const auto& c : cases) {
    auto split = Compactor::split_head_tail(c.messages, c.window);
    EXPECT_EQ(split.has_tail(), c.has_tail) << c.name;
    if (c.has_tail) {
      EXPECT_EQ(split.tail_start, c.tail_start) << c.name;
    }
  }
}

TEST(Compactor, CompactsWithTailAndContinueMessage) {
  Fixture f;
  f.server.enqueue(answer({"  ## Objective\n- fix it  "}));
  std::vector<Message> ms{Message::system("sys"), msg("user", 3000), msg("assistant", 2000),
                          Message::system("reminder"), msg("user", 100), msg("assistant", 100)};
  // The estimate for these messages is only about 5200 tokens, below the limit of 7000. The
  // reported figure, which covers all six messages, is what starts the compaction.
  f.client.usage().last_input_tokens = 7000;
  f.client.usage().last_input_count = 6;
  api::CompactOptions o;
  o.context_window = 10000;
  auto [out, summary] = f.compact(ms, o);
  EXPECT_EQ(summary, "## Objective\n- fix it");
  // Both system messages move to the front, the summary replaces the first turn, the last turn is
  // kept as it was, and a user message asking to continue ends the list.
  EXPECT_EQ(roles(out), "system,system,assistant*,user,assistant,user");
  EXPECT_EQ(out.back().text(), api::CONTINUE_MESSAGE);
  // The old figure described the list before it was shortened. Keeping it would make the new list
  // look full and start another compaction.
  EXPECT_FALSE(f.client.last_input_tokens().has_value());
  EXPECT_EQ(f.client.usage().last_input_count, 0);

  auto body = nlohmann::json::parse(f.server.requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_FALSE(body.contains("tools"));
  std::string text = body["messages"][0]["content"];
  EXPECT_TRUE(text.starts_with("Create a new anchored summary from the conversation history.\n\nYou are an anchored"));
  EXPECT_NE(text.find("- [blockers, failing commands, or unknowns; otherwise \"(none)\"]"), std::string::npos);
  // The transcript ends with the head's last message, so the kept tail of 100 and 100 tokens is
  // not sent for summarizing.
  EXPECT_TRUE(text.ends_with("[User]: " + of_tokens(3000) + "\n\n[Assistant]: " + of_tokens(2000)));
  EXPECT_EQ(text.find("reminder"), std::string::npos);  // system messages are never summarized
}

TEST(Compactor, NotFullMeansUnchanged) {
  Fixture f;
  std::vector<Message> ms{msg("user", 10)};
  api::CompactOptions o;
  o.context_window = 10000;
  o.previous_summary = "old";
  // Ten tokens are far below 7000, so the caller gets back its own list and the previous summary,
  // and no reply has to be queued.
  auto [out, summary] = f.compact(ms, o);
  EXPECT_EQ(roles(out), "user");
  EXPECT_EQ(summary, "old");
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(Compactor, UnsplittableTurnSummarizesEverything) {
  Fixture f;
  f.server.enqueue(answer({"S"}));
  std::vector<Message> ms{Message::system("sys"), msg("user", 10)};
  // The turn comes to 8410 tokens, which is over the limit. Even its last message of 2100 exceeds
  // the budget, so no tail can be split off and the whole turn goes into the summary.
  for (int i = 0; i < 4; ++i) ms.push_back(msg("tool", 2100));  // the budget is 2000
  api::CompactOptions o;
  o.context_window = 10000;
  auto [out, summary] = f.compact(ms, o);
  EXPECT_EQ(roles(out), "system,assistant*,user");
  std::string text = f.last_request_text();
  // This 2000 counts characters, not tokens: a tool result of 8400 characters is cut to its first
  // 2000 and marked.
  EXPECT_NE(text.find("[Tool result]: " + std::string(2000, 'x') + "\n[truncated]"), std::string::npos);
}

TEST(Compactor, SecondCompactionUpdatesTheFirstSummary) {
  Fixture f;
  f.server.enqueue(answer({"second"}));
  Message first = Message::make(api::RoleKind::assistant, "first summary");
  first.summary = true;
  // The three sizes add up to 7030, just over the limit. The last turn of 1980 fits the budget of
  // 2000, while the one before it needs 5050 and is summarized.
  std::vector<Message> ms{Message::system("sys"), first, msg("user", 2550), msg("assistant", 2500),
                          msg("user", 1980)};
  api::CompactOptions o;
  o.context_window = 10000;
  auto [out, summary] = f.compact(ms, o);
  EXPECT_EQ(summary, "second");
  EXPECT_EQ(roles(out), "system,assistant*,user,user");
  EXPECT_EQ(out[1].text(), "second");
  std::string text = f.last_request_text();
  // No previous summary is passed in the options. The text comes from the message flagged as a
  // summary, which is therefore left out of the transcript below.
  EXPECT_TRUE(text.starts_with("Update the anchored summary below using the conversation history above.\n"
                               "Preserve still-true details, remove stale details, and merge in the new facts.\n"
                               "<previous-summary>\nfirst summary\n</previous-summary>\n\n"));
  EXPECT_EQ(text.find("[Assistant]: first summary"), std::string::npos);
}

TEST(Compactor, OverflowMode) {
  {
    // Only the refused message: nothing set aside, media continue message.
    Fixture f;
    f.server.enqueue(answer({"S"}));
    std::vector<Message> ms{Message::system("sys"), Message::user("refused")};
    api::CompactOptions o;
    o.context_window = 10000;
    // This flag forces the compaction; by size alone these few tokens would leave the list
    // unchanged.
    o.overflow = true;
    auto [out, summary] = f.compact(ms, o);
    EXPECT_EQ(roles(out), "system,assistant*,user");
    EXPECT_EQ(out.back().text(), std::string(api::MEDIA_OVERFLOW_MESSAGE) + "\n\n" + api::CONTINUE_MESSAGE);
  }
  {
    // An earlier real user message: the refused one is replayed, what followed it dropped.
    Fixture f;
    f.server.enqueue(answer({"S"}));
    std::vector<Message> ms{Message::system("sys"), msg("user", 10), msg("assistant", 10),
                            Message::user("refused"), Message::system("plan reminder")};
    api::CompactOptions o;
    o.context_window = 10000;
    o.overflow = true;
    auto [out, summary] = f.compact(ms, o);
    EXPECT_EQ(out.back().text(), "refused");
    EXPECT_EQ(out.back().role, api::RoleKind::user);
    for (const auto& m : out) EXPECT_NE(m.text(), "plan reminder");
  }
}

TEST(Compactor, FailuresLeaveTheListUnchanged) {
  {
    Fixture f;
    f.server.set_default(status_reply(400, R"({"error":{"message":"bad"}})"));
    // 8010 tokens are over the limit, so the summary is really requested, and the refusal must not
    // cost the caller its messages or its previous summary.
    std::vector<Message> ms{msg("user", 4000), msg("assistant", 4000), msg("user", 10)};
    api::CompactOptions o;
    o.context_window = 10000;
    o.previous_summary = "prev";
    auto [out, summary] = f.compact(ms, o);
    EXPECT_EQ(roles(out), "user,assistant,user");
    EXPECT_EQ(summary, "prev");
  }
  {
    // A request text too large for the window is never sent.
    Fixture f;
    // The head alone holds 18000 tokens, more than the whole window of 10000.
    std::vector<Message> ms{msg("user", 9000), msg("assistant", 9000), msg("user", 10)};
    api::CompactOptions o;
    o.context_window = 10000;
    auto [out, summary] = f.compact(ms, o);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(f.server.request_count(), 0u);
  }
}

TEST(Compactor, TheSummaryRequestLeavesOtherConversationsFiguresAlone) {
  // A conversation with its own figure (a subagent's) is compacted: the
  // summary request reports usage of its own, which lands nowhere else; the
  // compacted conversation forgets its figure, the client's stays.
  Fixture f;
  f.server.enqueue(sse_reply({content_chunk("## Objective"), finish_chunk(), usage_chunk(555), "[DONE]"}));
  std::vector<Message> ms{msg("user", 3000), msg("assistant", 2000), msg("user", 100), msg("assistant", 100)};
  f.client.usage().last_input_tokens = 42;
  f.client.usage().last_input_count = 1;
  // The figure of 7000 covers all four messages and so reaches the limit exactly. The client's own
  // figure gives 42 plus 2200 for the three later messages, which is 2242.
  api::Usage child{7000, 4};
  EXPECT_TRUE(f.client.is_overflow(ms, child, 10000));
  EXPECT_FALSE(f.client.is_overflow(ms, 10000));  // the client's figure is small
  api::CompactOptions o;
  o.context_window = 10000;
  // The options hold only a pointer, and the compaction clears the figure through it, so the
  // object must outlive the call.
  o.usage = &child;
  auto [out, text] = f.compact(ms, o);
  EXPECT_EQ(text, "## Objective");
  EXPECT_FALSE(child.last_input_tokens.has_value());
  EXPECT_EQ(f.client.usage().last_input_tokens, 42);
  EXPECT_EQ(f.client.usage().last_input_count, 1);
}
