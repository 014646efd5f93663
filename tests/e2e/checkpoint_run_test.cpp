// `zelkor run --checkpoint` and `zelkor undo` through the real binary: a
// scripted model edits and writes files with the file tools and removes and
// rewrites others with shell commands; undo brings the project back byte for
// byte and leaves the project's own git repository as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/git_project.h"
#include "support/one_shot.h"
#include "support/process.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

namespace {

// Runs and undos are separate processes that share only the project folder and the data folder of
// zelkor_, so a checkpoint has to survive on disk between them. SetUp gives each test a fresh git
// project; a test queues its model replies with script_turn(), starts zelkor_.run() and then calls
// undo().
class CheckpointRun : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fs::path(work_.path()) / "project";
    make_git_project(project_);
    zelkor_.set_cwd(project_.string());
    server_.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  }

  /// The scripted turn: the file tools in one round, the shell in the next.
  void script_turn() {
    const std::string a = (project_ / "a.txt").string();
    // These replies must be queued before the run starts: two rounds of tool calls, then the plain
    // answer that ends the turn.
    server_.enqueue_for("/v1/chat/completions",
                        tool_round(1, {{"edit", {{"filePath", a}, {"oldString", "beta"}, {"newString", "gamma"}}},
                                       {"write", {{"filePath", (project_ / "new" / "n.txt").string()},
                                                  {"content", "fresh\n"}}}}));
    server_.enqueue_for("/v1/chat/completions",
                        tool_round(2, {{"bash", {{"command", "rm gone.txt && sed -i 's/x = 1/x = 2/' s.txt"},
                                                 {"description", "tidy"}}}}));
    server_.enqueue_for("/v1/chat/completions", answer({"Done."}));
  }

  ProcessResult undo(const std::vector<std::string>& extra = {}) {
    // The shell takes the project path as $0 and the binary with its arguments as "$@", so no path
    // needs quoting by hand. The cd selects the project to undo, and exec makes the exit code that
    // of zelkor itself.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project_.string(), zelkor_binary(),
                                  "undo"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv, {{"ZELKOR_DATA_DIR", zelkor_.data_dir()}, {"ZELKOR_LOG", std::nullopt}});
  }

  TempDir work_{"e2e-ckpt"};
  fs::path project_;
  FakeServer server_;
  // Declared after server_ because its initializer uses server_; members are built in declaration
  // order.
  OneShot zelkor_{server_, "test-model", "e2e-ckpt-data"};
};

TEST_F(CheckpointRun, UndoRestoresWhatTheToolsAndTheShellChanged) {
  // Must be taken before the run, as it is the state that undo is measured against.
  const std::string before = project_state(project_);
  script_turn();
  auto run = zelkor_.run({"--checkpoint", "tidy", "up"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Done."), std::string::npos);
  EXPECT_EQ(read_text_file((project_ / "a.txt").string()), "alpha\ngamma\n");
  EXPECT_FALSE(fs::exists(project_ / "gone.txt"));
  // The counts add up over four files: a.txt +1 -1, s.txt +1 -1, new/n.txt +1 -0 and gone.txt +0
  // -1, which gives +3 -3.
  EXPECT_NE(run.err.find("Changed 4 files (+3 -3); 'zelkor undo' restores them."), std::string::npos) << run.err;
  // The prompt itself went to the model without the option.
  auto bodies = chat_bodies(server_);
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies[0]["messages"].back()["content"], "tidy up");

  auto u = undo();
  ASSERT_EQ(u.exit_code, 0) << u.err;
  EXPECT_EQ(u.out, "Restored a.txt\nRestored gone.txt\nRestored new/n.txt\nRestored s.txt\n");
  EXPECT_EQ(project_state(project_), before);
  // The run created the folder for n.txt, so undo has to remove the folder as well as the file.
  EXPECT_FALSE(fs::exists(project_ / "new"));

  // The single checkpoint is used up by the first undo, so a second one fails and changes nothing.
  // The message names the canonical path, which can differ from project_ when the temporary folder
  // is reached through a symlink.
  auto again = undo();
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Nothing to undo in " + fs::canonical(project_).string() + "\n");
  EXPECT_EQ(undo({"--now"}).exit_code, 1);
}

// Without --checkpoint not even the checkpoints folder is created, and undo has nothing to work
// from.
TEST_F(CheckpointRun, ARunWithoutTheOptionTakesNoSnapshot) {
  script_turn();
  auto run = zelkor_.run({"tidy"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("zelkor undo"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(zelkor_.data_dir()) / "checkpoints"));
  EXPECT_EQ(undo().exit_code, 1);
}

TEST_F(CheckpointRun, UndoAsksForForceWhenAFileChangedSinceTheRun) {
  script_turn();
  ASSERT_EQ(zelkor_.run({"--checkpoint", "tidy"}).exit_code, 0);
  // Edited after the run, so a.txt matches neither the run's result nor the earlier state. Only
  // this file is listed in the refusal, though the run changed four.
  write_file(project_ / "a.txt", "my own fix\n");
  auto refused = undo();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "These files changed since the run; undo would overwrite them:\n  a.txt\n"
            "Run 'zelkor undo --force' to restore them anyway.\n");
  EXPECT_EQ(read_text_file((project_ / "a.txt").string()), "my own fix\n");
  auto forced = undo({"--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  // Force goes back to the state before the run ("beta"), not to what the run left ("gamma"), and
  // the user's edit is overwritten.
  EXPECT_EQ(read_text_file((project_ / "a.txt").string()), "alpha\nbeta\n");
}

TEST_F(CheckpointRun, AnUnusableCheckpointFolderTurnsCheckpointsOffAndTheRunGoesOn) {
  // Where the checkpoints folder would go, a file: nothing can be made there.
  write_file(fs::path(zelkor_.data_dir()) / "checkpoints", "");
  script_turn();
  auto run = zelkor_.run({"--checkpoint", "tidy"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("Checkpoints are off for this run: "), std::string::npos) << run.err;
  // The second search starts one character past the first match, so finding nothing means the
  // notice was printed only once.
  EXPECT_EQ(run.err.find("Checkpoints are off", run.err.find("Checkpoints are off") + 1), std::string::npos);
  EXPECT_EQ(read_text_file((project_ / "a.txt").string()), "alpha\ngamma\n");
  EXPECT_NE(run.out.find("Done."), std::string::npos);
}

}  // namespace
