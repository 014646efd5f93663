// Context accounting and the summary request. context_tokens and is_overflow
// run before every request and every status-bar refresh, so they must not
// rescan the conversation; the reference is that rescan (counting the code
// points of every text), measured in the same run. The summary request's
// reference is copying the same head text once.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include "api/client.h"
#include "api/compaction.h"
#include "text/lines.h"

using namespace zelkor;
using api::Message;

namespace {

// 10,000 messages, 20 MB of text: a user turn, an assistant turn with a tool
// call and its result, repeated; some non-ASCII so code points != bytes.
std::vector<Message> conversation(size_t count, size_t bytes_each) {
  std::vector<Message> out;
  out.reserve(count);
  std::string body;
  while (body.size() < bytes_each) body += "fn main() { println!(\"h\xC3\xA9llo\"); } // ";
  body.resize(bytes_each);
  for (size_t i = 0; i < count; ++i) {
    switch (i % 3) {
      case 0:
        out.push_back(Message::user(body));
        break;
      case 1: {
        Message a = Message::assistant_with_calls(body.substr(0, bytes_each / 2),
                                                  {{"call" + std::to_string(i), "read",
                                                    "{\"filePath\": \"" + body.substr(0, bytes_each / 2) + "\"}"}},
                                                  std::nullopt);
        out.push_back(std::move(a));
        break;
      }
      default:
        out.push_back(Message::tool("call" + std::to_string(i - 1), body));
    }
  }
  return out;
}

struct Client {
  asio::io_context loop;
  api::ChatClient client{loop.get_executor(), "bench-model", "http://127.0.0.1:9/v1", "k"};
};

void BM_ContextTokens(benchmark::State& state) {
  Client c;
  auto messages = conversation(10000, 2000);
  benchmark::DoNotOptimize(c.client.context_tokens(messages));  // the first call fills the caches
  for (auto _ : state) benchmark::DoNotOptimize(c.client.context_tokens(messages));
}
BENCHMARK(BM_ContextTokens)->Unit(benchmark::kMillisecond);

void BM_IsOverflow(benchmark::State& state) {
  Client c;
  auto messages = conversation(10000, 2000);
  benchmark::DoNotOptimize(c.client.is_overflow(messages, 200000));
  for (auto _ : state) benchmark::DoNotOptimize(c.client.is_overflow(messages, 200000));
}
BENCHMARK(BM_IsOverflow)->Unit(benchmark::kMillisecond);

// After a new message arrives only that message is estimated afresh.
void BM_ContextTokensAfterAppend(benchmark::State& state) {
  Client c;
  auto messages = conversation(10000, 2000);
  benchmark::DoNotOptimize(c.client.context_tokens(messages));
  for (auto _ : state) {
    messages.push_back(Message::user("one more question"));
    benchmark::DoNotOptimize(c.client.context_tokens(messages));
    state.PauseTiming();
    messages.pop_back();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ContextTokensAfterAppend)->Unit(benchmark::kMillisecond);

void BM_Reference_RescanCodePoints(benchmark::State& state) {
  auto messages = conversation(10000, 2000);
  for (auto _ : state) {
    long long total = 0;
    for (const auto& m : messages) {
      total += static_cast<long long>(text::code_points(m.text())) / 4;
      if (m.tool_calls)
        for (const auto& tc : *m.tool_calls) total += static_cast<long long>(text::code_points(tc.arguments)) / 4;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Reference_RescanCodePoints)->Unit(benchmark::kMillisecond);

// A 5 MB head: 2,500 messages of 2,000 bytes, tool results cut at 2,000
// characters along the way.
void BM_BuildSummaryRequest(benchmark::State& state) {
  auto head = conversation(2500, 2000);
  std::vector<const Message*> ptrs;
  for (const auto& m : head) ptrs.push_back(&m);
  std::string previous(4000, 's');
  for (auto _ : state) benchmark::DoNotOptimize(api::Compactor::build_request_text(ptrs, previous));
}
BENCHMARK(BM_BuildSummaryRequest)->Unit(benchmark::kMillisecond);

void BM_Reference_CopyHeadOnce(benchmark::State& state) {
  auto head = conversation(2500, 2000);
  for (auto _ : state) {
    std::string out;
    for (const auto& m : head) {
      out += m.text();
      if (m.tool_calls)
        for (const auto& tc : *m.tool_calls) out += tc.arguments;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Reference_CopyHeadOnce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
