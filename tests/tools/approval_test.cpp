// The approval rules: which commands chain others, what a remembered rule
// matches, and the store's file.
#include "tools/approval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace zelkor::tools {
namespace {

TEST(Approval, ChainedCommandsAreTold) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(chains_commands(c.command, root, root), c.chains) << c.command;
}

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
  EXPECT_EQ(parse_allow_rule("edit"), (ApprovalRule{"edit", ""}));
  EXPECT_EQ(parse_allow_rule(":x"), std::nullopt);
}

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
    std::ofstream out(file);
    out << R"({"version": 7, "projects": {"/other": [{"tool": "edit", "subject": "/other/a"}]}})";
  }
  ApprovalStore store("/work/proj", file);
  EXPECT_TRUE(store.rules().empty());
  store.add({"bash", "git status"});
  store.add({"bash", "git status"});
  store.add({"webfetch", "example.com"});
  EXPECT_EQ(store.rules(), (std::vector<ApprovalRule>{{"bash", "git status"}, {"webfetch", "example.com"}}));
  EXPECT_TRUE(store.remove({"bash", "git status"}));
  EXPECT_FALSE(store.remove({"bash", "git status"}));
  EXPECT_EQ(store.rules(), (std::vector<ApprovalRule>{{"webfetch", "example.com"}}));
  EXPECT_EQ(ApprovalStore("/other", file).rules(), (std::vector<ApprovalRule>{{"edit", "/other/a"}}));
  auto doc = nlohmann::json::parse(testing::read_text_file(file.string()));
  EXPECT_EQ(doc["version"], 7);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zelkor::tools
