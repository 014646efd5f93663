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
};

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
  tools::ToolResult listed("a");
  listed.status.lines = 1;
  p.progress.tool_done({"c1", "bash", R"({"command": "ls"})"}, listed);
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
