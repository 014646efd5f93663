// The project instructions read from real folders: which files count, their
// blocks, the size limits, files that cannot be read, and what is read again.
#include "agents/instructions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "support/process.h"

using namespace zelkor;
using namespace zelkor::agents;
namespace fs = std::filesystem;

namespace {

// A scratch tree: a home folder with its configuration home, and a project
// in it with a ".git" folder.
class InstructionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = getenv_or("HOME");
    saved_xdg_ = getenv_or("XDG_CONFIG_HOME");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    fs::create_directories(project / ".git");
    fs::create_directories(project / "src" / "ui");
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_xdg_);
  }
  static std::optional<std::string> getenv_or(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  zelkor::testing::TempDir scratch{"instructions"};
  fs::path home = fs::path(scratch.path()) / "home";
  fs::path global = home / ".config" / "zelkor" / "AGENTS.md";
  fs::path project = home / "work" / "proj";

 private:
  std::optional<std::string> saved_home_, saved_xdg_;
};

TEST_F(InstructionFiles, WhichFilesCountAndHowTheirBlocksRead) {
  InstructionReader reader;
  EXPECT_TRUE(reader.read(project / "src" / "ui").empty());
  EXPECT_TRUE(reader.read(project).paths.empty());

  write(project / "AGENTS.md", "Build with make.\n");
  Instructions one = reader.read(project);
  EXPECT_EQ(one.paths, (std::vector<std::string>{"AGENTS.md"}));
  EXPECT_EQ(one.text, "Instructions from AGENTS.md:\n\nBuild with make.");

  // Outermost first: the global file, the root, each folder down to the
  // working directory. A folder above the root never counts.
  write(global, "Answer briefly.");
  write(project / "src" / "AGENTS.md", "\n\nsrc rules\r\nsecond line  \n\n");
  write(project / "src" / "ui" / "AGENTS.md", "ui rules");
  write(home / "work" / "AGENTS.md", "above the root");
  Instructions nested = reader.read(project / "src" / "ui");
  EXPECT_EQ(nested.paths,
            (std::vector<std::string>{"~/.config/zelkor/AGENTS.md", "../../AGENTS.md", "../AGENTS.md", "AGENTS.md"}));
  EXPECT_EQ(nested.text,
            "Instructions from ~/.config/zelkor/AGENTS.md:\n\nAnswer briefly.\n\n"
            "Instructions from ../../AGENTS.md:\n\nBuild with make.\n\n"
            "Instructions from ../AGENTS.md:\n\nsrc rules\nsecond line\n\n"
            "Instructions from AGENTS.md:\n\nui rules");

  // Without a root, only the working directory's own file (never a parent's).
  fs::path loose = home / "loose" / "deeper";
  write(home / "loose" / "AGENTS.md", "parent");
  write(loose / "AGENTS.md", "own");
  EXPECT_EQ(reader.read(loose).paths, (std::vector<std::string>{"~/.config/zelkor/AGENTS.md", "AGENTS.md"}));

  // A ".git" file (a worktree or submodule) marks a root too; a blank file
  // gives no block.
  fs::path worktree = home / "wt";
  write(worktree / ".git", "gitdir: /elsewhere\n");
  write(worktree / "AGENTS.md", "  \n\n");
  write(worktree / "sub" / "AGENTS.md", "sub");
  EXPECT_EQ(reader.read(worktree / "sub").paths, (std::vector<std::string>{"~/.config/zelkor/AGENTS.md", "AGENTS.md"}));

  // A configuration home outside the home folder is shown as it is.
  fs::path elsewhere = fs::path(scratch.path()) / "xdg";
  setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
  write(elsewhere / "zelkor" / "AGENTS.md", "other global");
  EXPECT_EQ(reader.read(project).paths.front(), (elsewhere / "zelkor" / "AGENTS.md").string());
}

