// `zelkor run` as scripts and terminals meet it: the exit status tells a
// failed answer from a completed one, rounds do not run together in a pipe,
// a terminal that asks for no colour gets no escape sequences, and the shells
// the model started do not outlive an interrupted run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

namespace {

Reply models() { return status_reply(200, R"({"data":[{"id":"test-model"}]})"); }

Reply tool_round(const std::string& text, const std::string& tool, const std::string& args) {
  Reply r;
  std::vector<std::string> payloads;
  if (!text.empty()) payloads.push_back(content_chunk(text));
  payloads.push_back(tool_call_chunk(0, "c1", tool, args));
  payloads.push_back(finish_chunk("tool_calls"));
  payloads.push_back("[DONE]");
  r.body = sse(payloads);
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

}  // namespace

// A failed answer is a failure for the script that ran it: status 1, with the
// error on stdout as before; an overflow is reported the same way instead of
// ending without a word.
TEST(RunScripting, ExitStatusTellsFailureFromSuccess) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string out;
  } cases[] = {
      {"completed", answer({"Hello"}), 0, "Hello\n"},
      {"http error", status_reply(401, R"({"error":{"message":"bad key"}})"), 1,
       "\nError: Authentication failed (401).\n"},
      {"overflow", status_reply(400, R"({"error":{"message":"maximum context length is 100 tokens"}})"), 1,
       "\nError: "},
  };
  for (auto& c : cases) {
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    server.set_default(c.reply);
    OneShot zelkor(server);
    auto r = zelkor.run({"hi"});
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.out << r.err;
    if (c.status == 0)
      EXPECT_EQ(r.out, c.out) << c.name;
    else
      EXPECT_TRUE(r.out.starts_with(c.out)) << c.name << ": " << r.out;
  }
  // The overflow's own text is shown.
  FakeServer server;
  server.enqueue_for("/v1/models", models());
  server.set_default(status_reply(400, R"({"error":{"message":"maximum context length is 100 tokens"}})"));
  OneShot zelkor(server);
  auto r = zelkor.run({"hi"});
  EXPECT_NE(r.out.find("maximum context length is 100 tokens"), std::string::npos) << r.out;

  // An endpoint that cannot be reached, after its retries.
  FakeServer gone;
  OneShot unreachable(gone);
  std::ofstream(fs::path(unreachable.data_dir()) / "config.json")
      << R"({"model": "m", "provider_url": "http://127.0.0.1:9/v1", "provider_api_key": "k"})";
  auto u = unreachable.run({"hi"});
  EXPECT_EQ(u.exit_code, 1) << u.out;
  EXPECT_TRUE(u.out.starts_with("\nError: Connection failed after 3 attempts")) << u.out;
}

// In a pipe each round's text ends with a line end before the next round's
// text begins; text that already ends with one gets no second one.
TEST(RunScripting, RoundsAreSeparatedByALineEnd) {
  struct Case {
    std::string first;
    std::string out;
  } cases[] = {
      {"I will run some tools.", "I will run some tools.\nAll tools ran.\n"},
      {"I will run some tools.\n", "I will run some tools.\nAll tools ran.\n"},
      {"", "All tools ran.\n"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    server.enqueue_for("/v1/chat/completions", tool_round(c.first, "glob", R"({"pattern": "*.none"})"));
    server.enqueue_for("/v1/chat/completions", answer({"All tools ran."}));
    OneShot zelkor(server);
    auto r = zelkor.run({"go"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.first;
  }
}

// NO_COLOR, TERM=dumb: not one escape sequence reaches the terminal, neither
// in the answer nor in the error line.
TEST(RunScripting, NoColourMeansNoEscapeSequences) {
  struct Case {
    const char* name;
    std::string env;
  } cases[] = {
      {"NO_COLOR", "TERM=xterm-256color COLORTERM=truecolor NO_COLOR=1"},
      {"TERM=dumb", "TERM=dumb"},
  };
  for (const auto& c : cases) {
    for (bool failing : {false, true}) {
      FakeServer server;
      server.enqueue_for("/v1/models", models());
      server.set_default(failing ? status_reply(401, "{}") : answer({"# Title\n\n", "Some **bold** text.\n"}));
      OneShot zelkor(server);
      TempDir out("no-colour");
      fs::path typescript = fs::path(out.path()) / "typescript";
      std::string cmd = "env -i PATH=/usr/bin:/bin " + c.env + " ZELKOR_DATA_DIR=" + shell_quote(zelkor.data_dir()) +
                        " ZELKOR_CATALOG_URL=" + server.url("/catalog") +
                        " ZELKOR_VERSION_URL=http://127.0.0.1:9/v " + shell_quote(zelkor_binary()) + " run hi";
      // script(1) runs the command on a pseudo-terminal and keeps every byte.
      auto r = run_process({"/usr/bin/script", "-q", "-e", "-c", cmd, typescript.string()}, {}, 60);
      std::string bytes = read_file(typescript);
      size_t body = bytes.find('\n');  // after script's own header line
      std::string shown = body == std::string::npos ? bytes : bytes.substr(body + 1);
      size_t footer = shown.rfind("\nScript done");
      if (footer != std::string::npos) shown.resize(footer);
      EXPECT_EQ(shown.find('\x1b'), std::string::npos) << c.name << (failing ? " error" : "") << ":\n" << shown;
      // The answer as it streamed, as in a pipe.
      EXPECT_NE(shown.find(failing ? "Error: Authentication failed (401)." : "Some **bold** text."), std::string::npos)
          << c.name << ":\n" << shown;
    }
  }
}

// Ctrl-C, SIGTERM and SIGHUP while a tool runs: the shells the model started
// (in sessions of their own, out of reach of the terminal's signals) are ended
// before the run exits.
TEST(RunScripting, SignalsEndTheShellsOfTheRun) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    TempDir work("signals");
    fs::path pidfile = fs::path(work.path()) / "pid";
    server.enqueue_for("/v1/chat/completions",
                       tool_round("", "bash",
                                  nlohmann::json({{"command", "echo $$ > " + pidfile.string() + "; sleep 300"},
                                                  {"description", "wait"}})
                                      .dump()));
    server.set_default(answer({"done"}));
    OneShot zelkor(server);
    pid_t child = start_quiet_process({zelkor_binary(), "run", "wait"},
                                      {{"ZELKOR_DATA_DIR", zelkor.data_dir()},
                                       {"ZELKOR_CATALOG_URL", server.url("/catalog")},
                                       {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/v"}});
    ASSERT_GT(child, 0);
    pid_t shell = 0;
    // Generous: on a loaded machine an instrumented run takes a while to
    // reach its first tool call.
    for (int i = 0; i < 600 && shell == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string text = read_file(pidfile);
      if (!text.empty() && text.back() == '\n') shell = std::stoi(text);
    }
    ASSERT_GT(shell, 0) << "the shell did not start";
    ASSERT_TRUE(alive(shell));
    kill(child, sig);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(child, &status, WNOHANG) == child;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_TRUE(exited) << "signal " << sig << ": the run did not end";
    // Ended by the signal, as a script expects of a program it interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
    for (int i = 0; i < 40 && alive(shell); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(shell)) << "signal " << sig << ": the shell " << shell << " outlived the run";
    if (alive(shell)) kill(-shell, SIGKILL);
  }
}
