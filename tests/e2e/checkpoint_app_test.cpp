// Checkpoints in the full-screen application, through the real binary in
// tmux against the scripted endpoint: a turn that edits and writes files with
// the file tools and removes and rewrites others through bash is taken back
// by /undo byte for byte (the project's own git repository untouched) and
// brought again by /redo; /checkpoints goes back over two turns at once,
// asking first about a file the user edited meanwhile; an unusable data
// folder turns checkpoints off with one notification and the turn goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_server.h"
#include "support/git_project.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct CheckpointApp {
  CheckpointApp(FakeServer& server, const std::string& tag)
      : data(server, "test-model", tag),
        scratch(tag + "-home"),
        tmux(120, 40, app_pane_env(data, server, home.string())),
        server_(server) {
    make_git_project(project);
  }
  void start() {
    tmux.type("cd " + shell_quote(project.string()) + " && " + shell_quote(zelkor_binary()) + "; echo EXIT=$?");
    tmux.enter();
    tmux.wait_for("Type your message");
  }
  void say(const std::string& text) {
    tmux.type(text);
    tmux.enter();
  }
  /// The user messages of the newest request, once `count` requests came.
  std::vector<std::string> user_texts_of_request(size_t count) {
    for (int i = 0; i < 100; ++i) {
      auto bodies = chat_bodies(server_);
      if (bodies.size() >= count) {
        std::vector<std::string> out;
        for (const Json& m : bodies[count - 1]["messages"])
          if (m["role"] == "user" && m["content"].is_string()) out.push_back(m["content"]);
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "fewer than " << count << " requests";
    return {};
  }
  /// Waits until `text` is shown `n` times (a repeated line's newest copy).
  void wait_for_nth(const std::string& text, int n) {
    std::string screen;
    for (int i = 0; i < 100; ++i) {
      screen = tmux.screen(false, true);
      int found = 0;
      for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++found;
      if (found >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "'" << text << "' not shown " << n << " times in\n" << screen;
  }
  std::string file(const std::string& name) { return read_text_file((project / name).string()); }

  OneShot data;
  TempDir scratch;
  fs::path home = fs::path(scratch.path()) / "home";
  fs::path project = home / "proj";
  Tmux tmux;

 private:
  FakeServer& server_;
};

/// Edit and write with the file tools, then rm and sed -i through bash.
void script_tidy_turn(FakeServer& server, const fs::path& project, int first_round) {
  server.enqueue_for(
      "/v1/chat/completions",
      tool_round(first_round, {{"edit", {{"filePath", (project / "a.txt").string()}, {"oldString", "beta"},
                                         {"newString", "gamma"}}},
                               {"write", {{"filePath", (project / "new" / "n.txt").string()}, {"content", "fresh\n"}}}}));
  server.enqueue_for("/v1/chat/completions",
                     tool_round(first_round + 1, {{"bash", {{"command", "rm gone.txt && sed -i 's/x = 1/x = 2/' s.txt"},
                                                            {"description", "tidy"}}}}));
  server.enqueue_for("/v1/chat/completions", answer({"Tidied."}));
}

TEST(CheckpointsInTmux, UndoTakesBackFileToolsAndShellChangesAndRedoBringsThemAgain) {
  FakeServer server;
  CheckpointApp app(server, "ckpt-app-undo");
  const std::string before = project_state(app.project);
  script_tidy_turn(server, app.project, 0);
  server.enqueue_for("/v1/chat/completions", answer({"a title"}));
  app.start();
  app.say("tidy up");
  app.tmux.wait_for("Tidied.", true, 15);
  ASSERT_EQ(app.file("a.txt"), "alpha\ngamma\n");
  ASSERT_FALSE(fs::exists(app.project / "gone.txt"));
  ASSERT_EQ(app.file("s.txt"), "x = 2\n");
  const std::string after = project_state(app.project);

  app.say("/undo");
  std::string screen = app.tmux.wait_for("Restored: a.txt, gone.txt, new/n.txt, s.txt", true, 10);
  EXPECT_EQ(project_state(app.project), before);
  EXPECT_FALSE(fs::exists(app.project / "new"));
  EXPECT_EQ(app.file("gone.txt"), "to be removed\n");

  app.say("/redo");
  app.tmux.wait_for("Re-applied: a.txt, gone.txt, new/n.txt, s.txt", true, 10);
  EXPECT_EQ(project_state(app.project), after);
  app.say("/undo");
  app.wait_for_nth("Restored: a.txt, gone.txt, new/n.txt, s.txt", 2);
  EXPECT_EQ(project_state(app.project), before);

  // The model hears of each with the next request, before the new text.
  server.enqueue_for("/v1/chat/completions", answer({"Noted."}));
  app.say("what now");
  app.tmux.wait_for("Noted.", true, 10);
  // Requests: the turn's three, the title, this one.
  auto users = app.user_texts_of_request(5);
  ASSERT_GE(users.size(), 4u);
  const std::string undone =
      "The files changed in the previous turn were restored to their earlier state: a.txt, gone.txt, new/n.txt, "
      "s.txt.";
  EXPECT_EQ(users[users.size() - 4], undone);
  EXPECT_EQ(users[users.size() - 3],
            "The changes taken back by the last undo were applied again: a.txt, gone.txt, new/n.txt, s.txt.");
  EXPECT_EQ(users[users.size() - 2], undone);
  EXPECT_EQ(users.back(), "what now");

  // A turn ran since the undo: nothing left to redo.
  app.say("/redo");
  app.tmux.wait_for("Nothing to redo", true, 10);
  EXPECT_EQ(project_state(app.project), before);
  // And nothing older to undo: the session's only turn is taken back.
  app.say("/undo");
  app.tmux.wait_for("Nothing to undo", true, 10);
}

TEST(CheckpointsInTmux, ABareUndoWordIsAPromptNotTheCommand) {
  FakeServer server;
  CheckpointApp app(server, "ckpt-app-word");
  server.enqueue_for("/v1/chat/completions", answer({"Which commit?"}));
  app.start();
  app.say("undo the last commit");
  app.tmux.wait_for("Which commit?", true, 10);
  auto users = app.user_texts_of_request(1);
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.back(), "undo the last commit");
}

TEST(CheckpointsInTmux, PickerGoesBackBeforeTheFirstOfTwoTurnsAskingAboutAUserEdit) {
  FakeServer server;
  CheckpointApp app(server, "ckpt-app-picker");
  const std::string before = project_state(app.project);
  server.enqueue_for("/v1/chat/completions",
                     tool_round(0, {{"write", {{"filePath", (app.project / "one.txt").string()},
                                               {"content", "first\n"}}}}));
  server.enqueue_for("/v1/chat/completions", answer({"One written."}));
  server.enqueue_for("/v1/chat/completions", answer({"a title"}));
  server.enqueue_for("/v1/chat/completions",
                     tool_round(1, {{"bash", {{"command", "printf 'second\\nline\\n' > two.txt && rm a.txt"},
                                              {"description", "two"}}}}));
  server.enqueue_for("/v1/chat/completions", answer({"Two written."}));
  app.start();
  app.say("write one");
  app.tmux.wait_for("One written.", true, 15);
  app.say("write two\nand more");
  app.tmux.wait_for("Two written.", true, 15);
  ASSERT_TRUE(fs::exists(app.project / "two.txt"));
  // The user changes a file the second turn made.
  write_file(app.project / "two.txt", "my own words\n");

  app.say("/checkpoints");
  std::string screen = app.tmux.wait_for("Checkpoints", true, 10);
  // Only the prompt's first line ("and more" is its second).
  size_t second = screen.find("write two  2 files  +2 \xE2\x88\x92" "2");
  size_t first = screen.find("write one  1 file  +1 \xE2\x88\x92" "0");
  ASSERT_NE(second, std::string::npos) << screen;
  ASSERT_NE(first, std::string::npos) << screen;
  EXPECT_LT(second, first) << "newest first\n" << screen;

  // The newest turn's diff, then back to the list.
  app.tmux.keys("Tab");
  screen = app.tmux.wait_for("+second", true, 5);
  EXPECT_NE(screen.find("-alpha"), std::string::npos) << screen;
  EXPECT_NE(screen.find("a.txt (deleted)"), std::string::npos) << screen;
  app.tmux.keys("Left");
  app.tmux.wait_for("Right/Tab: diff", true, 5);
  app.tmux.keys("Down");
  app.tmux.keys("Enter");
  screen = app.tmux.wait_for("Files changed since the last snapshot", true, 10);
  EXPECT_NE(screen.find("two.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Restore anyway"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Cancel"), std::string::npos) << screen;
  // Cancel: nothing is restored.
  app.tmux.keys("Escape");
  app.tmux.wait_for("Nothing restored", true, 5);
  EXPECT_EQ(app.file("two.txt"), "my own words\n");
  EXPECT_TRUE(fs::exists(app.project / "one.txt"));

  // Again, and "Restore anyway" this time.
  app.say("/checkpoints");
  app.tmux.wait_for("Right/Tab: diff", true, 10);
  app.tmux.keys("Down");
  app.tmux.keys("Enter");
  app.tmux.wait_for("Files changed since the last snapshot", true, 10);
  app.tmux.keys("Left");
  app.tmux.keys("Enter");
  app.tmux.wait_for("Restored: a.txt, one.txt, two.txt", true, 10);
  EXPECT_EQ(project_state(app.project), before);

  // The user's version of two.txt was committed before the restore: /redo
  // brings it back, with the rest of both turns.
  app.say("/redo");
  app.tmux.wait_for("Re-applied:", true, 10);
  EXPECT_EQ(app.file("two.txt"), "my own words\n");
  EXPECT_EQ(app.file("one.txt"), "first\n");
  EXPECT_FALSE(fs::exists(app.project / "a.txt"));
}

TEST(CheckpointsInTmux, ShellEscapeIsTakenBackByUndo) {
  FakeServer server;
  CheckpointApp app(server, "ckpt-app-shell");
  const std::string before = project_state(app.project);
  app.start();
  app.say("!rm gone.txt && echo changed > a.txt");
  app.tmux.wait_for("$ rm gone.txt", true, 10);
  ASSERT_FALSE(fs::exists(app.project / "gone.txt"));
  app.say("/undo");
  app.tmux.wait_for("Restored: a.txt, gone.txt", true, 10);
  EXPECT_EQ(project_state(app.project), before);
}

TEST(CheckpointsInTmux, AnUnusableDataFolderTurnsCheckpointsOffOnceAndTheTurnGoesOn) {
  FakeServer server;
  CheckpointApp app(server, "ckpt-app-off");
  // Where the checkpoints folder would go, a file: nothing can be written
  // there, as in a read-only data folder (which the root user of a test
  // machine could still write).
  write_file(fs::path(app.data.data_dir()) / "checkpoints", "");
  script_tidy_turn(server, app.project, 0);
  server.enqueue_for("/v1/chat/completions", answer({"a title"}));
  server.enqueue_for("/v1/chat/completions", tool_round(2, {{"bash", {{"command", "echo again > a.txt"}}}}));
  server.enqueue_for("/v1/chat/completions", answer({"Again."}));
  app.start();
  app.say("tidy up");
  std::string screen = app.tmux.wait_for("Tidied.", true, 15);
  EXPECT_EQ(app.file("s.txt"), "x = 2\n");
  app.tmux.wait_for("Checkpoints are off for this session", true, 5);
  // A second turn: no second notification.
  app.tmux.wait_for("Checkpoints are off for this session", false, 15);
  app.say("again");
  app.tmux.wait_for("Again.", true, 15);
  EXPECT_EQ(app.file("a.txt"), "again\n");
  screen = app.tmux.screen();
  EXPECT_EQ(screen.find("Checkpoints are off"), std::string::npos) << screen;
  app.say("/undo");
  app.tmux.wait_for("Checkpoints are off for this session.", true, 5);
  EXPECT_EQ(app.file("a.txt"), "again\n");
}

}  // namespace
}  // namespace zelkor::testing