TEST_F(InstructionFiles, LongFilesAreCutAndTheTotalIsBounded) {
  // 100 KiB of numbered lines: cut at the last line end within 32 KiB.
  std::string big;
  for (int i = 0; big.size() < 100 * 1024; ++i) big += "line " + std::to_string(i) + " of the rules\n";
  big.resize(100 * 1024);
  write(project / "AGENTS.md", big);
  InstructionReader reader;
  Instructions cut = reader.read(project);
  const std::string head = "Instructions from AGENTS.md:\n\n";
  const std::string note = "\n[\xE2\x80\xA6 cut: AGENTS.md is 100 KiB; the first 32 KiB are shown]";
  ASSERT_TRUE(cut.text.starts_with(head));
  ASSERT_TRUE(cut.text.ends_with(note)) << cut.text.substr(cut.text.size() - 200);
  std::string content = cut.text.substr(head.size(), cut.text.size() - head.size() - note.size());
  EXPECT_LE(content.size(), INSTRUCTION_FILE_LIMIT);
  EXPECT_GT(content.size(), INSTRUCTION_FILE_LIMIT - 40);
  EXPECT_TRUE(big.starts_with(content + "\n")) << "cut at a line end";

  // A file of exactly 32 KiB is whole; a file of one long line is cut
  // between two characters, never inside one.
  std::string exact(INSTRUCTION_FILE_LIMIT - 1, 'x');
  exact += "y";
  write(project / "AGENTS.md", exact);
  EXPECT_EQ(reader.read(project).text, head + exact);
  std::string wide;
  while (wide.size() < 40 * 1024) wide += "\xC3\xA9";  // "é", two bytes each
  wide.insert(0, "a");                                   // so that 32 KiB falls inside a character
  write(project / "AGENTS.md", wide);
  std::string long_line = reader.read(project).text;
  EXPECT_EQ(long_line.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_NE(long_line.find("AGENTS.md is 41 KiB"), std::string::npos);

  // Three files of 32 KiB: the third no longer fits in 64 KiB and is left
  // out with a note; a later small file still gets in.
  std::string block(30 * 1024, 'g');
  write(global, block);
  write(project / "AGENTS.md", std::string(30 * 1024, 'r'));
  write(project / "src" / "AGENTS.md", std::string(30 * 1024, 's'));
  write(project / "src" / "ui" / "AGENTS.md", "small");
  Instructions bounded = reader.read(project / "src" / "ui");
  EXPECT_EQ(bounded.paths, (std::vector<std::string>{"~/.config/zelkor/AGENTS.md", "../../AGENTS.md", "AGENTS.md"}));
  EXPECT_NE(bounded.text.find("\n\n[\xE2\x80\xA6 left out: ../AGENTS.md; the instructions reached their 64 KiB limit]\n\n"
                              "Instructions from AGENTS.md:\n\nsmall"),
            std::string::npos);
  EXPECT_EQ(bounded.text.find(std::string(100, 's')), std::string::npos);
}

TEST_F(InstructionFiles, InvalidTextIsReplacedAndUnreadableFilesAreSkipped) {
  write(project / "AGENTS.md", "\xEF\xBB\xBFok \xFF\xFE bytes\n");
  InstructionReader reader;
  EXPECT_EQ(reader.read(project).text, "Instructions from AGENTS.md:\n\nok \xEF\xBF\xBD\xEF\xBF\xBD bytes");  // one mark per invalid byte

  // Each of these is skipped (and the others still read); none blocks.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere/AGENTS.md", p); }},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.parent_path() / "fifo").c_str(), 0644), 0);
         fs::create_symlink("fifo", p);
       }},
      {"a file without read permission",
       [](const fs::path& p) {
         std::ofstream(p) << "secret";
         fs::permissions(p, fs::perms::none);
       }},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.what) == "a file without read permission" && geteuid() == 0) continue;  // root reads it
    zelkor::testing::TempDir dir{"instructions-case"};
    fs::path root(dir.path());
    fs::create_directories(root / ".git");
    write(root / "sub" / "AGENTS.md", "still read");
    c.make(root / "AGENTS.md");
    auto done = std::async(std::launch::async, [&] { return InstructionReader().read(root / "sub"); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.what << " blocked";
    Instructions got = done.get();
    EXPECT_EQ(got.paths, (std::vector<std::string>{"AGENTS.md"})) << c.what;
    EXPECT_EQ(got.text, "Instructions from AGENTS.md:\n\nstill read") << c.what;
  }
}

