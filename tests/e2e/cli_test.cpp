// Drives the real zelkor binary: command line, help, and the one-shot run
// against the scripted fake server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fake_server.h"
#include "support/process.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

namespace {

// Follows the specific error line whenever the web command is given bad arguments.
const std::string WEB_USAGE = "Usage: zelkor web [--port PORT] [--public-url URL]\n";

// An isolated environment: own data directory, no log, version check refused.
struct Env {
  TempDir data{"e2e-data"};
  // Public so that a test can change single variables between construction and run(), for example
  // to point the version check at its own server.
  std::map<std::string, std::optional<std::string>> vars;
  Env() {
    vars["ZELKOR_DATA_DIR"] = data.path();
    vars["ZELKOR_LOG"] = std::nullopt;
    vars["ZELKOR_VERSION_URL"] = "http://127.0.0.1:9/version.txt";
    vars["HTTPS_PROXY"] = std::nullopt;
    vars["HTTP_PROXY"] = std::nullopt;
  }
  // Must come before run(), because the binary reads its model, endpoint and key from this file at
  // start. Without it a run would use the default provider instead of the fake server.
  void point_at(const FakeServer& server) {
    fs::create_directories(data.path());
    std::ofstream(fs::path(data.path()) / "config.json")
        << R"({"model": "test-model", "provider_url": ")" << server.url("/v1") << R"(", "provider_api_key": "k"})";
  }
  // Takes the arguments by value, since the path of the binary is inserted in front of them as the
  // program name.
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), zelkor_binary());
    return run_process(args, vars);
  }
};

}  // namespace

// Each row must fail with status 1, this exact stderr text and an empty stdout. Both spellings of
// the session option report "-s", a valid session option does not hide an unknown command after
// it, and "run" with nothing but "--log" counts as having no text.
TEST(Cli, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-s"}, "Error: -s requires a session ID\n"},
      {{"--session"}, "Error: -s requires a session ID\n"},
      {{"web", "--port"}, "Error: --port requires a value\n" + WEB_USAGE},
      {{"web", "--port", "80a"}, "Error: invalid port '80a'\n" + WEB_USAGE},
      {{"web", "--public-url"}, "Error: --public-url requires a value\n" + WEB_USAGE},
      {{"web", "--port", "8080", "--public-url"}, "Error: --public-url requires a value\n" + WEB_USAGE},
      {{"web", "--public-url", "--port", "x"}, "Error: invalid port 'x'\n" + WEB_USAGE},
      {{"run"}, "Usage: zelkor run TEXT\n"},
      {{"run", "--log"}, "Usage: zelkor run TEXT\n"},
      {{"frobnicate"}, "Unknown command: frobnicate\nRun 'zelkor help' for usage.\n"},
      {{"-s", "abc", "nope"}, "Unknown command: nope\nRun 'zelkor help' for usage.\n"},
  };
  Env env;
  for (const auto& c : cases) {
    auto r = env.run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
}

