// Contract tests of what a tool call looks like: the real tools run on
// fixtures, and their results (text and status) go to the two displays that
// show them, the transcript's tool widget (rendered headless) and the
// one-shot run's progress line. Neither display reads the text for the
// outcome, so a tool's own wording cannot mislead them.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "support/process.h"
#include "tools/dispatch.h"
#include "tools/registry.h"
#include "tui/widget.h"
#include "ui/transcript/tool_widget.h"

namespace zelkor::cli {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using tools::Json;
using tools::Outcome;
using tools::ToolResult;

// Runs every tool in a fresh folder that holds a few files, as the current
// directory (the relative paths a model writes).
class ToolDisplay : public ::testing::Test {
 protected:
  // The current directory belongs to the whole process, so the old one is kept for TearDown. The
  // change comes before the files are made, because put takes relative paths.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    std::string notes;
    for (int i = 1; i <= 34; ++i) notes += "note " + std::to_string(i) + (i % 10 == 0 ? " TODO\n" : "\n");
    put("docs/notes.md", notes);
    put("docs/plan.md", "# Plan\nTODO: ship\n");
    put("src/main.cpp", "int main() { return 0; }\n");
  }
  // Runs before the members are destroyed, so the process has left the folder by the time dir_
  // goes.
  void TearDown() override { fs::current_path(old_cwd_); }

  static void put(const std::string& rel, const std::string& text) {
    // The path needs a folder part, as all the fixtures here have: for a bare file name the parent
    // would be an empty path.
    fs::create_directories(fs::path(rel).parent_path());
    std::ofstream(rel, std::ios::binary) << text;
  }

  // The call as the model would send it, run by the dispatcher.
  ToolResult run(const std::string& name, const std::string& args, const tools::AskFn& ask = {}) {
    // Only the question tool's tests pass an ask function; for the other tools it stays empty.
    return tools::execute_tool(table_, name, Json::parse(args), ask);
  }

  // The progress line as written to a plain terminal of 120 columns in the
  // full character set.
  std::string progress_line(const std::string& name, const std::string& args, const ToolResult& result) {
    // Declared before progress, whose write callback holds a reference to it, so it outlives the
    // object that writes to it.
    std::string bytes;
    Progress::Options o;
    o.enabled = true;
    o.depth = ColorDepth::TRUECOLOR;
    o.width = [] { return 120; };
    o.write = [&](std::string_view b) { bytes += b; };
    Progress progress(io_.get_executor(), o);
    // No call was announced as started, so no status is drawn first and bytes holds just the
    // finished line.
    progress.tool_done({"c1", name, args}, result);
    EXPECT_TRUE(bytes.ends_with("\r\n")) << bytes;
    return bytes.substr(0, bytes.size() - 2);
  }

  // The transcript's rows of the call, at 100 columns, without the blank
  // rows of a block's margin and padding.
  static Lines transcript(const std::string& name, const std::string& args, const ToolResult& result,
                          ui::ToolWidget** keep = nullptr) {
    // Keeps the widgets alive after the function returns, because keep may hand out a pointer to
    // one. They are held by unique_ptr so that their addresses stay the same when the vector
    // grows.
    static std::vector<std::unique_ptr<ui::ToolWidget>> widgets;
    widgets.push_back(std::make_unique<ui::ToolWidget>(ui::make_tool_call("c1", name, args), result,
                                                       ui::TranscriptLook::for_depth(ColorDepth::TRUECOLOR)));
    ui::ToolWidget& w = *widgets.back();
    if (keep) *keep = &w;
    return rows(w);
  }
  static Lines rows(ui::ToolWidget& w) {
    Lines out;
    // The height is asked for at the same width it is drawn at, so no row is cut off, and at least
    // one row is drawn.
    for (auto& row : tui::render_lines(w, 100, std::max(1, w.outer_height(100)))) {
      std::string_view r = row;
      // Drops the bar at a block's left edge if there is one. It takes several bytes in UTF-8, so
      // its own length is removed and not one character. The indent after it stays and is part of
      // the expected rows.
      if (r.starts_with("\u2502")) r.remove_prefix(std::string_view("\u2502").size());
      while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
      // A row of only blanks is empty by now, which is how margins and padding drop out.
      if (!r.empty()) out.emplace_back(r);
    }
    return out;
  }

