// A soak of the one-shot loop inside one process: 500 rounds of request,
// streamed tool calls, tool execution and the follow-up request, driven
// through the chat client and the dispatcher directly. Each round starts a
// fresh conversation, so whatever memory the process keeps growing is a leak.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/client.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/run_async.h"
#include "tools/dispatch.h"
#include "tools/registry.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;
namespace api = zelkor::api;
namespace tools = zelkor::tools;

namespace {

// Resident memory of this process, in bytes.
long long resident_bytes() {
  // The first two numbers in this file are the total and the resident size, both counted in pages;
  // if it cannot be read, both stay 0.
  std::ifstream in("/proc/self/statm");
  long long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string slurp(const fs::path& p) {
  // A file that cannot be opened yields an empty string, which the comparison in the test then
  // reports.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One tool call streamed in three fragments: the head with id and name, then
// the argument text in two pieces.
void stream_call(std::vector<std::string>& payloads, int index, const std::string& name, const nlohmann::json& args) {
  std::string text = args.dump();
  // With an odd length the second piece is one longer: 11 bytes split into 5 and 6. Neither piece
  // is valid JSON alone, so the receiver has to join them before parsing.
  size_t half = text.size() / 2;
  // Only this fragment has the id and the name; the later two are tied to it by the index alone.
  payloads.push_back(tool_call_chunk(index, "call-" + std::to_string(index), name, ""));
  payloads.push_back(tool_call_chunk(index, "", "", text.substr(0, half)));
  payloads.push_back(tool_call_chunk(index, "", "", text.substr(half)));
}

}  // namespace

TEST(Soak, FiveHundredToolRoundsKeepMemoryFlat) {
  constexpr int ROUNDS = 500;
  // The baseline waits for 50 rounds so that one-time allocations are already in it and do not
  // count as growth.
  constexpr int EARLY = 50;
  TempDir scratch("soak");
  fs::path dir = scratch.path();
  {
    std::ofstream notes(dir / "notes.txt");
    for (int i = 0; i < 200; ++i) notes << "line " << i << (i % 17 == 0 ? " needle" : "") << "\n";
  }
  fs::path out_file = dir / "out.txt";

  FakeServer server;
  // Built once and shared by the rounds, so it adds nothing to the growth measured.
  const auto tool_table = std::make_shared<const tools::ToolTable>(tools::build_tool_table());
  asio::io_context loop;
  api::ChatClient client(loop.get_executor(), "soak-model", server.url("/v1"), "k");

  long long rss_early = 0, rss_last = 0;
  std::vector<std::string> failures;
  auto started = std::chrono::steady_clock::now();

  run_async<void>(loop, [&]() -> asio::awaitable<void> {
    for (int round = 1; round <= ROUNDS; ++round) {
      const std::string tag = "round " + std::to_string(round);
      std::vector<std::string> payloads = {content_chunk("Working on " + tag + ".")};
      stream_call(payloads, 0, "read", {{"filePath", (dir / "notes.txt").string()}, {"limit", 50}});
      stream_call(payloads, 1, "glob", {{"pattern", "*.txt"}, {"path", dir.string()}});
      stream_call(payloads, 2, "grep", {{"pattern", "needle"}, {"path", dir.string()}});
      stream_call(payloads, 3, "bash", {{"command", "echo " + tag}, {"description", "Echo the round"}});
      stream_call(payloads, 4, "write", {{"filePath", out_file.string()}, {"content", tag + "\n"}});
      // Works on the file the write call has just produced, so the write has to come first: "round
      // 7" becomes "edited round 7".
      stream_call(payloads, 5, "edit",
                  {{"filePath", out_file.string()}, {"oldString", tag}, {"newString", "edited " + tag}});
      payloads.push_back(finish_chunk("tool_calls"));
      // The figure differs each round, 1007 in round 7, so a count left over from an earlier round
      // is noticed.
      payloads.push_back(usage_chunk(1000 + round));
      payloads.push_back("[DONE]");
      Reply calls;
      calls.body = sse(payloads);
      // Both replies are queued before the first request: the tool calls answer that one, the
      // closing text the follow-up.
      server.enqueue(calls);
      server.enqueue(answer({"Done with ", tag, "."}));

      // A fresh conversation every round: nothing grows by design.
      std::vector<api::Message> messages{api::Message::user("Please do " + tag)};
      for (int request = 0; request < 2; ++request) {
        std::string text;
        std::string error;
        // New for each request; fragments left from the first would make the second look like
        // another set of calls.
        tools::ToolCallMap accumulated;
        api::ChatOptions options;  // named: GCC 12 destroys a braced temporary coroutine argument twice
        co_await client.chat_completions(messages, options, [&](const api::StreamEvent& e) {
          if (zelkor::api::kind_name(e.kind) == "content") text += e.text;
          if (zelkor::api::kind_name(e.kind) == "error" || zelkor::api::kind_name(e.kind) == "overflow") error = e.text;
          if (zelkor::api::kind_name(e.kind) == "tool_call" && e.data) tools::accumulate_tool_call(accumulated, *e.data);
          return true;
        });
        if (!error.empty()) {
          failures.push_back(tag + ": " + error);
          co_return;
        }
        // No calls means this is the closing answer. If the first reply lost its calls, its
        // "Working on" text fails the comparison here.
        if (accumulated.empty()) {
          if (text != "Done with " + tag + ".") failures.push_back(tag + ": final answer " + text);
          break;
        }
        auto calls_made = tools::to_tool_calls(tools::finalize_tool_calls(accumulated));
        messages.push_back(api::Message::assistant_with_calls(text, calls_made, client.last_input_tokens()));
        tools::ExecuteOptions exec;
        exec.tools = tool_table;
        auto results = co_await tools::execute_tool_calls(calls_made, exec);
        // Goes through the calls, not the results, so that the tool messages keep the call order
        // and every id gets an answer, an empty one if its result is missing.
        for (const auto& c : calls_made) {
          auto it = results.find(c.id);
          messages.push_back(api::Message::tool(c.id, it == results.end() ? std::string() : it->second.text));
        }
        // Has to come before the lookups below, because operator[] adds an empty entry for a
        // missing id and would change the size.
        if (results.size() != 6) failures.push_back(tag + ": " + std::to_string(results.size()) + " results");
        if (results["call-3"].text.find(tag) == std::string::npos)
          failures.push_back(tag + ": bash " + results["call-3"].text);
        if (results["call-0"].text.find("line 49") == std::string::npos) failures.push_back(tag + ": read");
        if (results["call-2"].text.find("notes.txt") == std::string::npos) failures.push_back(tag + ": grep");
      }
      if (slurp(out_file) != "edited " + tag + "\n") failures.push_back(tag + ": out.txt " + slurp(out_file));
      if (client.last_input_tokens() != 1000 + round) failures.push_back(tag + ": usage not captured");
      // The second request carried the six results after the assistant turn.
      auto reqs = server.requests();
      if (reqs.size() != 2) {
        failures.push_back(tag + ": " + std::to_string(reqs.size()) + " requests");
      } else {
        auto sent = nlohmann::json::parse(reqs[1].body)["messages"];
        // The eight messages are the user's, the assistant's at index 1 and six tool results.
        if (sent.size() != 8 || sent[1]["tool_calls"].size() != 6)
          failures.push_back(tag + ": second request " + sent.dump().substr(0, 200));
      }
      // The record is held in this process, so kept requests would look like a leak; the check for
      // exactly 2 requests also relies on starting each round with none.
      server.forget_requests();
      if (!failures.empty()) co_return;
      if (round == EARLY) rss_early = resident_bytes();
    }
    rss_last = resident_bytes();
  });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Checked first because an early stop leaves rss_last at 0, and before round 50 rss_early too,
  // so the ratio below would mean nothing.
  ASSERT_TRUE(failures.empty()) << failures.front();
  double growth = static_cast<double>(rss_last) / static_cast<double>(rss_early);
  std::printf("soak: %d rounds in %.1f s; resident after round %d: %.1f MiB, after round %d: %.1f MiB (x%.3f)\n",
              ROUNDS, seconds, EARLY, rss_early / 1048576.0, ROUNDS, rss_last / 1048576.0, growth);
  RecordProperty("rss_after_50", std::to_string(rss_early));
  RecordProperty("rss_after_500", std::to_string(rss_last));
  RecordProperty("wall_seconds", std::to_string(seconds));
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine (up to 256 MB), so the
  // resident size grows by design there; its leak check covers that build.
  // The rounds above still ran and were checked.
  std::printf("soak: memory comparison only in the uninstrumented build\n");
#else
  // Allows a tenth on top of the baseline: from 40 MiB early, up to 44 MiB passes.
  EXPECT_LE(rss_last, rss_early + rss_early / 10) << "resident memory grew by more than 10 % from round "
                                                  << EARLY << " to round " << ROUNDS;
#endif
}
