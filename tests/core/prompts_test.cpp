/*
 * Checks how PromptFolder turns a name into the text of `<name>.txt`: stripped at both ends,
 * remembered after the first success, and failing with std::runtime_error when the file can't be
 * used. The fixture's tests write their own files into a temporary folder; the last test reads the
 * prompts kept in the source tree.
 */
#include "core/prompts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "text/lines.h"

namespace fs = std::filesystem;
using namespace zelkor::prompts;

namespace {

class Prompts : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string load_prompt(std::string_view name) const { return prompts_.load(name); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / (name + ".txt"), std::ios::binary) << text;
  }
  // Process id and test name keep tests that run at the same time out of each other's folder.
  fs::path dir_ = fs::temp_directory_path() / ("zelkor_prompts_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Must stay declared after dir_, which initialises it; it is built before SetUp creates the
  // folder.
  PromptFolder prompts_{dir_};
};

}  // namespace

TEST_F(Prompts, StrippedAndCached) {
  write("a", "\n  Hello\nworld \n\n\n");
  write("blank", " \n\t\n");
  EXPECT_EQ(load_prompt("a"), "Hello\nworld");
  EXPECT_EQ(load_prompt("blank"), "");
  // Cached: edits made while running are not seen, removal neither.
  write("a", "changed");
  // An empty result has to count as cached too, or this second load would fail.
  fs::remove(dir_ / "blank.txt");
  EXPECT_EQ(load_prompt("a"), "Hello\nworld");
  EXPECT_EQ(load_prompt("blank"), "");
}

TEST_F(Prompts, MissingFileFailsEveryTimeAndIsNotCached) {
  std::string expected = "Prompt no encontrado: " + (dir_ / "nope.txt").string();
  for (int i = 0; i < 2; ++i) {
    try {
      load_prompt("nope");
      FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // Had the failure been remembered, the new file would go unseen.
  write("nope", "now here");
  EXPECT_EQ(load_prompt("nope"), "now here");
}

TEST_F(Prompts, UnreadableOrUndecodableFails) {
  write("bad", "ok \xff\xfe");
  EXPECT_THROW(load_prompt("bad"), std::runtime_error);
  // The path exists but is a directory, so an existence check alone would not catch it.
  fs::create_directories(dir_ / "dir.txt");
  EXPECT_THROW(load_prompt("dir"), std::runtime_error);
}

TEST(ShippedPrompts, AllLoadWithTheMarksTheCodeRelies) {
  PromptFolder shipped(fs::path(ZELKOR_TEST_SOURCE_DIR) / ".." / "prompts");
  for (const char* name : {"system", "task-management", "plan", "build-switch", "chat", "title", "explore", "general",
                           "compaction", "init"}) {
    std::string text = shipped.load(name);
    EXPECT_GT(text.size(), 100u) << name;
    EXPECT_TRUE(zelkor::text::utf8_valid(text)) << name;
  }
  std::string tm = shipped.load("task-management");
  // rfind from position 0 can match only at the start.
  EXPECT_EQ(tm.rfind("Always respond in the same language", 0), 0u);
  EXPECT_NE(tm.find("Task Management"), std::string::npos);
  // /init puts the project root where the prompt names it.
  EXPECT_NE(shipped.load("init").find("{root}/AGENTS.md"), std::string::npos);
}
