// The one-shot run carries out webfetch and websearch calls: the model's
// calls go to pages and a search service on the scripted local server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/process.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

// Scripts the replies on a local server, runs the real binary against it as a child process, then
// reads the recorded requests: the tool results are checked in the last chat request, which
// carries them back to the model.
TEST(WebToolsE2E, OneShotRunFetchesAndSearches) {
  FakeServer server;
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  server.enqueue_for("/page", status_reply(200, "<html><body><h1>Hello</h1><script>x()</script><p>from <b>the page</b></p></body></html>",
                                           {{"Content-Type", "text/html; charset=utf-8"}}));
  Reply search;
  search.headers = {{"Content-Type", "text/event-stream"}};
  // The JSON-RPC reply travels inside one server-sent event; the blank line ends that event, and
  // only the inner text should reach the model.
  search.body = {{"event: message\ndata: {\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"content\": "
                  "[{\"type\": \"text\", \"text\": \"Title: Found it\"}]}}\n\n"}};
  server.enqueue_for("/mcp", search);

  nlohmann::json fetch_args = {{"url", server.url("/page")}};
  Reply first;
  first.body = sse({tool_call_chunk(0, "f1", "webfetch", fetch_args.dump()),
                    tool_call_chunk(1, "s1", "websearch", R"({"query": "zelkor", "numResults": 3})"),
                    finish_chunk("tool_calls"), "[DONE]"});
  // Chat replies are used in queue order: the first request gets both tool calls, the second, sent
  // with their results, gets the final answer.
  server.enqueue_for("/v1/chat/completions", first);
  server.enqueue_for("/v1/chat/completions", answer({"Done."}));

  TempDir data{"e2e-web"};
  fs::create_directories(data.path());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // process starts.
  std::ofstream(fs::path(data.path()) / "config.json")
      << R"({"model": "test-model", "provider_url": ")" << server.url("/v1") << R"(", "provider_api_key": "k"})";
  std::map<std::string, std::optional<std::string>> vars = {
      {"ZELKOR_DATA_DIR", data.path()},          {"ZELKOR_LOG", std::nullopt},
      {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/version.txt"},
      {"ZELKOR_SEARCH_URL", server.url("")},      {"HTTPS_PROXY", std::nullopt},
      {"HTTP_PROXY", std::nullopt}};
  auto r = run_process({zelkor_binary(), "run", "look it up"}, vars);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");

  nlohmann::json last;
  for (const auto& req : server.requests()) {
    if (req.path == "/mcp") {
      auto body = nlohmann::json::parse(req.body);
      EXPECT_EQ(body["params"]["arguments"]["numResults"], 3);
      EXPECT_EQ(req.header("accept"), "application/json, text/event-stream");
    }
    // Each chat request overwrites the one before, leaving the last.
    if (req.path == "/v1/chat/completions") last = nlohmann::json::parse(req.body);
  }
  auto messages = last["messages"];
  // At least the prompt, the assistant's calls and two results. Without any chat request this is
  // null, has size 0 and stops the test.
  ASSERT_GE(messages.size(), 4u);
  // Keyed by call id, so the order of the results does not matter.
  std::map<std::string, std::string> results;
  for (const auto& m : messages)
    if (m["role"] == "tool") results[m["tool_call_id"]] = m["content"];
  // No format was requested, yet Markdown comes back: the heading becomes "# Hello", the script is
  // dropped and the bold tag becomes asterisks.
  EXPECT_EQ(results["f1"], "URL: " + server.url("/page") +
                               "\nContent-Type: text/html; charset=utf-8\n\n# Hello\n\nfrom **the page**");
  EXPECT_EQ(results["s1"], "Title: Found it");
}