TEST_F(InstructionFiles, AProjectsLinksStayInTheProject) {
  // A cloned project must not make the program send the user's other files.
  write(home / "secret.txt", "private key");
  fs::create_symlink(home / "secret.txt", project / "AGENTS.md");
  write(project / "docs" / "agents.md", "kept in docs");
  fs::create_symlink("../docs/agents.md", project / "src" / "AGENTS.md");
  InstructionReader reader;
  Instructions got = reader.read(project / "src");
  EXPECT_EQ(got.paths, (std::vector<std::string>{"AGENTS.md"}));
  EXPECT_EQ(got.text, "Instructions from AGENTS.md:\n\nkept in docs");
  EXPECT_EQ(got.text.find("private key"), std::string::npos);
  // The user's own file may link where it likes.
  fs::create_directories(global.parent_path());
  fs::create_symlink(home / "secret.txt", global);
  EXPECT_EQ(reader.read(project / "src").paths.front(), "~/.config/zelkor/AGENTS.md");
}

TEST_F(InstructionFiles, AChangedFileIsReadAgainAndAnUnchangedOneIsNot) {
  fs::path file = project / "AGENTS.md";
  write(file, "first version");
  InstructionReader reader;
  EXPECT_EQ(reader.read(project).text, "Instructions from AGENTS.md:\n\nfirst version");

  // The same size and modification time and inode: taken as unchanged, so
  // the file is not read again (the changed bytes do not show).
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f << "FIRST";
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(reader.read(project).text, "Instructions from AGENTS.md:\n\nfirst version");

  // A new size, a new modification time, a file put in its place: read again.
  write(file, "second version, longer");
  EXPECT_EQ(reader.read(project).text, "Instructions from AGENTS.md:\n\nsecond version, longer");
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  times[0] = before.st_atim;
  times[1] = before.st_mtim;
  fs::path replacement = project / "AGENTS.md.new";
  write(replacement, "third  version, longer");  // same length
  ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), times, 0), 0);
  fs::rename(replacement, file);
  EXPECT_EQ(reader.read(project).text, "Instructions from AGENTS.md:\n\nthird  version, longer");

  // Removed: gone at the next read.
  fs::remove(file);
  EXPECT_TRUE(reader.read(project).empty());
}

TEST(SystemMessageInstructions, ReplacedBetweenThePromptAndTheEnvironment) {
  const std::string env = "\n\n<env>\n  Working directory: /p\n</env>";
  const std::string blocks = "Instructions from AGENTS.md:\n\nrules";
  struct Case {
    std::string content, instructions, expected;
  } cases[] = {
      {"PROMPT" + env, blocks, "PROMPT\n\n" + blocks + env},
      {"PROMPT\n\n" + blocks + env, "", "PROMPT" + env},
      {"PROMPT\n\n" + blocks + env, "Instructions from AGENTS.md:\n\nnew", "PROMPT\n\nInstructions from AGENTS.md:\n\nnew" + env},
      // Text of a file that looks like the environment block is not taken for it.
      {"PROMPT\n\nInstructions from AGENTS.md:\n\na\n\n<env>\nfake" + env, blocks, "PROMPT\n\n" + blocks + env},
      {"no environment block", blocks, "no environment block"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_instructions(c.content, c.instructions), c.expected) << c.content;
  EXPECT_EQ(with_instructions("P", ""), "P");
  EXPECT_EQ(with_instructions("P", "I"), "P\n\nI");
}

}  // namespace
