// The one-shot run's answer as a user sees it: rendered as Markdown in a
// terminal (driven in tmux), and as the plain streamed text through a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_server.h"
#include "support/process.h"
#include "support/tmux.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

namespace {

// The last line is a marker that occurs once in the source, so a second copy on the screen means
// that a redraw left old text behind.
const std::string ANSWER =
    "# Report\n\n"
    "Here is **the plan** with `inline code` and a [link](https://example.com/docs).\n\n"
    "```python\ndef greet(name):\n    return f\"hi {name}\"  # say it\n```\n\n"
    "| Tool | Purpose | Speed |\n|---|---|---:|\n| grep | search text | 10 |\n| sed | edit streams | 7 |\n\n"
    "- first point\n- second point\n  1. nested step\n\n"
    "```cpp\nint main() { return 0; }\n```\n\nEND-OF-ANSWER\n";

// Streams `text` in small pieces, paced so the live region redraws a few times.
Reply paced_answer(const std::string& text, int piece = 12, int delay_ms = 8) {
  // The text is cut by bytes with no regard to markup. With 12 bytes the first pieces are "#
  // Report\n\nHe", "re is **the " and "plan** with ", so the two ends of the bold span arrive in
  // different chunks. Text with multi-byte characters could be cut inside one.
  std::vector<std::string> payloads;
  for (size_t i = 0; i < text.size(); i += piece) payloads.push_back(content_chunk(text.substr(i, piece)));
  payloads.push_back(finish_chunk("stop"));
  payloads.push_back("[DONE]");
  Reply r;
  r.body = sse(payloads, delay_ms);
  return r;
}

// The members are built before the constructor body runs, so the server's address is known when
// the config is written. The object has to outlive the run, which uses both the directory and the
// server.
struct RunEnv {
  TempDir data{"run-live"};
  FakeServer server;
  explicit RunEnv(const std::string& answer) {
    server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
    // A test that needs another reply calls set_default again before it starts the run.
    server.set_default(paced_answer(answer));
    std::ofstream(fs::path(data.path()) / "config.json")
        << R"({"model": "test-model", "provider_url": ")" << server.url("/v1") << R"(", "provider_api_key": "k"})";
  }
  // The shell prints the exit status after the run. The typed line itself shows "EXIT=$?", so
  // waiting for "EXIT=0" matches the printed result and not the echo of the command.
  std::string command() const {
    return "ZELKOR_DATA_DIR=" + data.path() + " ZELKOR_VERSION_URL=http://127.0.0.1:9/v " + zelkor_binary() +
           " run show me; echo EXIT=$?";
  }
};

}  // namespace

