// Custom commands: command files in real folders, their front matter, the
// arguments put into their text, and which command of a name runs.
#include "agents/custom_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"

using namespace zelkor::agents;
namespace fs = std::filesystem;

namespace {

// Keys and the mode match in any case (MODE: Chat gives chat), quotes around a value are dropped,
// and argument-hint passes without an error. An unknown mode leaves the mode empty and sets the
// error, yet the body is still read.
TEST(CommandFiles, FrontMatterAndBody) {
  struct Case {
    const char* text;
    const char* description;
    const char* mode;
    const char* body;
    const char* error;  // "" when none
  } cases[] = {
      {"Review $ARGUMENTS\n", "", "", "Review $ARGUMENTS", ""},
      {"---\ndescription: Review the diff\nmode: plan\n---\n\nLook at it.\n", "Review the diff", "plan", "Look at it.", ""},
      {"---\ndescription: \"Quoted: with a colon\"\nMODE: Chat\nargument-hint: [file]\n---\nBody", "Quoted: with a colon",
       "chat", "Body", ""},
      // No closing line: not front matter, the whole text is the body.
      {"---\ndescription: x\nno end", "", "", "---\ndescription: x\nno end", ""},
      {"---\n---\nonly a body", "", "", "only a body", ""},
      {"---\nmode: fast\n---\nBody", "", "", "Body", "unknown mode 'fast' in its front matter (build, plan or chat)"},
      {"Text\n---\ndescription: later lines are body\n---\n", "", "", "Text\n---\ndescription: later lines are body\n---",
       ""},
  };
  // A fresh command for each row, so no field can carry over from the row before.
  for (const auto& c : cases) {
    CustomCommand cmd;
    parse_command_file(c.text, cmd);
    EXPECT_EQ(cmd.description, c.description) << c.text;
    EXPECT_EQ(cmd.mode, c.mode) << c.text;
    EXPECT_EQ(cmd.body, c.body) << c.text;
    EXPECT_EQ(cmd.error, c.error) << c.text;
  }
}

TEST(CommandFiles, ArgumentsGoWhereTheTextNamesThem) {
  using Words = std::vector<std::string>;
  // Inside double quotes a backslash escapes the quote and the dollar but stays in front of n.
  // Quoted pieces that touch join into one word ('it''s' gives its), and a pair of quotes with
  // nothing inside still makes an empty word.
  struct Split {
    const char* args;
    Words words;
  } splits[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"'two words' \"and three words\" x", {"two words", "and three words", "x"}},
      {R"("a \"quoted\" \$ \n")", {R"(a "quoted" $ \n)"}},
      {R"(back\ slash 'it''s')", {"back slash", "its"}},
      {"don't stop", {"don't", "stop"}},  // a lone quote is an ordinary character
      {"say \"unfinished", {"say", "\"unfinished"}},
      {"''", {""}},
  };
  for (const auto& s : splits) EXPECT_EQ(split_shell_words(s.args), s.words) << s.args;

  // $ARGUMENTS takes the argument text trimmed but otherwise unsplit, while $1 and the like take
  // single words with their quotes removed. A number past the last word becomes empty. Only one
  // digit is read, so $10 with "one" gives one0; $0 and $$ stay as written.
  struct Expand {
    const char* body;
    const char* args;
    const char* expected;
  } expands[] = {
      {"Fix issue $ARGUMENTS now", "  #12 and #13  ", "Fix issue #12 and #13 now"},
      {"Move $1 to $2 ($3)", "'old name.c' new.c", "Move old name.c to new.c ()"},
      {"$2$1 and $ARGUMENTS", "a b", "ba and a b"},
      {"Costs $5, $0 and $$", "x", "Costs , $0 and $$"},
      {"$10 is $1 then 0", "one", "one0 is one then 0"},
      // No placeholder: the arguments are added, never lost.
      {"Summarise the changes.", "in French", "Summarise the changes.\n\nin French"},
      {"Summarise the changes.", "", "Summarise the changes."},
      {"", "just this", "just this"},
  };
  for (const auto& e : expands) EXPECT_EQ(expand_command(e.body, e.args), e.expected) << e.body;

