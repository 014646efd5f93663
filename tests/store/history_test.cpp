/*
 * Exercises the prompt history file from both sides: what appending, trimming and rewriting put on
 * disk, and what loading and the count and last-entry helpers make of it. The fixture's helpers
 * look at the raw file, so stored JSON lines and permission bits are checked apart from the
 * decoded prompts. Tests build the file through append_history, or write its bytes directly where
 * they need a damaged or unusual state.
 */
#include "store/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/temp_data_dir.h"

using namespace zelkor::store::detail;

using namespace zelkor::store;
namespace fs = std::filesystem;

namespace {

class History : public zelkor::testing::TempDataDir {
 protected:
  fs::path file() const { return dir_ / "prompt-history.jsonl"; }
  // An unterminated tail counts as a line, but a final line feed adds no empty one: "a\nb" and
  // "a\nb\n" both give two.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = read(file());
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  }
  unsigned mode() const {
    // Zeroed first, so a failed stat yields mode 0 and the comparison fails cleanly.
    struct stat st {};
    ::stat(file().c_str(), &st);
    return st.st_mode & 0777;
  }
};

}  // namespace

TEST_F(History, ConsecutiveDuplicatesAndBlankPromptsAreDropped) {
  append_history("A");
  // Trimmed, this equals the last entry and is dropped. The "A" after "B" stays, because only
  // neighbours are compared.
  append_history("  A \n");
  append_history("   \t\n");
  append_history("");
  append_history("B");
  append_history("A");
  EXPECT_EQ(lines(), (std::vector<std::string>{"\"A\"", "\"B\"", "\"A\""}));
  EXPECT_EQ(load_history(), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(History, EscapesLineBreaksAndNonAscii) {
  const std::string prompt = "first line\nsecond \"line\"\ttab\\ äöü 日本 🙂";
  append_history(prompt);
  std::string text = read(file());
  EXPECT_EQ(text,
            "\"first line\\nsecond \\\"line\\\"\\ttab\\\\ \\u00e4\\u00f6\\u00fc \\u65e5\\u672c \\ud83d\\ude42\"\n");
  EXPECT_EQ(load_history(), std::vector<std::string>{prompt});
  EXPECT_EQ(_last_entry(), prompt);
  append_history(prompt);  // the decoded last entry is recognised as a duplicate
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(History, TrimsAfterTheHundredAndFirstLine) {
  for (int i = 1; i <= 100; ++i) append_history("p" + std::to_string(i));
  EXPECT_EQ(_count_lines(), 100u);
  EXPECT_EQ(load_history().size(), MAX_HISTORY);
  // With 100 lines on file, loading returns the newest 50: p51 to p100.
  EXPECT_EQ(load_history().front(), "p51");
  // Widened on purpose, so the mode check below shows that trimming ends with 0600 whatever the
  // file had before.
  chmod(file().c_str(), 0644);
  append_history("p101");
  std::vector<std::string> kept = lines();
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "\"p52\"");
  EXPECT_EQ(kept.back(), "\"p101\"");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(read(file()).back(), '\n');
}

TEST_F(History, DamagedLinesAreSkipped) {
  write(file(), "\"one\"\n{broken\n\n42\n{\"a\": 1}\n\"   \"\n\"two\xff\"\n\"three\"\n");
  EXPECT_EQ(load_history(), (std::vector<std::string>{"one", "three"}));

  // A damaged last line hides the last entry, so the duplicate check is skipped.
  write(file(), "\"same\"\n{broken");
  EXPECT_FALSE(_last_entry());
  EXPECT_EQ(_count_lines(), 2u);
  // The file has no final line feed here. The entry must still start its own line, or it would be
  // glued to "{broken" and lost on load.
  append_history("same");
  EXPECT_EQ(load_history(), (std::vector<std::string>{"same", "same"}));
}

TEST_F(History, LastEntryReadsOnlyTheEnd) {
  EXPECT_FALSE(_last_entry());
  EXPECT_EQ(_count_lines(), 0u);
  write(file(), "");
  EXPECT_FALSE(_last_entry());
  write(file(), "\"a\"\n\"b\"");  // no final line feed
  EXPECT_EQ(_last_entry(), "b");
  EXPECT_EQ(_count_lines(), 2u);
  write(file(), "\"a\"\n\"" + std::string(4000, 'x') + "\"\n");
  EXPECT_EQ(_last_entry(), std::string(4000, 'x'));
  // Longer than the window: cut, unparsable, no last entry.
  write(file(), "\"a\"\n\"" + std::string(5000, 'x') + "\"\n");
  EXPECT_FALSE(_last_entry());
  write(file(), "\"" + std::string(5000, 'x') + "\"");
  EXPECT_FALSE(_last_entry());
  // An empty last line hides the entry before it; there is no search back to "a".
  write(file(), "\"a\"\n\n");
  EXPECT_FALSE(_last_entry());
}

TEST_F(History, RewriteIsPrivate) {
  _rewrite({"x", "y\nz"});
  EXPECT_EQ(read(file()), "\"x\"\n\"y\\nz\"\n");
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(History, LargeFileWithOneDamagedLineLoads) {
  std::string text;
  int n = 0;
  while (text.size() < 10'000'000) text += "\"prompt number " + std::to_string(n++) + " with some padding text\"\n";
  text.insert(text.size() / 2, "{damaged\n");
  // Has no closing quote, so it must not take up one of the 50 loaded places.
  text += "\"" + std::string(10, '\x01');  // a cut final line
  write(file(), text);
  std::vector<std::string> h = load_history();
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.back(), "prompt number " + std::to_string(n - 1) + " with some padding text");
  append_history("new");
  EXPECT_EQ(lines().size(), 50u);
  EXPECT_EQ(load_history().back(), "new");
}