TEST(RunLive, TerminalShowsRenderedMarkdown) {
  RunEnv env(ANSWER);
  Tmux t(80, 40, "TERM=xterm-256color COLORTERM=truecolor", true);
  t.type(env.command());
  t.enter();
  ASSERT_TRUE(t.appears("EXIT=0")) << t.screen();
  std::string screen = t.screen();
  // Markdown marks are gone, the table has borders, the link shows its address.
  EXPECT_EQ(screen.find("**the plan**"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("```"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Here is the plan with inline code and a link (https://example.com/docs)."), std::string::npos)
      << screen;
  // The columns are as wide as their longest cell: "search text" gets one extra blank to match the
  // 12 characters of "edit streams", and "10" is pushed right by three blanks to fill the width of
  // "Speed", as the "---:" mark asks.
  EXPECT_NE(screen.find("\u2502 grep \u2502 search text  \u2502    10 \u2502"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u2022 first point"), std::string::npos) << screen;
  // Each line of the answer appears once: the region was redrawn in place.
  EXPECT_EQ(screen.find("END-OF-ANSWER"), screen.rfind("END-OF-ANSWER")) << screen;
  EXPECT_EQ(screen.find("# say it"), screen.rfind("# say it")) << screen;
  // The code is coloured (true colour from the Monokai theme).
  std::string colours = t.screen(true);
  size_t def = colours.find("def");
  ASSERT_NE(def, std::string::npos);
  // The search runs backwards from the keyword, so an escape sequence must come before it.
  EXPECT_NE(colours.rfind("\x1b[", def), std::string::npos);
  // "38;2;" begins the parameters of a 24-bit foreground colour.
  EXPECT_NE(colours.find("38;2;"), std::string::npos) << "true colour reaches the pane";
}

// Sixty items cannot fit in 15 rows, so the early ones scroll off while the answer is still being
// drawn. They must end up in the history once, and in order.
TEST(RunLive, AnswerTallerThanTheTerminalIsPrintedWhole) {
  std::string answer;
  for (int i = 1; i <= 60; ++i) answer += "- item number " + std::to_string(i) + "\n";
  RunEnv env(answer);
  Tmux t(60, 15, "TERM=xterm-256color COLORTERM=truecolor", true);
  t.type(env.command());
  t.enter();
  ASSERT_TRUE(t.appears("EXIT=0")) << t.screen();
  std::string all = t.screen(false, true);
  for (int i : {1, 2, 30, 59, 60}) {
    // The closing line end keeps item 1 from matching items 10 to 19.
    std::string item = "\u2022 item number " + std::to_string(i) + "\n";
    size_t first = all.find(item);
    EXPECT_NE(first, std::string::npos) << i << all;
    EXPECT_EQ(first, all.rfind(item)) << "printed once: " << i << all;
  }
  EXPECT_LT(all.find("item number 1\n"), all.find("item number 60\n"));
}

// TERM and COLORTERM promise full colour here, so the plain output must come from stdout being no
// terminal.
TEST(RunLive, PipeGetsThePlainTextWithoutEscapes) {
  RunEnv env(ANSWER);
  auto r = run_process({zelkor_binary(), "run", "show", "me"},
                       {{"ZELKOR_DATA_DIR", env.data.path()}, {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/v"},
                        {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // ANSWER already ends with a line end, and the run is expected to add one more.
  EXPECT_EQ(r.out, ANSWER + "\n");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(RunLive, PipeReceivesTheAnswerWhileItStreams) {
  // A reader of the pipe sees the first fragment while the model is still
  // answering, not only when the run ends.
  RunEnv env("unused");
  Reply r;
  // The body is put together by hand because the fragments need different delays: 2000 ms goes
  // with the second one and none with the others.
  r.body = {{"data: " + content_chunk("EARLY ") + "\n\n", 0},
            {"data: " + content_chunk("LATE") + "\n\n", 2000},
            {"data: " + finish_chunk("stop") + "\n\ndata: [DONE]\n\n", 0}};
  env.server.set_default(r);
  std::string cmd = "ZELKOR_DATA_DIR=" + env.data.path() + " ZELKOR_VERSION_URL=http://127.0.0.1:9/v " +
                    zelkor_binary() + " run show me";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  auto start = std::chrono::steady_clock::now();
  std::string out;
  double first_at = -1;
  std::array<char, 256> buf;
  ssize_t n;
  // read() returns as soon as some bytes are there, whereas fread() would wait for the full 256
  // and hide when the first fragment came.
  while ((n = read(fileno(p), buf.data(), buf.size())) > 0) {
    if (first_at < 0)
      first_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.append(buf.data(), static_cast<size_t>(n));
  }
  double end_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "EARLY LATE\n");
  ASSERT_GE(first_at, 0);
  // Startup time is part of both readings and cancels out. With the 2 s pause the gap should be
  // near 2 s, and the limit of 1 s leaves room for a slow machine; a run that held its text back
  // would give a gap near zero.
  EXPECT_LT(first_at, end_at - 1.0) << "the first fragment waited for the end of the answer";
}

TEST(RunLive, ErrorLineFollowsTheTerminalsColourDepth) {
  // A 256-colour terminal gets the error line in 256 colours; a hostile
  // message cannot drive the terminal.
  RunEnv env("unused");
  env.server.set_default(status_reply(401, R"({"error":{"message":"bad key \u001b]0;owned\u0007"}})"));
  Tmux t(80, 20, "TERM=xterm-256color COLORTERM=", true);
  t.type(env.command());
  t.enter();
  // The leading line end skips the "EXIT=" inside the typed command. The status is left open, as
  // this test is about the look of the error.
  ASSERT_TRUE(t.appears("\nEXIT=")) << t.screen();
  std::string screen = t.screen();
  EXPECT_NE(screen.find("Error: "), std::string::npos) << screen;
  std::string colours = t.screen(true);
  size_t err = colours.find("Error:");
  ASSERT_NE(err, std::string::npos);
  // "38;5;" selects a colour from the 256-colour palette; the 24-bit form must not appear at all.
  EXPECT_NE(colours.rfind("38;5;", err), std::string::npos) << colours;
  EXPECT_EQ(colours.find("38;2;"), std::string::npos) << colours;
  // Had the sequence got through, tmux would report its text as the pane's title.
  EXPECT_EQ(t.display("#{pane_title}").find("owned"), std::string::npos);
}
