// The project's own files as `zelkor run` uses them: the request body the
// scripted endpoint received, for real folders with and without AGENTS.md
// files and with custom commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A scratch home with its configuration home, a project in it with ".git",
// and `zelkor run` pointed at the scripted server.
struct ProjectRun : ::testing::Test {
  TempDir scratch{"run-instructions"};
  fs::path home = fs::path(scratch.path()) / "home";
  fs::path global = home / ".config" / "zelkor" / "AGENTS.md";
  fs::path project = home / "proj";
  FakeServer server;
  OneShot zelkor{server};
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}};

  ProjectRun() {
    fs::create_directories(project / ".git");
    fs::create_directories(project / "app" / "src");
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The first chat request of one run of `words` in `cwd`.
  Json request_of(const fs::path& cwd, const std::vector<std::string>& words) {
    server.forget_requests();
    server.enqueue_for("/v1/chat/completions", answer({"ok"}));
    zelkor.set_cwd(cwd.string());
    ProcessResult r = zelkor.run(words, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    auto bodies = chat_bodies(server);
    if (bodies.empty()) {
      ADD_FAILURE() << "no chat request";
      return Json::object();
    }
    return bodies.front();
  }
  // Its messages, for the prompt "hello".
  Json run_in(const fs::path& cwd) { return request_of(cwd, {"hello"})["messages"]; }
};

TEST_F(ProjectRun, NoFileLeavesTheRequestAsItWas) {
  Json messages = run_in(project / "app");
  EXPECT_EQ(messages, Json::parse(R"([{"role": "user", "content": "hello"}])"));
  // Commands folders without a command of that name: a prompt like any other.
  EXPECT_EQ(request_of(project, {"/unknown", "x"})["messages"], Json::parse(R"([{"role": "user", "content": "/unknown x"}])"));
}

TEST_F(ProjectRun, TheFilesFromTheRootDownAreTheOnlySystemMessage) {
  write(project / "AGENTS.md", "Use tabs.\n");
  Json one = run_in(project);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0], Json({{"role", "system"}, {"content", "Instructions from AGENTS.md:\n\nUse tabs."}}));
  EXPECT_EQ(one[1]["content"], "hello");

  // A sub-folder as working directory, the global file and a file between.
  write(global, "Be brief.");
  write(project / "app" / "AGENTS.md", "App rules.");
  write(project / "app" / "src" / "AGENTS.md", "Src rules.");
  Json nested = run_in(project / "app" / "src");
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0]["content"],
            "Instructions from ~/.config/zelkor/AGENTS.md:\n\nBe brief.\n\n"
            "Instructions from ../../AGENTS.md:\n\nUse tabs.\n\n"
            "Instructions from ../AGENTS.md:\n\nApp rules.\n\n"
            "Instructions from AGENTS.md:\n\nSrc rules.");

  // Changed between two runs: the second run sends the new text.
  write(project / "app" / "src" / "AGENTS.md", "Src rules, second edition.");
  EXPECT_TRUE(run_in(project / "app" / "src")[0]["content"].get<std::string>().ends_with(
      "Instructions from AGENTS.md:\n\nSrc rules, second edition."));
}

TEST_F(ProjectRun, ALongFileIsCutAndAFifoIsSkippedWithoutWaiting) {
  std::string big;
  for (int i = 0; big.size() < 100 * 1024; ++i) big += "rule " + std::to_string(i) + "\n";
  big.resize(100 * 1024);
  write(project / "AGENTS.md", big);
  // A FIFO nobody writes to would block a plain open for ever.
  ASSERT_EQ(::mkfifo((project / "app" / "AGENTS.md").c_str(), 0644), 0);
  fs::path logs = fs::path(scratch.path()) / "logs";
  fs::create_directories(logs);
  env["ZELKOR_LOG"] = "1";
  env["ZELKOR_LOG_DIR"] = logs.string();
  Json messages = run_in(project / "app");
  ASSERT_EQ(messages.size(), 2u);
  std::string system = messages[0]["content"];
  EXPECT_TRUE(system.starts_with("Instructions from ../AGENTS.md:\n\nrule 0\nrule 1\n"));
  EXPECT_TRUE(system.ends_with("\n[\xE2\x80\xA6 cut: ../AGENTS.md is 100 KiB; the first 32 KiB are shown]")) << system.substr(system.size() - 100);
  EXPECT_LT(system.size(), 33u * 1024);
  // One line in the debug log says why the FIFO was left alone.
  std::string log = read_text_file((logs / "zelkor.log").string());
  size_t at = log.find("instructions: skipped " + (project / "app" / "AGENTS.md").string() + ": a FIFO");
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("instructions: skipped", at + 1), std::string::npos);
}

