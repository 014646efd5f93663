// The pickers that cross files, and the copy dialog's clipboard bytes, in a
// real terminal: the gallery's screens scene in tmux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/session.h"
#include "support/tmux.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
const std::string GALLERY = ZELKOR_UI_GALLERY;

fs::path scratch(const std::string& what) {
  fs::path dir = fs::temp_directory_path() / ("zelkor-screens-" + what + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(ScreensSceneInTmux, SessionPickerLoadsAndDeletesStoredSessions) {
  fs::path data = scratch("data");
  ::setenv("ZELKOR_DATA_DIR", data.c_str(), 1);
  std::vector<std::string> ids;
  for (const char* title : {"Older work", "Newer work"}) {
    store::Session s = store::create_session(std::string("2025-01-02 10:30 - ") + title);
    store::save(s);
    ids.push_back(s.id);
    ::usleep(20000);  // distinct save times
  }
  ::unsetenv("ZELKOR_DATA_DIR");
  Tmux t(100, 30, "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.string());
  t.type(GALLERY + " screens sessions");
  t.enter();
  std::string s = t.wait_for(" Sessions  (N)ew  (D)elete ");
  // Newest first, the first row selected.
  size_t newer = s.find(" > " + ids[1] + " - Newer work"), older = s.find(ids[0] + " - Older work");
  EXPECT_NE(newer, std::string::npos) << s;
  EXPECT_NE(older, std::string::npos) << s;
  EXPECT_LT(newer, older) << s;
  t.type("d");
  t.wait_for("Newer work", false);
  EXPECT_FALSE(fs::exists(data / "sessions" / (ids[1] + ".json")));
  EXPECT_TRUE(fs::exists(data / "sessions" / (ids[0] + ".json")));
  t.enter();
  t.wait_for("Result: " + ids[0]);
  t.keys("C-q");
  t.wait_for("Result:", false);
  fs::remove_all(data);
}

TEST(ScreensSceneInTmux, FilePickerBrowsesAFolderAndPicksWithSpace) {
  fs::path root = scratch("files");
  fs::create_directories(root / "src" / "deep");
  fs::create_directories(root / ".hidden");
  std::ofstream(root / "README.md") << "x";
  std::ofstream(root / "src" / "main.cpp") << "x";
  Tmux t(100, 30);
  t.type(GALLERY + " screens file " + root.string());
  t.enter();
  std::string s = t.wait_for(" Select folder or file with space ");
  EXPECT_NE(s.find("src/"), std::string::npos) << s;
  EXPECT_NE(s.find("README.md"), std::string::npos) << s;
  EXPECT_EQ(s.find(".hidden"), std::string::npos) << s;
  t.type("sr");  // the filter
  t.wait_for("README.md", false);
  t.keys("Down");
  t.enter();  // into src
  t.wait_for("main.cpp");
  t.keys("BSpace");  // empty filter: back up
  t.wait_for("README.md");
  t.keys("Down");
  t.keys("Down");
  t.keys("Space");  // README.md (after ".." and "src/")
  t.wait_for("Result: " + (root / "README.md").string());
  t.keys("C-q");
  t.wait_for("Result:", false);
  fs::remove_all(root);
}

TEST(ScreensSceneInTmux, CopyDialogPutsTheAnswerOnTheClipboard) {
  Tmux t(100, 34);
  // tmux keeps what a program sends with OSC 52 as a paste buffer.
  shell_output(t.tmux() + " set -s set-clipboard on");
  t.type(GALLERY + " screens copy");
  t.enter();
  std::string s = t.wait_for(" Select message to copy ");
  EXPECT_NE(s.find(" >  Answer 12: line one line two of answer 12 "), std::string::npos) << s;
  t.keys("Up");
  t.enter();
  t.wait_for("Result: 10");
  std::string buffer;
  for (int i = 0; i < 50 && buffer.find("line two") == std::string::npos; ++i) {
    buffer = shell_output(t.tmux() + " show-buffer 2>/dev/null");
    ::usleep(100000);
  }
  EXPECT_EQ(buffer, "Answer 11: line one\nline two of answer 11");
  t.keys("C-q");
  t.wait_for("Result:", false);
}

}  // namespace
}  // namespace zelkor::testing
