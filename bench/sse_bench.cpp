// Reading streamed chunks: the chunk scanner against the general JSON parser
// on the same lines (the reader with its scanner switched off), for the
// shapes servers send most: small content deltas with the usual envelope,
// reasoning deltas, and tool-call argument fragments.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/sse_reader.h"

namespace {

// Builds 1,000 complete "data: " lines that share one envelope and differ only in the delta
// object, which delta_of_i must return as valid JSON because it is spliced in unescaped.
std::vector<std::string> lines(std::string (*delta_of_i)(int)) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i)
    out.push_back(R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
                  R"("model":"some-model","system_fingerprint":"fp_1","choices":[{"index":0,"delta":)" +
                  delta_of_i(i) + R"(,"logprobs":null,"finish_reason":null}]})");
  return out;
}

// The digit cycles through 0 to 9, so i = 27 gives {"content":"tok7 "} and every line has the same
// length.
std::string content_delta(int i) { return R"({"content":"tok)" + std::to_string(i % 10) + R"( "})"; }
// Inside the raw string, \n stays a backslash and an n, so each line carries a JSON escape to
// decode rather than a real line break.
std::string reasoning_delta(int i) { return R"({"reasoning_content":"step )" + std::to_string(i) + R"(\n"})"; }
// The arguments string is a fragment with escaped quotes: i = 5 decodes to {"k5": 1, which is not
// complete JSON by itself.
std::string tool_delta(int i) {
  return R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"k)" + std::to_string(i) + R"(\": 1, "}}]})";
}

void run(benchmark::State& state, const std::vector<std::string>& input, bool fast) {
  size_t bytes = 0;
  for (const auto& l : input) bytes += l.size();
  std::vector<zelkor::api::StreamEvent> events;
  for (auto _ : state) {
    // A new reader per iteration keeps state from one pass out of the next; its construction is
    // timed, spread over 1,000 lines.
    zelkor::api::SseReader reader(fast);
    for (const auto& l : input) {
      // clear() keeps the vector's capacity, so later lines reuse its storage.
      events.clear();
      reader.feed_line(l, events);
      benchmark::DoNotOptimize(events.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Built once on first use, before run() starts timing, and shared by both variants.
const std::vector<std::string>& content() {
  static const auto v = lines(content_delta);
  return v;
}
const std::vector<std::string>& reasoning() {
  static const auto v = lines(reasoning_delta);
  return v;
}
const std::vector<std::string>& tools() {
  static const auto v = lines(tool_delta);
  return v;
}

void BM_ContentChunks_Scanner(benchmark::State& s) { run(s, content(), true); }
void BM_ContentChunks_GeneralParser(benchmark::State& s) { run(s, content(), false); }
void BM_ReasoningChunks_Scanner(benchmark::State& s) { run(s, reasoning(), true); }
void BM_ReasoningChunks_GeneralParser(benchmark::State& s) { run(s, reasoning(), false); }
void BM_ToolCallChunks_Scanner(benchmark::State& s) { run(s, tools(), true); }
void BM_ToolCallChunks_GeneralParser(benchmark::State& s) { run(s, tools(), false); }

BENCHMARK(BM_ContentChunks_Scanner);
BENCHMARK(BM_ContentChunks_GeneralParser);
BENCHMARK(BM_ReasoningChunks_Scanner);
BENCHMARK(BM_ReasoningChunks_GeneralParser);
BENCHMARK(BM_ToolCallChunks_Scanner);
BENCHMARK(BM_ToolCallChunks_GeneralParser);

}  // namespace

BENCHMARK_MAIN();
