#include "cli/progress.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "tui/unicode.h"

namespace zelkor::cli {
namespace {

// Progress on a plain terminal of 60 columns, its bytes collected.
struct Plain {
  asio::io_context io;
  std::string bytes;
  Progress progress{io.get_executor(), options()};

  Progress::Options options() {
    Progress::Options o;
    o.enabled = true;
    o.styled = false;
    o.depth = ColorDepth::TRUECOLOR;  // the full character set, without escapes
    o.width = [] { return 60; };
    o.write = [this](std::string_view b) { bytes += b; };
    return o;
  }
  std::string line(const std::string& name, const std::string& args, const std::string& result) {
    std::string out;
    for (const auto& span : progress.tool_line({"id", name, args}, result)) out += span.text;
    return out;
  }
};

TEST(RunProgressLine, OutcomeOfEachKindOfResult) {
  struct Case {
    const char* name;
    const char* args;
    const char* result;
    const char* line;
  } cases[] = {
      {"bash", R"({"command": "make"})", "a\nb\nc\n", "  $ Bash  make \u00b7 3 lines"},
      {"bash", R"({"command": "true"})", "(no output)", "  $ Bash  true \u00b7 no output"},
      {"bash", R"({"command": "false"})", "oops\nCommand exited with code 2.", "  \u2717 Bash  false \u00b7 exit code 2"},
      {"bash", R"({"command": "sleep 9"})",
       "(no output)\n\nCommand timed out before completion. Retry with a larger timeout if the command is expected to "
       "take longer.",
       "  \u2717 Bash  sleep 9 \u00b7 timed out"},
      // A multi-line command keeps its first line.
      {"bash", R"({"command": "cd src\nmake"})", "ok", "  $ Bash  cd src \u2026 \u00b7 1 line"},
      {"read", R"({"filePath": "/x/main.cpp"})", "1: int x;\n\n(End of file - total 1 lines)",
       "  \u2192 Read  main.cpp \u00b7 1 lines"},
      {"grep", R"({"pattern": "TODO", "path": "src"})", "Found 3 matches\n\n/a:\n  Line 1: TODO",
       "  \u2731 Grep  \"TODO\" in src (3 matches)"},
      {"edit", R"({"filePath": "a.txt"})", "Error: file does not exist: a.txt",
       "  \u2717 Edit  a.txt \u00b7 Error: file does not exist: a.txt"},
      {"write", R"({"filePath": "a.txt"})", "Wrote 3 lines to a.txt\n```diff\n+x\n```",
       "  \u2190 Write  a.txt \u00b7 Wrote 3 lines to a.txt"},
      {"webfetch", R"({"url": "https://e.org"})", "(interrupted by user)",
       "  \u2717 Webfetch  https://e.org \u00b7 interrupted"},
      // Control characters from a tool never reach the terminal raw.
      {"todowrite", "{}", "\x1b]0;title\x07" "done", "  \u2713 TodoWrite \u00b7 \u241b]0;title\u2407done"},
  };
  Plain p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.args);
    std::string line = p.line(c.name, c.args, c.result);
    EXPECT_EQ(line, c.line);
  }
}

TEST(RunProgressLine, PlainStatusIsDrawnOnceAndErasedWithBlanks) {
  Plain p;
  bool free = true;
  p.progress.set_line_free([&] { return free; });
  p.progress.waiting();
  EXPECT_EQ(p.bytes, "\rThinking...");
  p.progress.waiting();  // the same text: nothing new
  EXPECT_EQ(p.bytes, "\rThinking...");
  p.progress.clear();
  EXPECT_EQ(p.bytes, "\rThinking...\r           \r");
  // While the answer holds the cursor's line, the status stays off it.
  p.bytes.clear();
  free = false;
  p.progress.reasoning("**Reading the code**\nmore");
  EXPECT_EQ(p.bytes, "");
  free = true;
  p.progress.reasoning("**Reading the code**\nmore");
  EXPECT_EQ(p.bytes, "\rThinking: Reading the code");
  // A finished call's line replaces the status; no status is left after
  // the last call.
  p.bytes.clear();
  p.progress.tools_started({{"c1", "bash", R"({"command": "ls"})"}});
  p.progress.tool_done({"c1", "bash", R"({"command": "ls"})"}, "a");
  EXPECT_EQ(p.bytes.find('\x1b'), std::string::npos);
  EXPECT_NE(p.bytes.find("\rBash  ls"), std::string::npos) << p.bytes;
  EXPECT_TRUE(p.bytes.ends_with("\r  $ Bash  ls \u00b7 1 line\r\n")) << p.bytes;
}

TEST(RunProgressLine, LinesFitTheTerminal) {
  // Never wider than the terminal less one column: a wrapped status could
  // not be erased in place.
  Plain p;
  api::ToolCall call{"c1", "bash", R"({"command": ")" + std::string(200, 'x') + R"("})"};
  p.progress.tools_started({call});
  std::string status = p.bytes.substr(p.bytes.rfind('\r') + 1);
  EXPECT_EQ(tui::display_width(status), 59) << status;
  p.bytes.clear();
  p.progress.tool_done(call, "ok");
  ASSERT_GE(p.bytes.size(), 2u);
  std::string line = p.bytes.substr(0, p.bytes.size() - 2);
  line = line.substr(line.rfind('\r') + 1);
  EXPECT_EQ(tui::display_width(line), 59) << line;
}

TEST(RunProgressLine, OffWritesNothing) {
  asio::io_context io;
  std::string bytes;
  Progress::Options o;
  o.write = [&](std::string_view b) { bytes += b; };
  Progress progress(io.get_executor(), o);
  progress.waiting();
  progress.tools_started({{"c1", "bash", "{}"}});
  progress.tool_done({"c1", "bash", "{}"}, "x");
  progress.cut_at_limit();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bytes, "");
}

}  // namespace
}  // namespace zelkor::cli
