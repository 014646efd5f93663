// The one-shot run's signs of life on stderr, as a user at a terminal meets
// them (the real binary in tmux): the waiting and retry indicator, a line per
// tool call, the output-limit note; and none of it when stderr is a pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_server.h"
#include "support/process.h"
#include "support/tmux.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A tool round (a shell command with two lines of output and a read of a
// file that is not there), then the answer.
Reply tool_round() {
  return sse_reply({tool_call_chunk(0, "c1", "bash", R"({"command": "printf 'one\\ntwo\\n'"})"),
                    tool_call_chunk(1, "c2", "read", R"({"filePath": "/nonexistent/missing.txt"})"),
                    finish_chunk("tool_calls"), "[DONE]"});
}

struct ProgressEnv {
  TempDir data{"run-progress"};
  TempDir work{"run-progress-work"};
  FakeServer server;
  ProgressEnv() {
    server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
    std::ofstream(fs::path(data.path()) / "config.json")
        << R"({"model": "test-model", "provider_url": ")" << server.url("/v1") << R"(", "provider_api_key": "k"})";
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"ZELKOR_DATA_DIR", data.path()}, {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/v"}};
  }
  // The run in the pane, from the scratch folder; `redirect` is added to the
  // command line ("> out.txt" keeps stdout off the pane).
  std::string command(const std::string& redirect = "", const std::string& vars = "") const {
    return "cd " + work.path() + " && " + vars + " ZELKOR_DATA_DIR=" + data.path() +
           " ZELKOR_VERSION_URL=http://127.0.0.1:9/v " + zelkor_binary() + " run do it " + redirect +
           "; echo EXIT=$?";
  }
  std::string out_file() const { return (fs::path(work.path()) / "out.txt").string(); }
};

}  // namespace

TEST(RunProgress, ToolLinesGoToTheTerminalAndStdoutKeepsTheAnswerAlone) {
  ProgressEnv env;
  env.server.enqueue(tool_round());
  env.server.enqueue(answer({"All ", "done."}));
  Tmux t(100, 20);
  t.type(env.command("> out.txt"));
  t.enter();
  ASSERT_TRUE(t.appears("EXIT=0")) << t.screen();
  std::string screen = t.screen();
  // The label as the transcript shows it, then the outcome; a failed call
  // is marked with a cross and names the error.
  EXPECT_NE(screen.find("$ Bash  printf 'one\\ntwo\\n' \u00b7 2 lines"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u2717 Read  missing.txt \u00b7 Error: File not found: /nonexistent/missing.txt"),
            std::string::npos)
      << screen;
  // The waiting line was erased, not left behind.
  EXPECT_EQ(screen.find("Thinking"), std::string::npos) << screen;
  EXPECT_EQ(read_all(env.out_file()), "All done.\n");
  // In colour: the tool's name in the accent colour.
  std::string colours = t.screen(true);
  size_t bash = colours.find("Bash");
  ASSERT_NE(bash, std::string::npos);
  EXPECT_NE(colours.rfind("38;2;", bash), std::string::npos) << colours;
}

TEST(RunProgress, AnswerAndToolLinesShareTheTerminal) {
  // stdout and stderr on the same terminal: the first round's text, its tool
  // lines below it, then the next round's answer, each on lines of its own.
  ProgressEnv env;
  Reply first = sse_reply({content_chunk("Let me look."), tool_call_chunk(0, "c1", "bash", R"({"command": "echo hi"})"),
                           finish_chunk("tool_calls"), "[DONE]"});
  for (const std::string vars : {"", "NO_COLOR=1"}) {
    SCOPED_TRACE(vars);
    Tmux t(80, 20, "TERM=xterm-256color COLORTERM=truecolor", true);
    if (!vars.empty()) env.server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
    env.server.enqueue(first);
    env.server.enqueue(answer({"It said hi."}));
    t.type(env.command("", vars));
    t.enter();
    ASSERT_TRUE(t.appears("EXIT=0")) << t.screen();
    std::string screen = t.screen();
    size_t look = screen.find("Let me look.\n");
    size_t tool = screen.find("$ Bash  echo hi \u00b7 1 line\n");
    size_t said = screen.find("It said hi.");
    ASSERT_NE(look, std::string::npos) << screen;
    ASSERT_NE(tool, std::string::npos) << screen;
    ASSERT_NE(said, std::string::npos) << screen;
    EXPECT_LT(look, tool);
    EXPECT_LT(tool, said);
    if (!vars.empty()) {
      EXPECT_EQ(t.screen(true).find("\x1b[38"), std::string::npos) << "no colours with NO_COLOR";
    }
  }
}

TEST(RunProgress, WaitingAndRetryAreShownWhileTheyLast) {
  ProgressEnv env;
  // The first attempt is refused with a retry-after of one second; the
  // second thinks for a while before it answers.
  env.server.enqueue(status_reply(503, R"({"error":{"message":"overloaded"}})", {{"retry-after", "1"}}));
  Reply slow;
  slow.body = {{"data: " + reasoning_chunk("**Planning the answer**\nstep one") + "\n\n", 0},
               {"data: " + content_chunk("Here it is.") + "\n\n", 2500},
               {"data: " + finish_chunk("stop") + "\n\ndata: [DONE]\n\n", 0}};
  env.server.enqueue(slow);
  Tmux t(100, 20);
  t.type(env.command("> out.txt"));
  t.enter();
  t.wait_for("\u27f3 Retrying in 1s (1/3)", true, 10);
  t.wait_for("Thinking: Planning the answer", true, 10);
  ASSERT_TRUE(t.appears("EXIT=0")) << t.screen();
  std::string screen = t.screen();
  EXPECT_EQ(screen.find("Retrying"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Thinking"), std::string::npos) << screen;
  EXPECT_EQ(read_all(env.out_file()), "Here it is.\n");
}

TEST(RunProgress, AnswerCutAtTheOutputLimitIsNoted) {
  ProgressEnv env;
  env.server.enqueue(sse_reply({content_chunk("The first half"), finish_chunk("length"), "[DONE]"}));
  Tmux t(100, 20, "TERM=xterm-256color COLORTERM=truecolor", true);
  t.type(env.command());
  t.enter();
  ASSERT_TRUE(t.appears("EXIT=0")) << t.screen();
  std::string screen = t.screen();
  size_t text = screen.find("The first half\n");
  size_t note = screen.find("The answer was cut off at the model's output limit.");
  ASSERT_NE(text, std::string::npos) << screen;
  ASSERT_NE(note, std::string::npos) << screen;
  EXPECT_LT(text, note);
}

TEST(RunProgress, APipeGetsNoneOfIt) {
  // stderr a pipe: the same runs write nothing there, and stdout is the same
  // as with a terminal on stderr.
  ProgressEnv env;
  env.server.enqueue(tool_round());
  env.server.enqueue(sse_reply({content_chunk("Cut"), finish_chunk("length"), "[DONE]"}));
  auto r = run_process({zelkor_binary(), "run", "do", "it"}, env.env());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Cut\n");
  EXPECT_EQ(r.err, "");
}