  // The answer follows the body alone and must agree with the expansion above: $3 counts as a
  // placeholder, $0 and $x do not.
  CustomCommand c;
  for (const auto& [body, takes] : std::vector<std::pair<std::string, bool>>{
           {"plain", false}, {"$ARGUMENTS", true}, {"a $3", true}, {"$0 $x", false}}) {
    c.body = body;
    EXPECT_EQ(c.takes_arguments(), takes) << body;
  }
}

// A project with ".git" and a configuration home, both scratch.
class CommandFolders : public ::testing::Test {
 protected:
  // Points the global command folder into the scratch tree, so the commands of whoever runs the
  // tests cannot show up in the results. The .git folder marks the project root, and src gives a
  // place below it to scan from.
  void SetUp() override {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) saved_ = x;
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    fs::create_directories(project / ".git");
    fs::create_directories(project / "src");
  }
  void TearDown() override {
    if (saved_)
      setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Rescans on every call, and starts in src, so the project's commands are found only if the scan
  // climbs to the root. Each entry reads as name, then its marks: global, what hides it, error.
  std::vector<std::string> listed(CommandCatalog& catalog) {
    std::vector<std::string> out;
    for (const auto& c : catalog.scan(project / "src"))
      out.push_back(c.name + (c.global ? " (global)" : "") + (c.hidden_by.empty() ? "" : " hidden by " + c.hidden_by) +
                    (c.error.empty() ? "" : " error"));
    return out;
  }

  // Members are initialised in the order declared: scratch must stay first, and each path after
  // the one it is built from.
  zelkor::testing::TempDir scratch{"commands"};
  fs::path root{scratch.path()};
  fs::path project = root / "proj";
  fs::path local = project / ".zelkor" / "commands";
  fs::path global = root / "config" / "zelkor" / "commands";

 private:
  // Empty when the variable was unset, so that TearDown unsets it again rather than leaving it as
  // an empty string.
  std::optional<std::string> saved_;
};

// Folders below the command folder become prefixes: git/deep/amend.md is git:deep:amend. Files
// with a bad name, another extension or a dotted folder give no entry at all, whereas a hidden
// command stays listed with the reason.
TEST_F(CommandFolders, NamesFoldersAndWhichOneRuns) {
  write(local / "review.md", "---\ndescription: Review\n---\nReview $ARGUMENTS");
  write(local / "git" / "commit.md", "Commit");
  write(local / "git" / "deep" / "amend.md", "Amend");
  write(local / "help.md", "shadowed by the built-in");
  write(local / "bad name.md", "not a command name");
  write(local / "notes.txt", "not a command file");
  write(local / ".hidden" / "x.md", "in a folder that is no command word");
  write(global / "review.md", "global review");
  write(global / "deploy.md", "Deploy");
  write(global / "Continue.md", "a built-in's alias, in another case");
  // Stands in for the built-in commands: it returns the name of the built-in that a word would
  // run, or nothing. The alias continue returns sessions, which is why Continue.md is listed as
  // hidden by /sessions. The cast to unsigned char is needed because tolower is undefined for
  // negative values.
  CommandCatalog catalog([](std::string_view name) -> std::optional<std::string> {
    std::string lower(name);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "help") return "help";
    if (lower == "continue") return "sessions";
    return std::nullopt;
  });
  EXPECT_EQ(listed(catalog), (std::vector<std::string>{"Continue (global) hidden by /sessions", "deploy (global)",
                                                       "git:commit", "git:deep:amend", "help hidden by /help", "review",
                                                       "review (global) hidden by the project's /review"}));
  // Lookup gives the command that would run, so the project's review wins over the global one, and
  // a name taken by a built-in gives null although it is listed.
  ASSERT_NE(catalog.find("review"), nullptr);
  EXPECT_FALSE(catalog.find("review")->global);
  EXPECT_EQ(catalog.find("review")->description, "Review");
  EXPECT_EQ(catalog.find("help"), nullptr);

  // Outer spaces and those between the name and the arguments are dropped, and the display text is
  // put together again with a single space.
  auto call = match_custom_command(catalog, "  /review   the parser  ");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command->name, "review");
  EXPECT_EQ(call->arguments, "the parser");
  EXPECT_EQ(call->display, "/review the parser");
  EXPECT_EQ(match_custom_command(catalog, "/git:commit")->display, "/git:commit");
  EXPECT_FALSE(match_custom_command(catalog, "review the parser"));  // the slash is needed
  // The whole word must equal a name; review as a mere prefix is not enough.
  EXPECT_FALSE(match_custom_command(catalog, "/reviewer"));
  EXPECT_FALSE(match_custom_command(catalog, "/help me"));
  EXPECT_FALSE(match_custom_command(catalog, "/"));

  // New, edited and removed files are seen at the next scan.
  write(local / "new.md", "fresh");
  write(local / "review.md", "---\ndescription: Second look\n---\nAgain");
  fs::remove(local / "git" / "commit.md");
  // Called for its rescan only; the lookups below read the catalog it refreshes.
  listed(catalog);
  ASSERT_NE(catalog.find("new"), nullptr);
  EXPECT_EQ(catalog.find("review")->description, "Second look");
  EXPECT_EQ(catalog.find("git:commit"), nullptr);
  fs::remove(local / "review.md");
  listed(catalog);
  ASSERT_NE(catalog.find("review"), nullptr);
  EXPECT_TRUE(catalog.find("review")->global) << "the global one runs once the project's is gone";
}