  testing::TempDir dir_{"tool-display"};
  fs::path old_cwd_;
  tools::ToolTable table_ = tools::build_tool_table();
  asio::io_context io_;
};

TEST_F(ToolDisplay, InlineToolsSayWhatTheirStatusCounts) {
  // An empty progress text marks the case whose full wording is not fixed here; the loop checks
  // how it begins instead.
  struct Case {
    const char* name;
    std::string args;
    Outcome outcome;
    std::string progress;    // the progress line
    std::string transcript;  // the transcript's one line
  } cases[] = {
      {"read", R"({"filePath": "docs/notes.md"})", Outcome::ok, "  \u2192 Read  notes.md \u00b7 34 lines",
       "     \u2192 Read  notes.md \u00b7 34 lines"},
      {"read", R"({"filePath": "docs/notes.md", "limit": 10})", Outcome::ok,
       "  \u2192 Read  notes.md [limit=10] \u00b7 34 lines total",
       "     \u2192 Read  notes.md [limit=10] \u00b7 34 lines total"},
      // From an offset to the end: the whole file's count, not a page.
      {"read", R"({"filePath": "docs/notes.md", "offset": 30})", Outcome::ok,
       "  \u2192 Read  notes.md [offset=30] \u00b7 34 lines", "     \u2192 Read  notes.md [offset=30] \u00b7 34 lines"},
      {"read", R"({"filePath": "docs/missing.md"})", Outcome::error,
       "  \u2717 Read  missing.md \u00b7 Error: File not found: docs/missing.md",
       "     \u2717 Read  missing.md \u00b7 Error: File not found: docs/missing.md"},
      {"glob", R"({"pattern": "**/*.md"})", Outcome::ok, "  \u2731 Glob  \"**/*.md\" in . (2 matches)",
       "     \u2731 Glob  \"**/*.md\" in . (2 matches)"},
      {"grep", R"({"pattern": "TODO"})", Outcome::ok, "  \u2731 Grep  \"TODO\" in . (4 matches)",
       "     \u2731 Grep  \"TODO\" in . (4 matches)"},
      {"grep", R"({"pattern": "nowhere to be seen"})", Outcome::ok,
       "  \u2731 Grep  \"nowhere to be seen\" in . \u00b7 No files found",
       "     \u2731 Grep  \"nowhere to be seen\" in ."},
      {"grep", R"({"pattern": "(unclosed"})", Outcome::error, "", ""},  // checked by prefix below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    ToolResult r = run(c.name, c.args);
    EXPECT_EQ(r.status.outcome, c.outcome) << r.text;
    std::string line = progress_line(c.name, c.args, r);
    Lines shown = transcript(c.name, c.args, r);
    // An inline tool takes exactly one row. The assertion also guards the reads of shown[0] below.
    ASSERT_EQ(shown.size(), 1u);
    if (c.progress.empty()) {
      // Only the beginning is compared; the explanation that follows "invalid regex" is left open.
      EXPECT_TRUE(line.starts_with("  \u2717 Grep  \"(unclosed\" in . \u00b7 Error: invalid regex")) << line;
      EXPECT_TRUE(shown[0].starts_with("     \u2717 Grep")) << shown[0];
      continue;
    }
    EXPECT_EQ(line, c.progress);
    // The two displays need not say the same: for a search without matches the progress line adds
    // "No files found" and the transcript shows only the call.
    EXPECT_EQ(shown[0], c.transcript);
  }
}

TEST_F(ToolDisplay, ShellCommandsByExitCodeNotByWhatTheyPrint) {
  // The raw string leaves the doubled backslash for the JSON parser, so the shell sees '\000' and
  // tr turns 1100000 NUL bytes into x, enough to pass the capture limit.
  std::string big = R"({"command": "head -c 1100000 /dev/zero | tr '\\000' x; echo; exit 3"})";
  struct Case {
    std::string args;
    Outcome outcome;
    // Without a value when the command was stopped at its time limit, since it then has no exit
    // code of its own; 0 would read as success.
    std::optional<int> exit_code;
    bool truncated;
    std::string progress;
    std::string header;  // the block's header row
  } cases[] = {
      {R"({"command": "printf 'a\\nb\\n'"})", Outcome::ok, 0, false, "  $ Bash  printf 'a\\nb\\n' \u00b7 2 lines",
       "   $ Bash  printf 'a\\nb\\n'"},
      {R"({"command": "true"})", Outcome::ok, 0, false, "  $ Bash  true \u00b7 no output", "   $ Bash  true"},
      {R"({"command": "ls /nonexistent; exit 3"})", Outcome::error, 3, false,
       "  \u2717 Bash  ls /nonexistent; exit 3 \u00b7 exit code 3",
       "   \u2717 Bash  ls /nonexistent; exit 3 \u00b7 exit code 3"},
      // Past the capture limit: the truncation note comes after the exit line.
      {big, Outcome::error, 3, true, "", ""},
      // Output that only reads like a failure.
      {R"({"command": "echo 'Error: not really'; echo 'Command exited with code 9.'"})", Outcome::ok, 0, false,
       "  $ Bash  echo 'Error: not really'; echo 'Command exited with code 9.' \u00b7 2 lines",
       "   $ Bash  echo 'Error: not really'; echo 'Command exited with code 9.'"},
      {R"({"command": "sleep 5", "timeout": 1000})", Outcome::timed_out, std::nullopt, false,
       "  \u2717 Bash  sleep 5 \u00b7 timed out", "   \u2717 Bash  sleep 5 \u00b7 timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The commands really run, so the status comes from the process, and the case that prints
    // "Command exited with code 9." must still come out as ok with code 0.
    ToolResult r = run("bash", c.args);
    EXPECT_EQ(r.status.outcome, c.outcome) << r.text.substr(0, 200);
    EXPECT_EQ(r.status.exit_code, c.exit_code);
    EXPECT_EQ(r.status.truncated, c.truncated);
    std::string command = Json::parse(c.args)["command"];
    std::string line = progress_line("bash", c.args, r);
    Lines shown = transcript("bash", c.args, r);
    ASSERT_GE(shown.size(), 1u);
    if (c.progress.empty()) {
      // The text ends with the truncation note and not with the exit line, so a display that
      // looked for the code at the end of the text would miss it. Both still end in "exit code 3",
      // taken from the status.
      EXPECT_TRUE(r.text.ends_with("[output capture truncated at the in-memory safety limit]"));
      EXPECT_TRUE(line.starts_with("  \u2717 Bash")) << line;
      EXPECT_TRUE(line.ends_with("\u00b7 exit code 3")) << line;
      EXPECT_TRUE(shown[0].starts_with("   \u2717 Bash")) << shown[0];
      EXPECT_TRUE(shown[0].ends_with("\u00b7 exit code 3")) << shown[0];
      continue;
    }
    EXPECT_EQ(line, c.progress);
    // The header leaves out the count the progress line ends with: "2 lines" and "no output"
    // appear only there, while a failure's reason appears in both.
    EXPECT_EQ(shown[0], c.header);
  }
}

TEST_F(ToolDisplay, AQuestionWithQuotesShowsAsAsked) {
  // The labels and questions contain quotes, a comma and an equals sign, characters that would
  // break a display which took the answers apart from the result's text.
  std::string args =
      R"({"questions": [{"question": "Use the \"fast\" path?", "options": [{"label": "yes, \"fast\""}, {"label": "no"}]},
                         {"question": "Which=one, \"really\"?", "options": [{"label": "a"}]}]})";
  // Stands in for the user and ignores the questions. It returns one list per question, in their
  // order; the second has two entries, shown joined as "a, b".
  tools::AskFn ask = [](const Json&) -> asio::awaitable<std::optional<tools::Answers>> {
    co_return tools::Answers{{"yes, \"fast\""}, {"a", "b"}};
  };
  ToolResult r = run("question", args, ask);
  EXPECT_TRUE(r.status.ok()) << r.text;
  EXPECT_EQ(transcript("question", args, r),
            (Lines{"   ? Question", "    ?  Use the \"fast\" path?", "     \u2713 yes, \"fast\"",
                   "    ?  Which=one, \"really\"?", "     \u2713 a, b"}));
  // The progress line has no room for the answers and shows the first line of the result text
  // instead.
  EXPECT_TRUE(progress_line("question", args, r).starts_with("  ? Question \u00b7 User has answered your questions:"));

  // No value means the user closed the questions without answering; the transcript then shows one
  // row in place of the questions and answers.
  tools::AskFn dismiss = [](const Json&) -> asio::awaitable<std::optional<tools::Answers>> { co_return std::nullopt; };
  r = run("question", args, dismiss);
  EXPECT_EQ(transcript("question", args, r), (Lines{"   ? Question", "   Questions dismissed"}));
}

