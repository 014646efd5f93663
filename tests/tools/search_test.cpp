/*
 * Tests the glob and grep tools on real files, along with three helpers: wildcard matching,
 * expansion of include lists, and finding the literal text a regex requires. The helper tests are
 * tables of inputs and expected results. The tool tests build a small tree in a scratch folder,
 * call a tool with JSON arguments and compare the text it returns. The scratch folder is also the
 * working directory, so relative path arguments resolve inside it. Glob then answers with relative
 * paths, while grep names files by absolute path.
 */
#include "tools/search.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "text/glob_match.h"

using namespace zelkor::tools::detail;

namespace zelkor::tools {
namespace {

namespace fs = std::filesystem;

// A final newline adds no extra entry: "a\nb\n" gives two lines, as "a\nb" does. Blank lines in
// between are kept as empty strings, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Loses order and duplicates, so a test that compares sets accepts results in any order and would
// not notice one listed twice. Where order or count matters, compare the whole text or use
// lines_of.
std::set<std::string> as_set(const std::string& text) {
  auto l = lines_of(text);
  return {l.begin(), l.end()};
}

/// A scratch folder that is also the working directory while a test runs.
class SearchTest : public ::testing::Test {
 protected:
  // Saves the old working directory before changing it, since TearDown needs it to get back out.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/zelkor-search-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolves links in the path, so that expected paths built from root_ agree with the working
    // directory as the system reports it, even where /tmp is itself a link.
    root_ = fs::canonical(tmpl);
    fs::current_path(root_);
  }
  void TearDown() override {
    // Leave the folder before deleting it. Otherwise the process would sit in a removed directory
    // and current_path() in the next SetUp would fail.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Creates missing parent folders and replaces a file that already exists, which lets a test
  // rewrite f.txt in a loop. Binary mode keeps "\r\n" and invalid bytes exactly as given. The
  // stream is a temporary, so the file is flushed and closed before the tool reads it.
  void write(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // The form in which grep names files, and glob too once the entries lie outside the working
  // directory.
  std::string abs(const std::string& rel) const { return (root_ / rel).string(); }

  // Keeps just the text of the result, so errors reported as text are compared like ordinary
  // answers. An exception still reaches the test.
  static std::string glob(Json args, const AbortFlag* abort = nullptr) { return _glob_execute(args, abort).text; }
  static std::string grep(Json args, const AbortFlag* abort = nullptr) { return _grep_execute(args, abort).text; }

  fs::path old_cwd_;
  fs::path root_;
};

// ---------------------------------------------------------------------------
// Wildcards

TEST(GlobPattern, Matching) {
  // A pattern must cover the whole name, case counts, and a leading dot is nothing special. In
  // brackets, a reversed range such as "[z-a]" matches nothing, not even its own ends; "]"
  // straight after "[" or "[!" is a member; a final "-" is literal; an unclosed "[" stands for
  // itself. The long run of a's has no b, so a matcher that retried its stars in every combination
  // would go through a great number of splits before giving up.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.py", "a.py", true},
      {"*.py", ".hidden.py", true},
      {"*.py", "a.pyc", false},
      {"*.PY", "a.py", false},
      {"*", ".git", true},
      {"a*", "a", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", "\xC3\xA9.txt", true},  // one character, two bytes
      {"[ab].c", "b.c", true},
      {"[ab].c", "c.c", false},
      {"[!ab].c", "c.c", true},
      {"[!ab].c", "a.c", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[z-a]x", "zx", false},
      {"[z-a]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[^a]", "^", true},
      {"[abc", "[abc", true},
      {"a\\b", "a\\b", true},
      {"", "", true},
      {"exact", "exact", true},
      {"exact", "exactly", false},
      {"pre*", "prefix", true},
      {"*[0-9]", "file9", true},
      {"*[0-9]", "file", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::glob_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(IncludeGlobs, Expansion) {
  struct Case {
    const char* include;
    std::vector<std::string> globs;
  } cases[] = {
      {"*.{ts,tsx}, *.js", {"*.ts", "*.tsx", "*.js"}},
      {"*.py", {"*.py"}},
      {" *.py , *.md ", {"*.py", "*.md"}},
      {"*.{ts, ,tsx}", {"*.ts", "*.tsx"}},
      {"src_{a,b}_x.c", {"src_a_x.c", "src_b_x.c"}},
      {"**/*.py", {"*.py"}},
      {"", {}},
      {",,", {}},
      {"*.{}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_include_globs(c.include), c.globs) << c.include;
}

// The literal is text that a matching line must contain, so lines without it can be passed over
// before the regex runs. A literal that is too short costs only speed, but a wrong one loses
// matches. That is why alternation, a leading "(?i)" and "(*ACCEPT)" give an empty result.
TEST(RequiredLiteral, FromPattern) {
  // In "colou?r" the u is optional, so the run ends at "colo", which is longer than the "r" left
  // over. In "ab+c" the b occurs at least once and stays. In "def \\w+\\(self" the five characters
  // of "(self" beat the four of "def ".
  struct Case {
    const char* pattern;
    const char* literal;
  } cases[] = {
      {"static", "static"},
      {"static\\s+int", "static"},
      {"def \\w+\\(self", "(self"},
      {"a\\.b", "a.b"},
      {"colou?r", "colo"},
      {"ab+c", "ab"},
      {"x*yz", "yz"},
      {"foo|barbaz", ""},
      {"(?i)static", ""},
      {"(?:ab)+cdef", "cdef"},
      {"(?i:ab)cdef", "cdef"},
      {"[static]xy", "xy"},
      {"^import ", "import "},
      {"abc{2}def", "def"},
      {"(*ACCEPT)abc", ""},
      {"\\Qa.b\\E", ""},
      {"\\x{41}BCD", "BCD"},
      {"caf\xC3\xA9s?", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(_required_literal(c.pattern), c.literal) << c.pattern;
}

// ---------------------------------------------------------------------------
// glob

TEST_F(SearchTest, GlobMatchesAtAnyDepthRelativeToTheWorkingDirectory) {
  write("a.py", "");
  write("sub/b.py", "");
  write("c.txt", "");
  EXPECT_EQ(as_set(glob({{"pattern", "*.py"}})), (std::set<std::string>{"a.py", "sub/b.py"}));
}

TEST_F(SearchTest, GlobDoubleStar) {
  for (auto f : {"src/x.ts", "src/a/b/y.ts", "lib/src/z.ts", "src/x.js", "other/w.ts", "srcx/v.ts"}) write(f, "");
  EXPECT_EQ(as_set(glob({{"pattern", "src/**/*.ts"}})),
            (std::set<std::string>{"src/x.ts", "src/a/b/y.ts", "lib/src/z.ts"}));
  // A final "**" (or "/") stands for folders only.
  EXPECT_EQ(as_set(glob({{"pattern", "src/**"}})),
            (std::set<std::string>{"src", "src/a", "src/a/b", "lib/src"}));
  // The final slash limits the match to folders, here one that lies a level down.
  EXPECT_EQ(as_set(glob({{"pattern", "a/"}})), (std::set<std::string>{"src/a"}));
  // The last "*" needs an entry below b, so the folder src/a/b is not listed itself.
  EXPECT_EQ(as_set(glob({{"pattern", "**/b/*"}})), (std::set<std::string>{"src/a/b/y.ts"}));
}

TEST_F(SearchTest, GlobEntriesIncludeFoldersAndDotNames) {
  write("pkg/sub/.env", "");
  write("sub/x", "");
  EXPECT_EQ(as_set(glob({{"pattern", "sub"}})), (std::set<std::string>{"sub", "pkg/sub"}));
  EXPECT_EQ(as_set(glob({{"pattern", "*env"}})), (std::set<std::string>{"pkg/sub/.env"}));
  // A bracket stands for exactly one character, so x is the one name here short enough to match.
  EXPECT_EQ(as_set(glob({{"pattern", "[!.]"}})), (std::set<std::string>{"sub/x"}));
}

// Following the link would list the same file again as link/x.py. The link itself is still an
// entry and can match by its own name.
TEST_F(SearchTest, GlobDoesNotFollowFolderLinks) {
  write("real/x.py", "");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  EXPECT_EQ(as_set(glob({{"pattern", "*.py"}})), (std::set<std::string>{"real/x.py"}));
  EXPECT_EQ(as_set(glob({{"pattern", "li*"}})), (std::set<std::string>{"link"}));
}

TEST_F(SearchTest, GlobLimitAndNote) {
  const std::string note =
      "\n\n(Results are truncated: showing first 2 results. Consider using a more specific path or pattern.)";
  write("a.md", "");
  write("b.md", "");
  // Two files and a limit of 2: nothing was left out, yet the note appears, because reaching the
  // limit is enough to trigger it.
  std::string out = glob({{"pattern", "*.md"}, {"limit", 2}});
  ASSERT_TRUE(out.ends_with(note)) << out;
  EXPECT_EQ(as_set(out.substr(0, out.size() - note.size())), (std::set<std::string>{"a.md", "b.md"}));

  write("c.md", "");
  out = glob({{"pattern", "*.md"}, {"limit", 2}});
  ASSERT_TRUE(out.ends_with(note)) << out;
  // Which two of the three files are shown is left open; only their number is checked.
  EXPECT_EQ(lines_of(out.substr(0, out.size() - note.size())).size(), 2u);

  EXPECT_EQ(lines_of(glob({{"pattern", "*.md"}})).size(), 3u);
  EXPECT_EQ(glob({{"pattern", "*.md"}, {"limit", 0}}), "Error: limit must be at least 1");
}

TEST_F(SearchTest, GlobPathsAndErrors) {
  write("d/f.txt", "");
  EXPECT_EQ(glob({{"pattern", "*.txt"}, {"path", "d/f.txt"}}), "Error: glob path must be a directory: d/f.txt");
  EXPECT_EQ(glob({{"pattern", "*.txt"}, {"path", "nope"}}), "Error: path does not exist: nope");
  EXPECT_EQ(glob({{"pattern", "*.rs"}}), "No files found");
  EXPECT_EQ(glob({{"pattern", ""}}), "Error: pattern is required");
  // An absolute pattern is an exception, unlike the bad arguments above, which come back as text.
  EXPECT_THROW(glob({{"pattern", "/etc/*.conf"}}), std::invalid_argument);

  // Outside the working directory entries are shown absolute.
  fs::create_directory(root_ / "elsewhere");
  // Moves below the tree, so that d/f.txt now lies outside the working directory. The call with
  // ".." shows that the printed path is resolved and keeps no "..".
  fs::current_path(root_ / "elsewhere");
  EXPECT_EQ(glob({{"pattern", "*.txt"}, {"path", root_.string()}}), abs("d/f.txt"));
  EXPECT_EQ(glob({{"pattern", "*.txt"}, {"path", ".."}}), abs("d/f.txt"));

  // "~" is the home folder.
  const char* old_home = getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", root_.c_str(), 1);
  std::string out = glob({{"pattern", "*.txt"}, {"path", "~/d"}});
  // Restored before the check, and unset if it was unset at the start, so that later tests find
  // the environment unchanged.
  if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(out, abs("d/f.txt"));
}

// The flag is raised before the call and must win over a.txt, which would match.
TEST_F(SearchTest, GlobStopsWhenAborted) {
  write("a.txt", "");
  AbortFlag abort;
  abort.set();
  EXPECT_EQ(glob({{"pattern", "*"}}, &abort), "(interrupted by user)");
}

// ---------------------------------------------------------------------------
// grep

TEST_F(SearchTest, GrepOutputForm) {
  // Line numbers start at 1, and blanks and tabs around the shown text are trimmed, so the last
  // line appears without its leading tab.
  write("src/a.txt", "one\ntwo\n  TODO first  \nfour\nfive\nsix\n\tTODO second\n");
  EXPECT_EQ(grep({{"pattern", "TODO"}}), "Found 2 matches\n\n" + abs("src/a.txt") +
                                             ":\n  Line 3: TODO first\n  Line 7: TODO second");
  EXPECT_EQ(grep({{"pattern", "nothing here"}}), "No files found");
}

TEST_F(SearchTest, GrepFilesInPathOrderAndSkipsGit) {
  write("b/x.txt", "hit\n");
  write("a.txt", "hit\n");
  write("a/z.txt", "hit\n");
  write(".git/config", "hit\n");
  write("sub/.git/HEAD", "hit\n");
  std::string out = grep({{"pattern", "hit"}});
  EXPECT_EQ(out, "Found 3 matches\n\n" + abs("a.txt") + ":\n  Line 1: hit\n\n" + abs("a/z.txt") +
                     ":\n  Line 1: hit\n\n" + abs("b/x.txt") + ":\n  Line 1: hit");
  // Naming .git, or a file in it, as the path does not lift the exclusion.
  EXPECT_EQ(grep({{"pattern", "hit"}, {"path", ".git"}}), "No files found");
  EXPECT_EQ(grep({{"pattern", "hit"}, {"path", ".git/config"}}), "No files found");
}

TEST_F(SearchTest, GrepSwappedArguments) {
  write("src/main.py", "import os\ndef main():\n\n    pass\n");
  // The path passed as the pattern: every line of the file.
  EXPECT_EQ(grep({{"pattern", "src/main.py"}}), "Found 4 matches\n\n" + abs("src/main.py") +
                                                     ":\n  Line 1: import os\n  Line 2: def main():\n  Line 3: "
                                                     "\n  Line 4: pass");
  // The pattern passed as the path.
  EXPECT_EQ(grep({{"pattern", "src/main.py"}, {"path", "def "}}),
            "Found 1 matches\n\n" + abs("src/main.py") + ":\n  Line 2: def main():");
  // Or as the include value.
  EXPECT_EQ(grep({{"pattern", "./src/main.py"}, {"include", "import"}}),
            "Found 1 matches\n\n" + abs("src/main.py") + ":\n  Line 1: import os");
  // A path-like pattern that names nothing is a pattern.
  EXPECT_EQ(grep({{"pattern", "other.py"}}), "No files found");
}

TEST_F(SearchTest, GrepIncludeGlobs) {
  write("a.ts", "x\n");
  write("b.tsx", "x\n");
  write("c.js", "x\n");
  write("deep/d.ts", "x\n");
  EXPECT_EQ(as_set(grep({{"pattern", "x"}, {"include", "*.{ts,tsx}"}})),
            (std::set<std::string>{"Found 3 matches", "", abs("a.ts") + ":", abs("b.tsx") + ":",
                                   abs("deep/d.ts") + ":", "  Line 1: x"}));
  EXPECT_EQ(grep({{"pattern", "x"}, {"include", "**/*.js"}}), "Found 1 matches\n\n" + abs("c.js") + ":\n  Line 1: x");
  // A single file is searched whatever the include globs say.
  EXPECT_EQ(grep({{"pattern", "x"}, {"path", "c.js"}, {"include", "*.py"}}),
            "Found 1 matches\n\n" + abs("c.js") + ":\n  Line 1: x");
}

TEST_F(SearchTest, GrepLimit) {
  std::string first, second;
  for (int i = 0; i < 150; ++i) (i < 75 ? first : second) += "TODO " + std::to_string(i) + "\n";
  write("a.txt", first);
  write("b.txt", second);
  std::string out = grep({{"pattern", "TODO"}});
  auto l = lines_of(out);
  EXPECT_EQ(l.front(), "Found 100 matches (more matches available)");
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("  Line "); }), 100);
  EXPECT_TRUE(out.ends_with("\n\n(Results truncated. Consider using a more specific path or pattern.)"));

  out = grep({{"pattern", "TODO 1\\b"}, {"limit", 1}});
  EXPECT_EQ(out, "Found 1 matches (more matches available)\n\n" + abs("a.txt") +
                     ":\n  Line 2: TODO 1\n\n(Results truncated. Consider using a more specific path or pattern.)");
  EXPECT_EQ(grep({{"pattern", "TODO"}, {"limit", -1}}), "Error: limit must be at least 1");
}

TEST_F(SearchTest, GrepRegexAndCase) {
  write("f.txt", "todo later\nTODO now\nfoo\nbar baz\nstatic int x;\nstatic  long y;\nend x\n");
  struct Case {
    Json args;
    std::vector<int> lines;
  } cases[] = {
      {{{"pattern", "TODO"}}, {2}},
      {{{"pattern", "TODO"}, {"ignoreCase", true}}, {1, 2}},
      {{{"pattern", "^foo$"}}, {3}},
      {{{"pattern", "x$"}}, {7}},
      {{{"pattern", "foo\\s+bar"}}, {}},  // lines are matched one by one
      {{{"pattern", "foo\\nbar"}}, {}},
      {{{"pattern", "static\\s+(int|long)"}}, {5, 6}},
      {{{"pattern", "static\\s+long"}}, {6}},
      {{{"pattern", "\\bbaz\\b"}}, {4}},
      {{{"pattern", "(?<=bar )baz"}}, {4}},
      {{{"pattern", "\\d"}}, {}},
      {{{"pattern", "o\\w*+\\b"}}, {1, 2, 3, 6}},
      {{{"pattern", "\\Aend"}}, {7}},
  };
  for (const auto& c : cases) {
    std::string out = grep(c.args);
    std::vector<int> got;
    // "  Line " is seven characters long, and stoi stops at the colon after the number.
    for (const auto& line : lines_of(out))
      if (line.starts_with("  Line ")) got.push_back(std::stoi(line.substr(7)));
    EXPECT_EQ(got, c.lines) << c.args.dump() << "\n" << out;
  }
}

TEST_F(SearchTest, GrepLineBoundariesAndInvalidBytes) {
  write("f.txt", "a\r\nTODO one\rb\vTODO two\xE2\x80\xA8TODO three\nsta\xFFtic\n");
  EXPECT_EQ(grep({{"pattern", "TODO"}}), "Found 3 matches\n\n" + abs("f.txt") +
                                             ":\n  Line 2: TODO one\n  Line 4: TODO two\n  Line 5: TODO three");
  EXPECT_EQ(grep({{"pattern", "static"}}), "Found 1 matches\n\n" + abs("f.txt") + ":\n  Line 6: static");
  // The byte 0xFF is dropped, not replaced by a placeholder: the dot has room for one character
  // only, and the "a" takes it.
  EXPECT_EQ(grep({{"pattern", "st.tic"}}), "Found 1 matches\n\n" + abs("f.txt") + ":\n  Line 6: static");
}

// Files are read block by block: whatever straddles the end of a block (a
// "\r\n" pair, a character of several bytes, a line boundary of several
// bytes, an invalid sequence, a plain line) must come out as if the file had
// been read whole. Each piece is placed so that the block's end falls before
// each of its bytes in turn, and searched both through the literal pre-filter
// and through the regex alone (ignoreCase).
TEST_F(SearchTest, GrepReadsAcrossBlockEnds) {
  // U+0085 and U+2029 end lines too, so "x", "hit four" and an empty line make three. In the piece
  // with broken sequences the stray bytes vanish, so "h" and "it" join into "hit" and must match
  // even when a block ends between them.
  struct Case {
    std::string piece;                  // starts a line
    size_t lines;                       // in the piece
    std::vector<std::string> expected;  // "n: text", n counted from the piece's first line
  } cases[] = {
      {"hit one\r\nhit two\n", 2, {"1: hit one", "2: hit two"}},
      {"x\r\rhit two\n", 3, {"3: hit two"}},
      {"hit \xC3\xA9t\xC3\xA9 \xF0\x9F\x91\x8D\n", 1, {"1: hit \xC3\xA9t\xC3\xA9 \xF0\x9F\x91\x8D"}},
      {"x\xE2\x80\xA8hit three\xE2\x80\xA9y\n", 3, {"2: hit three"}},
      {"x\xC2\x85hit four\xC2\x85\n", 3, {"2: hit four"}},
      {"h\xE2\x80it f\xF0\x9F\x91ive\n", 1, {"1: hit five"}},
      {"hit " + std::string(300, 'y') + "\nhit seven\n", 2, {"1: hit " + std::string(300, 'y'), "2: hit seven"}},
  };
  for (const auto& c : cases) {
    // With shift 0 the piece starts right at the block's end; with shift equal to its size it
    // finishes there.
    for (size_t shift = 0; shift <= c.piece.size(); ++shift) {
      // Lines of padding up to GREP_BLOCK_BYTES - shift, the piece, one more line.
      size_t before = GREP_BLOCK_BYTES - shift;
      std::string text;
      size_t pad_lines = 0;
      // A padding line takes up to 100 bytes with its newline. The last one is shortened to
      // whatever is left, down to a bare newline, so the text ends exactly at "before". The p's
      // can never match "hit".
      while (text.size() < before) {
        size_t len = std::min<size_t>(100, before - text.size());
        text += std::string(len - 1, 'p') + "\n";
        ++pad_lines;
      }
      ASSERT_EQ(text.size(), before);
      text += c.piece + "hit last\n";
      write("f.txt", text);
      std::string expected = "Found " + std::to_string(c.expected.size() + 1) + " matches\n\n" + abs("f.txt") + ":";
      for (const auto& e : c.expected) {
        size_t colon = e.find(':');
        expected += "\n  Line " + std::to_string(pad_lines + std::stoul(e.substr(0, colon))) + ":" + e.substr(colon + 1);
      }
      // c.lines counts the lines that do not match as well, so a wrong split inside the piece
      // shows up as a wrong number here.
      expected += "\n  Line " + std::to_string(pad_lines + c.lines + 1) + ": hit last";
      for (bool ignore_case : {false, true}) {
        std::string out = grep({{"pattern", "hit"}, {"ignoreCase", ignore_case}});
        ASSERT_EQ(out, expected) << "piece " << ::testing::PrintToString(c.piece) << " shift " << shift
                                               << " ignoreCase " << ignore_case << "\n" << out.substr(0, 400);
      }
    }
  }
}

// A line longer than grep holds is matched on its start and cut for the
// answer; the lines after it keep their numbers.
TEST_F(SearchTest, GrepLineLongerThanItHolds) {
  // The line runs past what grep keeps by more than three blocks, so the rest has to be skipped
  // over several reads.
  std::string huge = "hit first " + std::string(GREP_LINE_KEEP_BYTES + GREP_BLOCK_BYTES * 3 + 7, 'z');
  // The long line appears once ended by "\r\n" and once at the end of the file with no newline.
  write("f.txt", "a\n" + huge + "\r\nb\nhit after\n" + huge);
  // "hit first " is 10 characters, and 1990 z's bring the shown part to 2000.
  std::string shown = "hit first " + std::string(1990, 'z') + "... (line truncated to 2000 chars)";
  EXPECT_EQ(grep({{"pattern", "hit"}}), "Found 3 matches\n\n" + abs("f.txt") + ":\n  Line 2: " + shown +
                                            "\n  Line 4: hit after\n  Line 5: " + shown);
}

// Bad arguments come back as text, and a missing pattern is treated like an empty one.
TEST_F(SearchTest, GrepErrors) {
  write("f.txt", "x\n");
  EXPECT_EQ(grep({{"pattern", ""}}), "Error: pattern is required");
  EXPECT_EQ(grep(Json::object()), "Error: pattern is required");
  EXPECT_EQ(grep({{"pattern", "x"}, {"path", "missing/dir"}}), "Error: path does not exist: missing/dir");
  std::string out = grep({{"pattern", "("}});
  EXPECT_TRUE(out.starts_with("Error: invalid regex: missing closing parenthesis")) << out;
}

TEST_F(SearchTest, GrepStopsCatastrophicBacktracking) {
  write("ok.txt", "fine\n");
  // The 40 a's can be divided among the repeats of the group in 2^39 ways, and the "!" makes "$"
  // fail for each. The search can only end in good time by hitting the match limit.
  write("slow.txt", std::string(40, 'a') + "!\n");
  // Counts the open descriptors of this process through Linux's /proc. The iterator's own
  // descriptor is open during both counts, so it cancels out.
  auto open_files = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto files_before = open_files();
  auto start = std::chrono::steady_clock::now();
  std::string out = grep({{"pattern", "(a+)+$"}});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(out.starts_with("Error: the regex is too expensive to match (match limit exceeded on line 1 of " +
                              abs("slow.txt") + ")"))
      << out;
  EXPECT_LT(seconds, 10.0);
  // The search ended inside the file: the file is closed all the same.
  EXPECT_EQ(open_files(), files_before);
}

// A linked file is searched and listed under the link's name. A linked folder is not entered, or
// dir-link/a.txt would be a third match.
TEST_F(SearchTest, GrepFollowsFileLinksOnly) {
  write("real/a.txt", "hit\n");
  fs::create_symlink(root_ / "real/a.txt", root_ / "file-link.txt");
  fs::create_directory_symlink(root_ / "real", root_ / "dir-link");
  EXPECT_EQ(grep({{"pattern", "hit"}}), "Found 2 matches\n\n" + abs("file-link.txt") + ":\n  Line 1: hit\n\n" +
                                            abs("real/a.txt") + ":\n  Line 1: hit");
}

TEST_F(SearchTest, GrepStopsWhenAborted) {
  write("a.txt", "x\n");
  AbortFlag abort;
  abort.set();
  EXPECT_EQ(grep({{"pattern", "x"}}, &abort), "(interrupted by user)");
}

}  // namespace
}  // namespace zelkor::tools
