// The input scene of the gallery in a real terminal: prompts go to the
// history file and come back in the next run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/tmux.h"

namespace zelkor::testing {
namespace {

const std::string GALLERY = ZELKOR_UI_GALLERY;

TEST(InputSceneInTmux, PromptsAreKeptAcrossRunsAndTheBannerGoesAway) {
  auto dir = std::filesystem::temp_directory_path() / ("zelkor-input-scene-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Tmux t(100, 30, "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + dir.string());
  t.type(GALLERY + " input");
  t.enter();
  std::string s = t.wait_for("Modes (Ctrl+B to switch)");
  EXPECT_NE(s.find(" build    gpt-oss-120b   F1 help"), std::string::npos) << s;

  t.type("first prompt");
  t.enter();
  s = t.wait_for("Modes (Ctrl+B to switch)", false);
  EXPECT_NE(s.find("\u2502 first prompt"), std::string::npos) << s;
  t.type("first prompt");
  t.enter();
  // A bracketed paste of "two\r\nlines", byte for byte (tmux's own paste
  // turns line feeds into carriage returns).
  t.bytes_hex("1b 5b 32 30 30 7e 74 77 6f 0d 0a 6c 69 6e 65 73 1b 5b 32 30 31 7e");
  t.enter();
  t.wait_for("\u2502 two");
  EXPECT_EQ(read_text_file(dir / "prompt-history.jsonl"), "\"first prompt\"\n\"two\\nlines\"\n");

  // "@" after text is typed; at a line start it opens the (stand-in) picker.
  t.type("mail@");
  t.wait_for("mail@");
  t.keys("C-a");
  t.type("@");
  t.wait_for("File picker (@)");

  // A new run recalls what the last one stored.
  t.keys("C-q");
  t.wait_for("F1 help", false);
  t.type(GALLERY + " input");
  t.enter();
  t.wait_for("Modes (Ctrl+B to switch)");
  t.keys("Up");
  s = t.wait_for("\u2502 lines");
  EXPECT_NE(s.find("\u2502 two"), std::string::npos) << s;
  t.keys("Up");
  t.wait_for("\u2502 first prompt");
  t.keys("Down");
  t.keys("Down");
  t.keys("Down");
  t.wait_for("Type a message");
  t.keys("C-q");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelkor::testing