TEST_F(ToolDisplay, FileChangesShowTheirDiffAndFailuresTheirReason) {
  // One new file with one line and one line replaced in another, hence 2 files, 1 + 1 = 2 lines
  // added and 1 removed.
  std::string patch = R"({"patchText": "*** Begin Patch\n*** Add File: docs/new.md\n+hello\n*** Update File: src/main.cpp\n@@\n-int main() { return 0; }\n+int main() { return 1; }\n*** End Patch"})";
  ToolResult r = run("apply_patch", patch);
  ASSERT_TRUE(r.status.ok()) << r.text;
  EXPECT_EQ(r.status.files, 2);
  EXPECT_EQ(r.status.added, 2);
  EXPECT_EQ(r.status.removed, 1);
  Lines shown = transcript("apply_patch", patch, r);
  // The rows are the patch as it was sent, numbered from its first line, with its own markers
  // included.
  EXPECT_EQ(shown, (Lines{"   \u2190 Apply Patch", "     1 *** Begin Patch", "     2 *** Add File: docs/new.md",
                          "     3 +hello", "     4 *** Update File: src/main.cpp", "     5 @@",
                          "     6 -int main() { return 0; }", "     7 +int main() { return 1; }",
                          "     8 *** End Patch"}));
  EXPECT_EQ(progress_line("apply_patch", patch, r), "  \u2190 Apply Patch \u00b7 Applied patch sequentially:");

  // The same patch again: the file to add is overwritten, the update's lines are gone.
  r = run("apply_patch", patch);
  // The first run already replaced "return 0", so the update no longer finds its line, and the
  // whole call counts as failed although its first part could be applied.
  EXPECT_EQ(r.status.outcome, Outcome::error);
  EXPECT_TRUE(progress_line("apply_patch", patch, r).starts_with("  \u2717 Apply Patch \u00b7 ")) << r.text;
  EXPECT_TRUE(transcript("apply_patch", patch, r)[0].starts_with("   \u2717 Apply Patch \u00b7 "));

  // Builds on the patch above, which left "return 1" in main.cpp; the order of these steps
  // matters.
  std::string edit = R"({"filePath": "src/main.cpp", "oldString": "return 1", "newString": "return 2"})";
  r = run("edit", edit);
  ASSERT_TRUE(r.status.ok()) << r.text;
  EXPECT_EQ(r.status.added, 1);
  EXPECT_EQ(r.status.removed, 1);
  EXPECT_EQ(transcript("edit", edit, r),
            (Lines{"   \u2190 Edit  main.cpp", "     1 -return 1", "     2 +return 2"}));
  // The same edit again finds no "return 1" any more, since the first run made it "return 2".
  r = run("edit", edit);
  EXPECT_EQ(r.status.outcome, Outcome::error);
  // The reason is cut after 80 characters and ends in an ellipsis. The whole line is 102 columns
  // wide, so it is not the terminal's 120 columns that cut it.
  EXPECT_EQ(progress_line("edit", edit, r),
            "  \u2717 Edit  main.cpp \u00b7 Error: oldString not found in src/main.cpp. It must match exactly, "
            "including whi\u2026");
}

TEST_F(ToolDisplay, ControlCharactersInAResultNeverReachTheTerminal) {
  // A file name that carries a terminal title sequence, echoed by the error.
  std::string args = R"({"filePath": "\u001b]0;owned\u0007.md"})";
  // The raw string passes the escapes on to the JSON parser, which turns them into a real escape
  // and a real bell character, so the tool gets a name containing both.
  ToolResult r = run("read", args);
  ASSERT_EQ(r.status.outcome, Outcome::error);
  std::string line = progress_line("read", args, r);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
  Lines shown = transcript("read", args, r);
  // The transcript is checked row by row, as the name could appear in any of them.
  for (const auto& row : shown) EXPECT_EQ(row.find('\x1b'), std::string::npos) << row;
}

}  // namespace
}  // namespace zelkor::cli
