// Argument parsing of a large write call (1 MiB of content): valid JSON
// against a bare nlohmann parse of the same text, the same text with a
// trailing comma (repaired), and deeply nested garbage.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tools/args.h"

namespace {

// The fixed seed gives the same content on both calls, so the two texts differ only in the comma
// before the closing brace.
std::string large_write_call(bool trailing_comma) {
  std::mt19937 rng(42);
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::string content;
  content.reserve(1 << 20);
  while (content.size() < (1u << 20)) {
    // sizeof counts the terminating NUL, so one is taken off to leave 37 characters; a raw NUL
    // would make the JSON string invalid.
    for (int i = 0; i < 79; ++i) content += alphabet[rng() % (sizeof(alphabet) - 1)];
    content += "\\n";  // an escaped line feed, as JSON carries it
    // Each line adds 81 bytes, so the size is first a multiple of 7 after seven lines (567); the
    // 11 bytes added here make it 578, and the next hit comes six lines later, at 1064.
    if (content.size() % 7 == 0) content += "\\\"quoted\\\" ";
  }
  return std::string("{\"filePath\": \"/tmp/big.txt\", \"content\": \"") + content + "\"" +
         (trailing_comma ? ",}" : "}");
}

// Built on the first call and kept, so later iterations parse the same string without generating
// it again.
const std::string& valid_text() {
  static const std::string t = large_write_call(false);
  return t;
}
const std::string& comma_text() {
  static const std::string t = large_write_call(true);
  return t;
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(valid_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * valid_text().size()));
}

// ordered_json keeps keys in insertion order, where plain json sorts them.
void BM_NlohmannOrderedParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(valid_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * valid_text().size()));
}

void BM_ParseValid(benchmark::State& state) {
  for (auto _ : state) {
    auto r = zelkor::tools::parse_tool_arguments("write", valid_text());
    // SkipWithError does not leave the loop body: the rest of this iteration still runs, then the
    // loop ends.
    if (!r.ok()) state.SkipWithError("valid text did not parse");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * valid_text().size()));
}

void BM_ParseTrailingComma(benchmark::State& state) {
  for (auto _ : state) {
    auto r = zelkor::tools::parse_tool_arguments("write", comma_text());
    if (!r.ok()) state.SkipWithError("trailing comma was not repaired");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * comma_text().size()));
}

// range(0) is the nesting depth and range(1) picks the bracket. Nothing is ever closed, so here a
// successful parse is the error.
void BM_NestedGarbage(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), state.range(1) ? '{' : '[');
  for (auto _ : state) {
    auto r = zelkor::tools::parse_tool_arguments("write", text);
    if (r.ok()) state.SkipWithError("garbage parsed");
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannOrderedParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseValid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTrailingComma)->Unit(benchmark::kMillisecond);
// Two runs, each 100,000 deep: 0 selects '[' and 1 selects '{'.
BENCHMARK(BM_NestedGarbage)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