TEST_F(CommandFolders, FilesThatCannotRunSayWhy) {
  // Ten bytes over the limit is reported as 257 KiB because the size is rounded up; rounding down
  // would say that 256 KiB exceeds 256 KiB.
  write(local / "big.md", std::string(COMMAND_FILE_LIMIT + 10, 'x'));
  // Opening a FIFO to read normally waits for a writer, so the scan must recognise it without
  // blocking or this test would hang.
  ASSERT_EQ(::mkfifo((local / "pipe.md").c_str(), 0644), 0);
  fs::create_symlink("gone.md", local / "dangling.md");
  write(local / "odd.md", "---\nmode: turbo\n---\nx");
  write(root / "outside.md", "the user's own notes");
  fs::create_symlink(root / "outside.md", local / "leak.md");
  write(project / "prompts" / "shared.md", "shared inside the project");
  // The target is resolved from the link's own folder: two levels up from .zelkor/commands is the
  // project, so the file lies inside it and loads without error, unlike leak.md.
  fs::create_symlink("../../prompts/shared.md", local / "shared.md");
  CommandCatalog catalog;
  catalog.scan(project);
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"big", (local / "big.md").string() + " is 257 KiB; command files are limited to 256 KiB"},
      {"pipe", "cannot read " + (local / "pipe.md").string() + ": a FIFO"},
      {"dangling", "cannot read " + (local / "dangling.md").string() + ": a dangling link"},
      {"odd", "unknown mode 'turbo' in its front matter (build, plan or chat)"},
      {"leak", "cannot read " + (local / "leak.md").string() + ": a link to a file outside the project"},
      {"shared", ""},
  };
  // A file that cannot run is still found by name and carries its error, so a caller has to look
  // at the error before using the command.
  for (const auto& c : cases) {
    const CustomCommand* cmd = catalog.find(c.name);
    ASSERT_NE(cmd, nullptr) << c.name;
    EXPECT_EQ(cmd->error, c.error);
  }
  // A command folder that is a link out of the project is not read.
  fs::path other = root / "other";
  // Writing this file creates the .git folder that makes other a project root of its own.
  write(other / ".git" / "HEAD", "");
  write(root / "notes" / "diary.md", "private");
  fs::create_directories(other / ".zelkor");
  fs::create_symlink(root / "notes", other / ".zelkor" / "commands");
  catalog.scan(other);
  EXPECT_EQ(catalog.find("diary"), nullptr);

  // Without a project root the working directory's own folder counts.
  fs::path loose = root / "loose";
  write(loose / ".zelkor" / "commands" / "here.md", "here");
  catalog.scan(loose);
  EXPECT_NE(catalog.find("here"), nullptr);
  // A scan replaces what the previous one found, so commands of the first project are gone.
  EXPECT_EQ(catalog.find("big"), nullptr);
}

}  // namespace
