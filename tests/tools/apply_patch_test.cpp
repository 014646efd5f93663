/*
 * Runs whole patch texts through the apply_patch tool and checks both the answer text and the
 * bytes left on disk. patch() wraps a text in the JSON argument patchText and keeps just the
 * answer, while put, get, names and exists from the fixture set up and inspect the files around
 * that call. Paths in a patch are relative and must lead to the fixture's own directory. The last
 * test calls the hunk step directly on lines in memory.
 */
#include "file_test_fixture.h"
#include "tools/file_ops.h"

using namespace zelkor::tools::detail;

namespace zelkor::tools::testing {
namespace {

using ApplyPatch = FileToolTest;

std::string patch(const std::string& text) { return _apply_patch_execute({{"patchText", text}}).text; }

// The separator goes in front of an item once out holds something, so there is no final newline
// unless the last item is empty: "a", "b", "" gives "a\nb\n". An empty first item would leave no
// trace.
std::string join_lines(std::initializer_list<const char*> items) {
  std::string out;
  for (auto s : items) out += (out.empty() ? "" : "\n") + std::string(s);
  return out;
}

TEST_F(ApplyPatch, AddFile) {
  std::string text = join_lines({"*** Begin Patch", "*** Add File: a.txt", "+x", "+y", "*** End Patch"});
  EXPECT_EQ(patch(text), "Applied patch sequentially:\nA a.txt\n\n```diff\n" + text + "\n```");
  EXPECT_EQ(get("a.txt"), "x\ny\n");
  // Without the end line, with CRLF line ends and surrounding white space: the same.
  std::string crlf = "\r\n  *** Begin Patch\r\n*** Add File: sub/b.txt\r\n+x\r\n+\r\n+y\r\n\r\n";
  // The echo is the cleaned patch, not the raw input: carriage returns and outer white space are
  // gone, and no end line is added. The lone "+" stands for an empty line.
  EXPECT_EQ(patch(crlf), "Applied patch sequentially:\nA sub/b.txt\n\n```diff\n*** Begin Patch\n*** Add File: sub/b.txt\n+x\n+\n+y\n```");
  EXPECT_EQ(get("sub/b.txt"), "x\n\ny\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "sub"}));
}

// These patches are refused while they are being read, before an operation runs. That is why the
// case with n.txt leaves no such file, although its error comes from a later line.
TEST_F(ApplyPatch, EnvelopeErrorsTouchNothing) {
  put("keep.txt", "a\n");
  struct Case {
    std::string text, answer;
  } cases[] = {
      {"hello\n*** Begin Patch\n*** Add File: a.txt\n+x", "Error: patch must start with '*** Begin Patch'"},
      {"*** Begin Patch\n*** Add File: a.txt\n+x\n\n+y", "Error: invalid line in Add File block for 'a.txt': '' (must start with '+')"},
      {"*** Begin Patch\n*** Add File: a.txt\n@@ top\n+x", "Error: invalid line in Add File block for 'a.txt': '@@ top' (must start with '+')"},
      {"*** Begin Patch\n*** Move to: b.txt\n*** Update File: keep.txt", "Error: Move to without a preceding file operation"},
      {"*** Begin Patch\n*** Add File: n.txt\n*** Move to: b.txt\n+x", "Error: Move to is only allowed after Update File (found after Add File: n.txt)"},
      {"*** Begin Patch\n*** Delete File: keep.txt\n*** Move to: b.txt", "Error: Move to is only allowed after Update File (found after Delete File: keep.txt)"},
      {"*** Begin Patch\nsome prose\n*** End Patch", "Error: patch rejected: empty patch"},
      {"*** Begin Patch\n*** Add File:   \n+x", "Error: missing file path in '*** Add File:'"},
  };
  for (const auto& c : cases) EXPECT_EQ(patch(c.text), c.answer) << c.text;
  // One check after the loop covers all the cases, because nothing is cleaned up in between: a
  // file left by an earlier case would show here.
  EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(get("keep.txt"), "a\n");
  EXPECT_EQ(_apply_patch_execute(Json::object()).text, "Error: patchText is required");
}

// Updates of a file with the lines a, b, c.
TEST_F(ApplyPatch, UpdateHunks) {
  struct Case {
    const char* name;
    std::string hunk;
    std::string after;  // empty: the update fails and the file stays as it was
    std::string error;
  } cases[] = {
      {"replace a line", " a\n-b\n+B", "a\nB\nc\n", ""},
      {"hunk placed by its lines", "-c\n+C", "a\nb\nC\n", ""},
      {"insert after context", " b\n+b2", "a\nb\nb2\nc\n", ""},
      {"pure insertion goes to the top", "+top", "top\na\nb\nc\n", ""},
      {"two hunks in order", "@@\n-a\n+A\n@@\n c\n+d", "A\nb\nc\nd\n", ""},
      {"empty header ignored", "@@\n a\n-b", "a\nc\n", ""},
      {"context that is not in the file", " z", "",
       "Unable to apply patch at f.txt\nError: hunk 1 does not match the file: its context and removed lines ('z') do "
       "not appear in this order after line 0. Re-read the file and copy those lines exactly, with their white space."},
      {"hunks out of order", "@@\n-c\n@@\n-a", "",
       "Unable to apply patch at f.txt\nError: hunk 2 does not match the file: its context and removed lines ('a') do "
       "not appear in this order after line 3. Re-read the file and copy those lines exactly, with their white space."},
      {"white space counts", " a \n-b", "",
       "Unable to apply patch at f.txt\nError: hunk 1 does not match the file: its context and removed lines ('a ', "
       "'b') do not appear in this order after line 0. Re-read the file and copy those lines exactly, with their white "
       "space."},
      {"empty hunk line", " a\n\n-b", "",
       "Unable to apply patch at f.txt\nError: Invalid line 2 in hunk: '' (must start with '+', '-' or ' ')"},
      {"unmarked hunk line", "a", "", "Unable to apply patch at f.txt\nError: Invalid line 1 in hunk: 'a' (must start with '+', '-' or ' ')"},
  };
  for (const auto& c : cases) {
    put("f.txt", "a\nb\nc\n");
    std::string text = "*** Begin Patch\n*** Update File: f.txt\n" + c.hunk + "\n*** End Patch";
    std::string out = patch(text);
    // An empty after selects the failing branch, so this table cannot express an update that
    // leaves an empty file.
    if (c.after.empty()) {
      EXPECT_EQ(out, c.error) << c.name;
      EXPECT_EQ(get("f.txt"), "a\nb\nc\n") << c.name;
    } else {
      EXPECT_EQ(out, "Applied patch sequentially:\nM f.txt\n\n```diff\n" + text + "\n```") << c.name;
      EXPECT_EQ(get("f.txt"), c.after) << c.name;
    }
  }
}

// Both functions hold the same two body lines, so the hunk fits at two places and the header
// decides which is changed. Line numbers between the @@ marks are ignored; text after them, a
// whole line or part of one, moves the start of the search. Without such text the first place
// wins.
TEST_F(ApplyPatch, HeaderTextIsAPositionHint) {
  const std::string source = join_lines({"def first():", "    x = 1", "    return x", "", "def second():", "    x = 1",
                                         "    return x", ""});
  struct Case {
    const char* name;
    std::string header;
    std::string after;  // empty: fails
  } cases[] = {
      {"exact line", "@@ def second():", "def first():\n    x = 1\n    return x\n\ndef second():\n    x = 2\n    return x\n"},
      {"part of a line", "@@ second", "def first():\n    x = 1\n    return x\n\ndef second():\n    x = 2\n    return x\n"},
      {"line numbers ignored", "@@ -1,3 +1,3 @@", "def first():\n    x = 2\n    return x\n\ndef second():\n    x = 1\n    return x\n"},
      {"line numbers and a hint", "@@ -1,3 +1,3 @@ def second():", "def first():\n    x = 1\n    return x\n\ndef second():\n    x = 2\n    return x\n"},
      {"no hint: the first place", "@@", "def first():\n    x = 2\n    return x\n\ndef second():\n    x = 1\n    return x\n"},
      {"hint not in the file", "@@ def third():", ""},
  };
  for (const auto& c : cases) {
    put("m.py", source);
    std::string out = patch("*** Begin Patch\n*** Update File: m.py\n" + c.header + "\n-    x = 1\n+    x = 2\n     return x\n");
    if (c.after.empty()) {
      EXPECT_EQ(out, "Unable to apply patch at m.py\nError: could not find the line '@@ def third():' after line 0 of the "
                     "file. Copy a line of the file exactly after '@@ ', or use a plain '@@'.");
      EXPECT_EQ(get("m.py"), source);
    } else {
      EXPECT_TRUE(out.starts_with("Applied patch sequentially:\nM m.py\n")) << c.name << ": " << out;
      EXPECT_EQ(get("m.py"), c.after) << c.name;
    }
  }
  // The hint line may also be the hunk's first context line.
  put("m.py", source);
  // Here the hinted line is repeated as context, so the search must be able to start on that line;
  // in the table above the hunk starts one line below it.
  patch("*** Begin Patch\n*** Update File: m.py\n@@ def second():\n def second():\n-    x = 1\n+    x = 3\n");
  EXPECT_EQ(get("m.py"), "def first():\n    x = 1\n    return x\n\ndef second():\n    x = 3\n    return x\n");
}

// The patch uses "\n" while main.c has "\r\n", so lines have to match without their carriage
// returns. Deleting a file that is not there is passed over in silence if something else was
// applied; alone, it ends in an error.
TEST_F(ApplyPatch, AddUpdateDeleteTogether) {
  put("old.txt", "bye\n");
  put("src/main.c", "int main() {\r\n  return 1;\r\n}\r\n");
  std::string text = join_lines({"*** Begin Patch", "*** Add File: docs/new.md", "+# New", "*** Update File: src/main.c",
                                 "@@ int main() {", "-  return 1;", "+  return 0;", "*** Delete File: old.txt",
                                 "*** Delete File: never-there.txt", "*** End Patch"});
  EXPECT_EQ(patch(text), "Applied patch sequentially:\nA docs/new.md\nM src/main.c\nD old.txt\n\n```diff\n" + text + "\n```");
  EXPECT_EQ(get("docs/new.md"), "# New\n");
  EXPECT_EQ(get("src/main.c"), "int main() {\n  return 0;\n}\n");  // updated files get "\n" line ends
  EXPECT_FALSE(exists("old.txt"));
  EXPECT_EQ(patch("*** Begin Patch\n*** Delete File: never-there.txt"), "Error: no operations applied from patch");
}

// Operations run in patch order and are not undone: when one fails, the answer names the file it
// stopped at and the ones already done. If nothing was done before, it says "Unable to apply"
// instead.
TEST_F(ApplyPatch, FailuresNameWhatWasApplied) {
  EXPECT_EQ(patch("*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: b.txt\n-y"),
            "Patch partially applied before failing at b.txt. Applied: A a.txt");
  EXPECT_EQ(get("a.txt"), "x\n");
  // The length 4 covers the bytes a, newline, 0xFF, newline. 0xFF cannot occur in UTF-8, and it
  // sits at offset 2 counted from zero, as the answer below says.
  put("bin.txt", std::string("a\n\xFF\n", 4));
  std::string out = patch("*** Begin Patch\n*** Add File: c.txt\n+c\n*** Delete File: a.txt\n*** Update File: bin.txt\n-a");
  EXPECT_EQ(out, "Patch partially applied before failing at bin.txt. Applied: A c.txt, D a.txt\n"
                 "Error: cannot decode bin.txt as UTF-8 (invalid byte at offset 2)");
  EXPECT_EQ(get("bin.txt"), std::string("a\n\xFF\n", 4));
  fs::create_directory(dir_ / "folder");
  out = patch("*** Begin Patch\n*** Add File: folder\n+x");
  EXPECT_TRUE(out.starts_with("Unable to apply patch at folder\nError: Is a directory")) << out;
}

TEST_F(ApplyPatch, MoveTo) {
  // The chmod below takes the bare name, so this test relies on the fixture's directory being the
  // working directory.
  put("a.txt", "one\ntwo\n");
  ::chmod("a.txt", 0750);
  std::string out = patch("*** Begin Patch\n*** Update File: a.txt\n*** Move to: moved/b.txt\n-one\n+uno\n*** End Patch");
  EXPECT_TRUE(out.starts_with("Applied patch sequentially:\nM a.txt -> moved/b.txt\n")) << out;
  EXPECT_FALSE(exists("a.txt"));
  EXPECT_EQ(get("moved/b.txt"), "uno\ntwo\n");
  // The moved file must take over the mode of the old one, execute bits included, and not the
  // default mode of a fresh file.
  EXPECT_EQ(fs::status(dir_ / "moved/b.txt").permissions(), fs::perms(0750));
  // A pure rename, and refusals.
  EXPECT_TRUE(patch("*** Begin Patch\n*** Update File: moved/b.txt\n*** Move to: c.txt").starts_with(
      "Applied patch sequentially:\nM moved/b.txt -> c.txt\n"));
  EXPECT_EQ(get("c.txt"), "uno\ntwo\n");
  put("d.txt", "keep\n");
  EXPECT_EQ(patch("*** Begin Patch\n*** Update File: c.txt\n*** Move to: d.txt"),
            "Unable to apply patch at c.txt\nError: cannot move c.txt to d.txt: the destination already exists");
  // An empty destination gets past the reading of the patch and is refused when the file's turn
  // comes, hence the "Unable to apply" form.
  EXPECT_EQ(patch("*** Begin Patch\n*** Update File: c.txt\n*** Move to:"),
            "Unable to apply patch at c.txt\nError: move operation for c.txt is missing move_path");
  EXPECT_EQ(patch("*** Begin Patch\n*** Update File: gone.txt\n*** Move to: e.txt"), "Unable to apply patch at gone.txt");
  EXPECT_EQ(get("c.txt"), "uno\ntwo\n");
  EXPECT_EQ(get("d.txt"), "keep\n");
}

TEST_F(ApplyPatch, KeepsByteOrderMark) {
  // The literal is split because a hex escape swallows the hex digits that follow, and the f of
  // first is one. The hunk names the line without the mark, so the mark must be set aside for
  // matching and put back on writing.
  put("bom.txt", "\xEF\xBB\xBF" "first\nsecond\n");
  EXPECT_TRUE(patch("*** Begin Patch\n*** Update File: bom.txt\n-first\n+FIRST").starts_with("Applied"));
  EXPECT_EQ(get("bom.txt"), "\xEF\xBB\xBF" "FIRST\nsecond\n");
}

TEST_F(ApplyPatch, LargePatch) {
  std::string text = "*** Begin Patch\n*** Add File: big.txt\n";
  std::string expected;
  for (int i = 0; text.size() < 10 * 1024 * 1024; ++i) {
    std::string line = "line " + std::to_string(i) + " of a large generated file";
    text += "+" + line + "\n";
    expected += line + "\n";
  }
  std::string out = patch(text);
  EXPECT_TRUE(out.starts_with("Applied patch sequentially:\nA big.txt\n\n```diff\n*** Begin Patch\n")) << out.substr(0, 100);
  EXPECT_EQ(get("big.txt"), expected);
}

// Lines go in and come out without newlines; a failure gives no value and a text in error. This
// suite has its own name because googletest does not allow TEST and TEST_F in one suite.
TEST(ApplyPatchHunks, AppliesToLines) {
  std::string error;
  auto out = _apply_patch_hunks({"a", "b", "c"}, {" a", "-b", "+B"}, &error);
  ASSERT_TRUE(out.has_value()) << error;
  EXPECT_EQ(*out, (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_FALSE(_apply_patch_hunks({"a"}, {"*a"}, &error).has_value());
  EXPECT_EQ(error, "Invalid line 1 in hunk: '*a' (must start with '+', '-' or ' ')");
  out = _apply_patch_hunks({}, {"+only"}, &error);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::vector<std::string>{"only"});
}

}  // namespace
}  // namespace zelkor::tools::testing
