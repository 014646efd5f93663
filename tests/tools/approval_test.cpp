// The approval rules: which commands chain others, what a remembered rule
// matches, and the store's file.
#include "tools/approval.h"

#include "tools/approval_preview.h"
#include "tools/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace zelkor::tools {
namespace {

// Chaining here is wider than a second command after a separator. Pipes, newlines, a trailing &,
// command substitution and process substitution count too, and so does a redirect that leaves the
// root or whose target holds a variable. Single quotes make their content inert, while double
// quotes still let $(...) run, which is why the two quoted echo cases differ. Copying a descriptor
// or writing to /dev/null does not count.
TEST(Approval, ChainedCommandsAreTold) {
  // Given for both path arguments, so "../outside.txt" works out to /work/outside.txt and falls
  // outside, while "out.txt" stays within.
  const std::filesystem::path root = "/work/proj";
  struct Case {
    const char* command;
    bool chains;
  } cases[] = {
      {"git status -s", false},
      {"git status; rm -rf x", true},
      {"make && make install", true},
      {"false || rm x", true},
      {"cat a | sh", true},
      {"echo `rm x`", true},
      {"echo \"$(rm x)\"", true},
      {"echo '$(not run)' ';'", false},
      {"ls > out.txt", false},
      {"ls > ../outside.txt", true},
      {"ls >> /etc/passwd", true},
      {"ls 2>&1", false},
      {"ls 2>/dev/null", false},
      {"sleep 1 &", true},
      {"echo a\nrm x", true},
      {"grep 'a;b' file", false},
      {"git status >(rm -rf x)", true},
      {"ls > \"$HOME/x\"", true},
      {"diff <(ls a) b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(chains_commands(c.command, root, root), c.chains) << c.command;
}

// A bash subject matches as a prefix that ends at a word boundary: "git status" covers "git status
// -s" but not "git statusx", and it refuses a chained command. An empty subject matches
// everything, chains included. File paths are made absolute and tidied before comparing, so
// "../proj/a.txt" is /work/proj/a.txt, and a folder covers what lies below it: src/x/y.cpp but not
// srcx/y.cpp. Hosts compare whole and without regard to case.
TEST(Approval, RulesMatchTheirCallsOnly) {
  const std::filesystem::path root = "/work/proj";
  using Json = nlohmann::ordered_json;
  struct Case {
    ApprovalRule rule;
    const char* tool;
    Json args;
    bool matches;
  } cases[] = {
      {{"bash", "git status"}, "bash", {{"command", "git status -s"}}, true},
      {{"bash", "git status"}, "bash", {{"command", "git status"}}, true},
      {{"bash", "git status"}, "bash", {{"command", "git statusx"}}, false},
      {{"bash", "git status"}, "bash", {{"command", "git status; rm -rf x"}}, false},
      {{"bash", "git status"}, "bash", {{"command", "git"}}, false},
      {{"bash", ""}, "bash", {{"command", "anything at all"}}, true},
      {{"bash", ""}, "bash", {{"command", "a && b"}}, true},
      {{"bash", "git status"}, "edit", {{"filePath", "git status"}}, false},
      {{"edit", "/work/proj/a.txt"}, "edit", {{"filePath", "a.txt"}}, true},
      {{"edit", "/work/proj/a.txt"}, "edit", {{"filePath", "/work/proj/b.txt"}}, false},
      {{"edit", "src"}, "edit", {{"filePath", "/work/proj/src/x/y.cpp"}}, true},
      {{"edit", "src"}, "edit", {{"filePath", "/work/proj/srcx/y.cpp"}}, false},
      {{"write", "/work/proj/a.txt"}, "write", {{"filePath", "../proj/a.txt"}}, true},
      {{"webfetch", "example.com"}, "webfetch", {{"url", "https://Example.com/page"}}, true},
      {{"webfetch", "example.com"}, "webfetch", {{"url", "https://example.com.evil.net/"}}, false},
      {{"mcp__srv__do", ""}, "mcp__srv__do", {{"x", 1}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rule_matches(c.rule, c.tool, c.args, root, root), c.matches) << c.rule.tool << " " << c.rule.subject
                                                                           << " vs " << c.args.dump();
}

// The rule made from a call must be one that rule_matches can later apply, so a relative path is
// stored absolute, and a URL is reduced to its host in lower case, without user, port and path. A
// chained command yields no rule at all.
TEST(Approval, AlwaysRemembersTheFirstTwoWordsThePathOrTheHost) {
  using Json = nlohmann::ordered_json;
  const std::filesystem::path cwd = "/work/proj";
  EXPECT_EQ(rule_for_call("bash", Json{{"command", "git status -s"}}, cwd), (ApprovalRule{"bash", "git status"}));
  EXPECT_EQ(rule_for_call("bash", Json{{"command", "ls"}}, cwd), (ApprovalRule{"bash", "ls"}));
  EXPECT_EQ(rule_for_call("bash", Json{{"command", "ls; rm x"}}, cwd), std::nullopt);
  EXPECT_EQ(rule_for_call("edit", Json{{"filePath", "src/a.cpp"}}, cwd), (ApprovalRule{"edit", "/work/proj/src/a.cpp"}));
  EXPECT_EQ(rule_for_call("webfetch", Json{{"url", "http://user@Host.org:8080/x"}}, cwd),
            (ApprovalRule{"webfetch", "host.org"}));
  EXPECT_EQ(parse_allow_rule("bash:git status"), (ApprovalRule{"bash", "git status"}));
  // Without a colon the whole text is the tool and the subject stays empty, which matches every
  // call of that tool; an empty tool name is refused.
  EXPECT_EQ(parse_allow_rule("edit"), (ApprovalRule{"edit", ""}));
  EXPECT_EQ(parse_allow_rule(":x"), std::nullopt);
}

// Built-in tools are judged by name alone, with no record passed. For the mcp tool the record's
// read_only flag decides, and a fresh record counts as one that can change things.
TEST(Approval, WhoAsks) {
  for (const char* t : {"bash", "write", "edit", "apply_patch", "webfetch"}) EXPECT_TRUE(tool_needs_approval(t, nullptr)) << t;
  for (const char* t : {"read", "glob", "grep", "todowrite", "question", "codeview", "set_title", "memory", "websearch",
                        "task"})
    EXPECT_FALSE(tool_needs_approval(t, nullptr)) << t;
  ToolRecord mcp;
  mcp.name = "mcp__srv__change";
  EXPECT_TRUE(tool_needs_approval(mcp.name, &mcp));
  mcp.read_only = true;
  EXPECT_FALSE(tool_needs_approval(mcp.name, &mcp));
}

TEST(Approval, StoreKeepsEachProjectsRulesPrivateAndOtherMembersAlone) {
  testing::TempDir dir("approvals-store");
  std::filesystem::path file = std::filesystem::path(dir.path()) / "approvals.json";
  {
    // The inner block ends the stream's life, so the text is flushed to disk before the store
    // reads it. The version member and the /other project are there to be found intact after the
    // store has rewritten the file.
    std::ofstream out(file);
    out << R"({"version": 7, "projects": {"/other": [{"tool": "edit", "subject": "/other/a"}]}})";
  }
  ApprovalStore store("/work/proj", file);
  EXPECT_TRUE(store.rules().empty());
  store.add({"bash", "git status"});
  // Adding a rule twice must keep one copy; otherwise the first remove below would leave the
  // second copy behind and the next remove would succeed.
  store.add({"bash", "git status"});
  store.add({"webfetch", "example.com"});
  EXPECT_EQ(store.rules(), (std::vector<ApprovalRule>{{"bash", "git status"}, {"webfetch", "example.com"}}));
  EXPECT_TRUE(store.remove({"bash", "git status"}));
  EXPECT_FALSE(store.remove({"bash", "git status"}));
  EXPECT_EQ(store.rules(), (std::vector<ApprovalRule>{{"webfetch", "example.com"}}));
  // A second store on the same file reads back the other project's rule, which shows that saving
  // one project does not drop the rest.
  EXPECT_EQ(ApprovalStore("/other", file).rules(), (std::vector<ApprovalRule>{{"edit", "/other/a"}}));
  auto doc = nlohmann::json::parse(testing::read_text_file(file.string()));
  EXPECT_EQ(doc["version"], 7);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others. The stream above created the file with the default mode, so the store has
  // to set this itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zelkor::tools

namespace zelkor::tools {
namespace {

// Binary mode keeps the bytes as they are, and the {} is the end iterator. A file that cannot be
// opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The change worked out ahead is byte for byte what the tool then writes, in
// every shape of file the tools treat specially; and a call the tool refuses
// has no change.
TEST(ApprovalChanges, WorkedOutAheadIsWhatTheToolWrites) {
  using Json = nlohmann::ordered_json;
  testing::TempDir dir("approval-changes");
  auto file = std::filesystem::path(dir.path()) / "f.txt";
  // The shapes differ in what has to be matched or kept: an oldString with "\n" must fit "\r\n"
  // text, a byte order mark must be handled the same way by preview and tool, and "tolerant" has
  // trailing spaces in oldString that the file lacks.
  struct Case {
    const char* name;
    std::string before;
    const char* tool;
    Json args;
  } cases[] = {
      {"plain", "a\nb\nc\n", "edit", {{"oldString", "b"}, {"newString", "B"}}},
      {"crlf", "a\r\nb\r\nc\r\n", "edit", {{"oldString", "b\nc"}, {"newString", "x\ny"}}},
      {"bom", "\xEF\xBB\xBFhello\n", "edit", {{"oldString", "hello"}, {"newString", "bye"}}},
      {"all", "x x x\n", "edit", {{"oldString", "x"}, {"newString", "y"}, {"replaceAll", true}}},
      {"tolerant", "  indented line\n", "edit", {{"oldString", "indented line  "}, {"newString", "flat"}}},
      {"write over bom", "\xEF\xBB\xBFold\n", "write", {{"content", "new\n"}}},
      {"write", "old\n", "write", {{"content", "new\n"}}},
  };
  for (auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read.
    std::ofstream(file, std::ios::binary) << c.before;
    c.args["filePath"] = file.string();
    // The change has to be worked out before the tool runs, because it reads the same file that
    // the tool then overwrites.
    auto change = std::string(c.tool) == "edit" ? detail::_edit_change(c.args) : detail::_write_change(c.args);
    ASSERT_TRUE(change) << c.name;
    EXPECT_EQ(slurp(file), c.before) << c.name << ": nothing is written ahead";
    EXPECT_EQ(change->before, c.before) << c.name;
    ToolResult r = std::string(c.tool) == "edit" ? detail::_edit_execute(c.args) : detail::_write_execute(c.args);
    ASSERT_TRUE(r.status.ok()) << c.name << r.text;
    EXPECT_EQ(change->after, slurp(file)) << c.name;
  }
  // Three refusals that must give no change: text that does not occur, a file that does not exist,
  // and a directory as the target.
  std::ofstream(file, std::ios::binary) << "a\nb\n";
  EXPECT_FALSE(detail::_edit_change(Json{{"filePath", file.string()}, {"oldString", "zzz"}, {"newString", "y"}}));
  EXPECT_FALSE(detail::_edit_change(Json{{"filePath", (file.string() + ".none")}, {"oldString", "a"}, {"newString", "y"}}));
  EXPECT_FALSE(detail::_write_change(Json{{"filePath", dir.path()}, {"content", "x"}}));
}

// The preview of an edit to a large file reads and compares 40 MiB: the loop
// that awaits it goes on running meanwhile (a timer ticks), and the view is
// the one worked out in place.
TEST(ApprovalChanges, ThePreviewIsWorkedOutOffTheLoop) {
  using Json = nlohmann::ordered_json;
  testing::TempDir dir("approval-preview");
  auto file = std::filesystem::path(dir.path()) / "big.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line(99, 'x');
    line += '\n';
    // A line is 99 characters and a newline, so each side of the needle gets 200,000 times 100, or
    // 20 million bytes.
    for (int i = 0; i < 200'000; ++i) out << line;
    out << "needle\n";
    for (int i = 0; i < 200'000; ++i) out << line;
  }
  Json args = {{"filePath", file.string()}, {"oldString", "needle"}, {"newString", "NEEDLE"}};
  asio::io_context loop;
  // Shared by both coroutines: the first one's handler fills it and the timer loop ends once it is
  // set. Both run on the thread that calls loop.run(), so no lock is needed.
  std::optional<ApprovalView> view;
  int ticks = 0;
  asio::co_spawn(loop, approval_view_off_loop("edit", args, dir.path()),
                 [&](std::exception_ptr e, ApprovalView v) {
                   ASSERT_FALSE(e);
                   view = std::move(v);
                 });
  // The lambda itself is handed over, not the result of calling it, so co_spawn keeps it and its
  // captures alive while the coroutine is suspended.
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop);
        while (!view) {
          timer.expires_after(std::chrono::microseconds(200));
          co_await timer.async_wait(asio::use_awaitable);
          if (!view) ++ticks;  // woke while the preview was still being made
        }
      },
      asio::detached);
  loop.run();
  ASSERT_TRUE(view);
  // Had the work run on the loop's own thread, the timer could not have woken before view was set,
  // and ticks would still be 0.
  EXPECT_GT(ticks, 0) << "the loop was held while the preview was made";
  ApprovalView in_place = approval_view("edit", args, dir.path());
  EXPECT_EQ(view->title, in_place.title);
  EXPECT_EQ(view->body, in_place.body);
  EXPECT_TRUE(view->diff);
  EXPECT_NE(view->body.find("+NEEDLE"), std::string::npos) << view->body.substr(0, 400);
}

TEST(ApprovalChanges, APatchIsWorkedOutPerFileWithoutWriting) {
  using Json = nlohmann::ordered_json;
  testing::TempDir dir("approval-patch");
  auto root = std::filesystem::path(dir.path());
  std::ofstream(root / "keep.txt") << "one\ntwo\nthree\n";
  std::ofstream(root / "gone.txt") << "bye\n";
  std::string patch = "*** Begin Patch\n*** Update File: " + (root / "keep.txt").string() +
                      "\n@@\n one\n-two\n+TWO\n three\n*** Add File: " + (root / "new.txt").string() +
                      "\n+fresh\n*** Delete File: " + (root / "gone.txt").string() + "\n*** End Patch";
  // The changes come in patch order. A missing before marks a new file and a missing after a
  // deleted one, which keeps both apart from an empty file.
  auto changes = detail::_apply_patch_changes(Json{{"patchText", patch}});
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ((*changes)[0].after, "one\nTWO\nthree\n");
  EXPECT_EQ((*changes)[1].before, std::nullopt);
  EXPECT_EQ((*changes)[1].after, "fresh\n");
  EXPECT_EQ((*changes)[2].after, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(root / "new.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "gone.txt"));
  EXPECT_EQ(slurp(root / "keep.txt"), "one\ntwo\nthree\n");
}

TEST(ApprovalChanges, DiffsShowTheHunkWithContextAndCutANewFileAtFortyLines) {
  std::string before, after, fresh;
  for (int i = 1; i <= 10; ++i) before += "line " + std::to_string(i) + "\n";
  after = before;
  after.replace(after.find("line 5\n"), 7, "LINE 5\nline 5b\n");
  EXPECT_EQ(change_diff({"/p/f", before, after}),
            "--- /p/f\n+++ /p/f\n@@ -2,7 +2,8 @@\n line 2\n line 3\n line 4\n-line 5\n+LINE 5\n+line 5b\n line 6\n"
            " line 7\n line 8\n");
  // One line more than the limit, so 40 lines are shown and the closing note counts the 1 left
  // out.
  for (int i = 1; i <= 41; ++i) fresh += std::to_string(i) + "\n";
  std::string shown = change_diff({"/p/new", std::nullopt, fresh});
  EXPECT_TRUE(shown.starts_with("+++ /p/new (new file)\n+1\n+2\n")) << shown;
  EXPECT_TRUE(shown.ends_with("+40\n\xE2\x80\xA6 1 more lines\n")) << shown;
  EXPECT_EQ(change_diff({"/p/g", std::string("x\n"), std::nullopt}), "--- /p/g (deleted)\n-x\n");
}

}  // namespace
}  // namespace zelkor::tools