TEST_F(ProjectRun, SubagentsGetThemAfterTheirPromptAndBeforeTheEnvironment) {
  write(project / "AGENTS.md", "Never touch vendor/.");
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  Reply delegate;
  delegate.body = sse({tool_call_chunk(0, "p1", "task",
                                       R"({"description": "Look", "prompt": "Look around", "subagent_type": "explore"})"),
                       finish_chunk("tool_calls"), "[DONE]"});
  server.enqueue_for("/v1/chat/completions", delegate);
  server.enqueue_for("/v1/chat/completions", answer({"child done"}));
  server.enqueue_for("/v1/chat/completions", answer({"all done"}));
  zelkor.set_cwd(project.string());
  ProcessResult r = zelkor.run({"delegate", "it"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto bodies = chat_bodies(server);
  ASSERT_EQ(bodies.size(), 3u);
  std::string child = bodies[1]["messages"][0]["content"];
  size_t ins = child.find("\n\nInstructions from AGENTS.md:\n\nNever touch vendor/.\n\n<env>\n");
  ASSERT_NE(ins, std::string::npos) << child;
  EXPECT_GT(ins, 0u) << "after the agent's prompt";
  EXPECT_NE(child.find("  Agent: explore\n"), std::string::npos);
  // The parent's own system message holds the blocks alone.
  EXPECT_EQ(bodies[0]["messages"][0]["content"], "Instructions from AGENTS.md:\n\nNever touch vendor/.");
}

TEST_F(ProjectRun, ACustomCommandIsTheRunsPrompt) {
  fs::path commands = project / ".zelkor" / "commands";
  write(commands / "fix.md", "---\ndescription: Fix a part\nmode: plan\n---\nFix $1: $ARGUMENTS");
  write(commands / "odd.md", "---\nmode: turbo\n---\nx");
  write(home / ".config" / "zelkor" / "commands" / "sub" / "hello.md", "Hello from $1");

  // Its text with the arguments, in its mode: plan's tools and reminder.
  Json fix = request_of(project / "app", {"/fix", "parser", "now"});
  ASSERT_EQ(fix["messages"].size(), 2u);
  EXPECT_EQ(fix["messages"][0], Json({{"role", "user"}, {"content", "Fix parser: parser now"}}));
  EXPECT_EQ(fix["messages"][1]["role"], "system");
  std::string tools;
  for (const auto& t : fix["tools"]) tools += t["function"]["name"].get<std::string>() + ",";
  EXPECT_EQ(tools, "read,glob,grep,webfetch,websearch,todowrite,question,codeview,memory,");

  // A global command from a sub-folder, its argument quoted as in a shell.
  EXPECT_EQ(request_of(project, {"/sub:hello", "'big world'"})["messages"],
            Json::parse(R"([{"role": "user", "content": "Hello from big world"}])"));

  // "/init" asks for AGENTS.md at the project root, in build mode, with the note.
  Json init = request_of(project / "app", {"/init", "mind", "the", "tests"});
  std::string expected = read_text_file(std::string(ZELKOR_TEST_SOURCE_DIR) + "/../prompts/init.txt");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  expected.replace(expected.find("{root}"), 6, project.string());
  ASSERT_EQ(init["messages"].size(), 1u);
  EXPECT_EQ(init["messages"][0]["content"], expected + "\n\nThe user adds: mind the tests");
  EXPECT_NE(init["tools"].dump().find("\"write\""), std::string::npos);

  // A command that cannot run says why and sends nothing.
  server.forget_requests();
  zelkor.set_cwd(project.string());
  ProcessResult odd = zelkor.run({"/odd"}, env);
  EXPECT_EQ(odd.exit_code, 1);
  EXPECT_EQ(odd.err, "Error: /odd: unknown mode 'turbo' in its front matter (build, plan or chat)\n");
  EXPECT_EQ(odd.out, "");
  EXPECT_TRUE(chat_bodies(server).empty());
}

}  // namespace