// The first run has its version check refused, and help must still succeed with a plain version
// line. The short and long flags must print the same text as the command.
TEST(Cli, HelpAndUpdateNotice) {
  Env env;
  auto plain = env.run({"help"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_TRUE(plain.out.starts_with("Zelkor \xE2\x80\x94 AI-powered coding assistant in your terminal\n\nVersion: v1.6.6\n\n"));
  EXPECT_NE(plain.out.find("  --public-url URL  Public URL for websocket (e.g. http://"), std::string::npos);
  EXPECT_TRUE(plain.out.ends_with("\n\n"));
  EXPECT_EQ(env.run({"-h"}).out, plain.out);
  EXPECT_EQ(env.run({"--help"}).out, plain.out);

  // Spaces, newlines and leading v's are stripped before comparing, so "vv1.7.0\n" is shown as
  // v1.7.0. The last two rows fix the length limit: 32 characters are accepted, 33 are not.
  struct Case {
    std::string body;
    std::string version_line;
    int status = 200;
  } cases[] = {
      {"vv1.7.0\n", "Version: v1.6.6 (update available: v1.7.0)"},
      {"1.0.0", "Version: v1.6.6 (update available: v1.0.0)"},  // any difference counts
      {"  v1.6.6  ", "Version: v1.6.6"},
      {"", "Version: v1.6.6"},
      // Only a version counts: portal pages, error pages and junk are a failed check.
      {"<!DOCTYPE html>\n<html><body>Sign in to the network</body></html>", "Version: v1.6.6"},
      {"404 page not found", "Version: v1.6.6", 404},
      {"1.7.0-beta", "Version: v1.6.6"},
      {".1.7", "Version: v1.6.6"},
      {std::string(33, '1'), "Version: v1.6.6"},
      {std::string(32, '1'), "Version: v1.6.6 (update available: v" + std::string(32, '1') + ")"},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps the request count at one per run; its address differs too,
    // so the variable is set again.
    FakeServer server;
    server.set_default(status_reply(c.status, c.body));
    env.vars["ZELKOR_VERSION_URL"] = server.url("/version.txt");
    auto r = env.run({"help"});
    // The newlines on both sides force a match of the whole line. Otherwise "Version: v1.6.6"
    // would also be found in a line that goes on with an update notice.
    EXPECT_NE(r.out.find("\n" + c.version_line + "\n"), std::string::npos) << r.out;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/version.txt");
  }
}

TEST(Cli, OneShotRunPrintsTheAnswer) {
  FakeServer server;
  // Replies are queued by path. The model list is asked for first and the chat second, which is
  // why the chat body is read from reqs[1] below.
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  server.enqueue_for("/v1/chat/completions", answer({"Hello", ", ", "world", "!"}));
  Env env;
  env.point_at(server);
  // "--log" is removed wherever it stands; the session id is ignored by run.
  env.vars["ZELKOR_LOG_DIR"] = env.data.path();
  // The words after "run" are joined with single spaces once "--log" is gone, so the prompt sent
  // is "say hi". The message count of one also shows that no system message is added.
  auto r = env.run({"-s", "abc123", "run", "say", "--log", "hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello, world!\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["content"], "say hi");
  EXPECT_EQ(body["model"], "test-model");
  // The log was switched on, and holds no key.
  std::ifstream in(fs::path(env.data.path()) / "zelkor.log");
  // The key "k" is too short to search for, so the test looks for "Bearer", the word that would
  // come before it in a logged authorization header.
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("Command: "), std::string::npos);
  EXPECT_EQ(ss.str().find("Bearer"), std::string::npos);
}

TEST(Cli, OneShotErrorsAreReportedWithStatusOne) {
  FakeServer server;
  // The default reply answers whatever path is asked for, so the 401 is met at the first request.
  // The message goes to stdout after an empty line, and stderr is not checked.
  server.set_default(status_reply(401, R"({"error":{"message":"bad key"}})"));
  Env env;
  env.point_at(server);
  auto r = env.run({"run", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\nError: Authentication failed (401).\n");
}

// Neither the head nor the body is valid HTTP. A crash would not give exit code 1, and the exact
// wording is left open because only the "Error: " prefix matters.
TEST(Cli, GarbageEndpointDoesNotCrash) {
  FakeServer server;
  Reply garbage;
  garbage.raw_head = "NOT HTTP AT ALL\r\n\r\n";
  garbage.body = {{"\x01\x02\x03 garbage", 0}};
  server.set_default(garbage);
  Env env;
  env.point_at(server);
  auto r = env.run({"run", "x"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("Error: "), std::string::npos) << r.out;
}

TEST(Cli, BadDataDirectories) {
  Env env;
  // Settings that are not JSON are replaced; a data directory that cannot be
  // written ends the run with status 1 and a clear message.
  fs::create_directories(env.data.path());
  std::ofstream(fs::path(env.data.path()) / "file") << "x";
  // "file" is a regular file, so no directory can be made below it, even when the tests run as
  // root. Here the error is expected on stderr, unlike the endpoint errors above.
  env.vars["ZELKOR_DATA_DIR"] = env.data.path() + "/file/sub";
  auto r = env.run({"run", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
}

TEST(Cli, DebugLogRefusesAPlantedLink) {
  Env env;
  TempDir victim_dir("victim");
  fs::path victim = fs::path(victim_dir.path()) / "victim.txt";
  std::ofstream(victim) << "precious";
  // The link takes the log's name before the program starts, so opening the log in the ordinary
  // way would write through it into victim.txt. The file must be neither truncated nor appended
  // to, and help must still end with status 0.
  fs::create_symlink(victim, fs::path(env.data.path()) / "zelkor.log");
  env.vars["ZELKOR_LOG_DIR"] = env.data.path();
  auto r = env.run({"--log", "help"});
  EXPECT_EQ(r.exit_code, 0);
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
}

// One answer asks for two tools, and the run must carry out both and send the results back. The
// first call arrives in two pieces joined by index 0, with prose around the object, single quotes
// and a trailing comma, under the name "functions.Codeview"; it must still run as codeview. The
// second has a misspelt name and no id.
TEST(Cli, OneShotRunExecutesToolCalls) {
  FakeServer server;
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  Reply first;
  first.body = sse({content_chunk("Let me show it."),
                    tool_call_chunk(0, "c1", "functions.Codeview", "Sure! {'code': 'x = 1', "),
                    tool_call_chunk(0, "", "", "'language': 'py',} hope this helps"),
                    tool_call_chunk(1, "", "codeveiw", "{}"), finish_chunk("tool_calls"), "[DONE]"});
  server.enqueue_for("/v1/chat/completions", first);
  server.enqueue_for("/v1/chat/completions", answer({"Done."}));
  Env env;
  env.point_at(server);
  auto r = env.run({"run", "show", "code"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the model's own text reaches stdout, with a line break between the two answers; the tool
  // results do not appear.
  EXPECT_EQ(r.out, "Let me show it.\nDone.\n");
  auto reqs = server.requests();
  // The model list, the chat that returns the calls, and the chat that carries their results.
  ASSERT_EQ(reqs.size(), 3u);
  auto body1 = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(body1["tool_choice"], "auto");
  std::vector<std::string> offered;
  for (const auto& t : body1["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "codeview"), offered.end());

  auto messages = nlohmann::json::parse(reqs[2].body)["messages"];
  // The user's prompt, the assistant's turn with its calls, then one tool result per call in the
  // order of the calls.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"], "Let me show it.");
  ASSERT_EQ(messages[1]["tool_calls"].size(), 2u);
  // A call that came without an id gets one made from its index, here 1. The tool result must
  // carry the same id, or the model could not match it to the call.
  EXPECT_EQ(messages[1]["tool_calls"][1]["id"], "call_1");
  EXPECT_EQ(messages[2]["role"], "tool");
  EXPECT_EQ(messages[2]["tool_call_id"], "c1");
  EXPECT_EQ(messages[2]["content"], "Code displayed: 1 line(s) of py.");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
  std::string unknown = messages[3]["content"];
  // An unknown tool does not end the run. The model gets a message listing the real names with the
  // closest one suggested, so it can correct itself in the next turn.
  EXPECT_TRUE(unknown.starts_with("Unknown tool: 'codeveiw'. Available tools: ")) << unknown;
  EXPECT_NE(unknown.find("Did you mean: codeview?"), std::string::npos) << unknown;
}
