/*
 * Runs the edit tool on files in the fixture's directory and checks both its answer and the bytes
 * left on disk. Most tests go through one helper that builds the JSON arguments, with put and get
 * writing the file beforehand and reading it back. The EditMatchers tests need no file: they pass
 * strings straight to the matching functions to pin down what each accepts, when a match is too
 * large for its oldString, and what is suggested after a miss. That suggestion search is also
 * compared with a slow reference on random input, and the last test gives the tool undecodable
 * bytes, a folder and megabyte-sized arguments.
 */
#include <random>

#include "file_test_fixture.h"
#include "text/similarity.h"
#include "tools/file_ops.h"

using namespace zelkor::tools::detail;

namespace zelkor::tools::testing {
namespace {

using EditTool = FileToolTest;

// Leaves replaceAll out of the arguments unless it is true, so the other calls also cover the
// absent key. Whatever the executor throws passes through to the test.
std::string edit(const std::string& path, const std::string& old_string, const std::string& new_string,
                 bool replace_all = false) {
  Json args = {{"filePath", path}, {"oldString", old_string}, {"newString", new_string}};
  if (replace_all) args["replaceAll"] = true;
  return _edit_execute(args).text;
}

// Puts end after every item, the last one included, so by default the result closes with a line
// break and an empty list gives an empty string.
std::string lines(std::initializer_list<const char*> items, const char* end = "\n") {
  std::string out;
  for (auto s : items) out += std::string(s) + end;
  return out;
}

// Edits that succeed: the file before, the call, and the file after.
TEST_F(EditTool, ReplacementsExactAndTolerant) {
  // The block-anchor row needs a long body. Its oldString has nine lines, as does the block from
  // def to return x, but five of the seven lines between these anchors are WRONG. The match must
  // take in the closing return x exactly once, so that "# end" follows directly in the result.
  const std::string ten_line_function = lines({"def f(x):", "    a = 1", "    b = 2", "    c = 3", "    d = 4",
                                               "    e = 5", "    g = 6", "    h = 7", "    return x", "# end"});
  struct Case {
    const char* name;
    // A tolerant match replaces the piece found in the file, not the text of oldString. In the
    // line-trimmed row the four leading spaces belong to that piece, so they go too and "return y"
    // starts at the margin.
    std::string before, old_string, new_string;
    bool replace_all;
    std::string after;
    // Expected number in the Replacements line. For "aa" in "aaa" it is 1: the match at index 0
    // uses up two characters, and the single "a" left over cannot match again.
    int count;
  } cases[] = {
      {"exact", "alpha\nbeta\ngamma\n", "beta", "BETA", false, "alpha\nBETA\ngamma\n", 1},
      {"replace all", "x = 1\nx = 2\n", "x", "y", true, "y = 1\ny = 2\n", 2},
      {"overlap is not a second match", "aaa", "aa", "b", false, "ba", 1},
      {"line-trimmed takes the whole line", "def f():\n    return x\n", "return x  ", "return y", false,
       "def f():\nreturn y\n", 1},
      {"whitespace-normalized, inner run", "call(a b)\n", "call(a  b)", "call(c)", false, "call(c)\n", 1},
      {"whitespace-normalized, line break", "x\na   b\ny\n", "a\nb", "ab", false, "x\nab\ny\n", 1},
      {"block anchor covers the last anchor once", ten_line_function,
       "def f(x):\n    a = 1\n    WRONG\n    WRONG\n    WRONG\n    WRONG\n    WRONG\n    h = 7\n    return x",
       "def f(x):\n    return x", false, "def f(x):\n    return x\n# end\n", 1},
      {"trimmed boundary", "foo\nbar\n\nz", "\nfoo\nbar", "X", false, "X\nz", 1},
      {"line-number-like text inside is fine", "x1: foo\n", "x1: foo", "done", false, "done\n", 1},
  };
  for (const auto& c : cases) {
    put("f.txt", c.before);
    std::string out = edit("f.txt", c.old_string, c.new_string, c.replace_all);
    // Only the opening is compared here, up to the start of the diff; PreviewShowsWhatWasAsked
    // checks the diff itself.
    EXPECT_TRUE(out.starts_with("Edited f.txt successfully\nReplacements: " + std::to_string(c.count) + "\n```diff\n"))
        << c.name << ": " << out;
    EXPECT_EQ(get("f.txt"), c.after) << c.name;
  }
  EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
}

// Calls that are refused: the answer, and the file untouched.
TEST_F(EditTool, Refusals) {
  const std::string function = lines({"def f(x):", "    a = 1", "    b = 2", "    c = 3", "    d = 4", "    e = 5",
                                      "    g = 6", "    h = 7", "    return x", "# end"});
  struct Case {
    const char* name;
    std::string before, old_string, new_string;
    bool replace_all;
    // Compared as a whole, so a change to the tool's wording has to be made here too. In the
    // "tolerant match twice" row "x = 1 " with its trailing space occurs nowhere in the file, yet
    // both lines equal it once trimmed, and that counts as ambiguous just like two exact matches.
    std::string answer;
  } cases[] = {
      {"line number prefix", "foo\n", "1: foo", "bar", false,
       "Error: oldString must not include line number prefixes (e.g., '1: '). Use the exact text from the file, without "
       "the line number prefix."},
      {"empty", "foo\n", "", "bar", false, "Error: oldString must not be empty. Use write to create or overwrite a file."},
      {"same", "foo\n", "foo", "foo", false, "Error: oldString and newString must be different"},
      {"twice", "x = 1\nx = 1\n", "x = 1", "y", false,
       "Error: found multiple matches for oldString in f.txt. Provide more surrounding lines or use replaceAll."},
      {"tolerant match twice", "  x = 1\n  x = 1\n", "x = 1 ", "y", false,
       "Error: found multiple matches for oldString in f.txt. Provide more surrounding lines or use replaceAll."},
      {"nothing alike", "alpha\nbeta\n", "zzz", "y", false,
       "Error: oldString not found in f.txt. It must match exactly, including whitespace and indentation."},
  };
  for (const auto& c : cases) {
    put("f.txt", c.before);
    EXPECT_EQ(edit("f.txt", c.old_string, c.new_string, c.replace_all), c.answer) << c.name;
    EXPECT_EQ(get("f.txt"), c.before) << c.name;
  }
  // The same anchors as a ten-line function, but six lines allow a
  // difference of one line only: a miss.
  put("f.txt", function);
  // oldString has six lines where the block between the same anchors in the file has nine, so the
  // difference is three.
  std::string out = edit("f.txt", "def f(x):\n    a = 1\n    WRONG\n    WRONG\n    h = 7\n    return x", "new");
  EXPECT_TRUE(out.starts_with("Error: oldString not found in f.txt. It must match exactly, including whitespace and "
                              "indentation.\n\nDid you mean one of these?\n- def f(x):\n    a = 1\n"))
      << out;
  EXPECT_EQ(get("f.txt"), function);
  EXPECT_EQ(edit("missing.txt", "a", "b"), "Error: file does not exist: missing.txt");
  // Called directly because the edit helper always sends a filePath.
  EXPECT_EQ(_edit_execute({{"oldString", "a"}, {"newString", "b"}}).text, "Error: filePath is required");
}

// oldString is given with plain "\n" ends although the file has "\r\n", so matching must disregard
// that difference, while the written file has to get "\r\n" back on the new lines and keep its
// three leading mark bytes.
TEST_F(EditTool, KeepsWindowsLineEndsAndByteOrderMark) {
  put("win.txt", "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n");
  std::string out = edit("win.txt", "one\ntwo\n", "uno\ndos\n");
  EXPECT_TRUE(out.starts_with("Edited win.txt successfully\nReplacements: 1\n")) << out;
  EXPECT_EQ(get("win.txt"), "\xEF\xBB\xBFuno\r\ndos\r\nthree\r\n");
  // In a mixed file the lone "\n" ends become "\r\n"; a lone "\r" is left alone.
  put("mixed.txt", "a\r\nb\nc\rd");
  // The edit touches only the "d", yet the end after "b" changes as well: line ends are rewritten
  // for the whole file, not just for the replaced part.
  edit("mixed.txt", "d", "D");
  EXPECT_EQ(get("mixed.txt"), "a\r\nb\r\nc\rD");
}

TEST_F(EditTool, PreviewShowsWhatWasAsked) {
  std::string old_text, new_text = "short";
  for (int i = 1; i <= 10; ++i) old_text += "line " + std::to_string(i) + (i < 10 ? "\n" : "");
  put("f.txt", "head\n" + old_text + "\ntail\n");
  std::string out = edit("f.txt", old_text, new_text);
  // Six of the ten old lines are shown, then "-..." stands for the other four. The neighbours
  // "head" and "tail" do not appear.
  EXPECT_EQ(out,
            "Edited f.txt successfully\nReplacements: 1\n```diff\n-line 1\n-line 2\n-line 3\n-line 4\n-line 5\n"
            "-line 6\n-...\n+short\n```");
  put("g.txt", std::string(300, 'a'));
  out = edit("g.txt", std::string(300, 'a'), "b");
  // The "\n-" in front and the dots behind pin the cut at exactly 240 of the 300 characters.
  EXPECT_NE(out.find("\n-" + std::string(240, 'a') + "...\n+b\n```"), std::string::npos);
}

TEST_F(EditTool, MissListsSimilarPieces) {
  put("f.txt", "import os\n\ndef total(items):\n    result = 0\n    for item in items:\n        result += item\n"
               "    return result\n");
  // Two of the three lines differ slightly from the file, so nothing matches, but the three-line
  // window starting at def is close enough to be suggested.
  std::string out = edit("f.txt", "def total(items):\n    result = 1\n    for it in items:", "x");
  EXPECT_TRUE(out.starts_with("Error: oldString not found in f.txt. It must match exactly, including whitespace and "
                              "indentation.\n\nDid you mean one of these?\n- "))
      << out;
  EXPECT_NE(out.find("\n- def total(items):\n    result = 0\n    for item in items:"), std::string::npos) << out;
  // Without a similar window, lines holding oldString's first line are listed.
  out = edit("f.txt", "RETURN RESULT\nnothing else", "x");
  // The first line is found despite its different case, and the suggestion keeps the file's
  // indentation: the dash and one space are followed by the line's own four spaces.
  EXPECT_TRUE(out.ends_with("Did you mean one of these?\n-     return result")) << out;
  // Long suggestions are cut at 200 characters.
  put("long.txt", "key = " + std::string(400, 'v') + "\n");
  out = edit("long.txt", "KEY =", "x");
  // "key = " takes 6 of the 200 characters, which leaves 194 for the v's.
  EXPECT_TRUE(out.ends_with("\n- key = " + std::string(194, 'v') + "...")) << out;
}

// The matchers return pieces of the content as they stand there, with its own white space, never
// the text of oldString. Two matchers may accept the same piece, and the combined list keeps both,
// as the last check shows.
TEST(EditMatchers, Cascade) {
  // Each matcher on its own, with what it accepts.
  EXPECT_EQ(_line_trimmed_replacer("a\n  b  \nc", "b\nc"), std::vector<std::string>{"  b  \nc"});
  EXPECT_EQ(_block_anchor_replacer("{\nx\ny\n}\n", "{\nq\n}"), std::vector<std::string>{"{\nx\ny\n}"});
  EXPECT_TRUE(_block_anchor_replacer("{\n}\n", "{\n}").empty());  // fewer than three lines
  EXPECT_EQ(_whitespace_normalized_replacer("p\n\tint  x;\n", "int x;"), std::vector<std::string>{"\tint  x;"});
  // Taking the shared indentation of two spaces off the file's lines gives "if a:" and "  b",
  // which equals oldString. In the next check it gives "if a:" and "b", so the relative
  // indentation differs and nothing matches.
  EXPECT_EQ(_indentation_flexible_replacer("  if a:\n    b\n", "if a:\n  b"), std::vector<std::string>{"  if a:\n    b"});
  EXPECT_TRUE(_indentation_flexible_replacer("  if a:\n  b\n", "if a:\n  b").empty());
  EXPECT_EQ(_trimmed_boundary_replacer("x\ny\n", " x\ny "), std::vector<std::string>{"x\ny"});
  EXPECT_TRUE(_trimmed_boundary_replacer("x\ny\n", "x\ny").empty());  // no white space at the ends
  // All matches, in cascade order.
  EXPECT_EQ(_find_all_matches("  a\n  b\n", "a\nb"), (std::vector<std::string>{"  a\n  b", "  a\n  b"}));
}

// The line-count rows fit a limit of max(L + 3, 2L) for an oldString of L lines, refused once
// reached: 8 for four lines, 5 for two. The character rows have 902 and 402 characters against an
// oldString of 5, on either side of 5 + 500 = 505.
TEST(EditMatchers, DisproportionGuard) {
  struct Case {
    std::string matched, old_string;
    bool refused;
  } cases[] = {
      {std::string(11, '\n'), "a\nb\nc\nd", true},                   // 12 lines for 4: at least 8
      {std::string(6, '\n'), "a\nb\nc\nd", false},                   // 7 lines for 4
      {std::string(5000, 'x'), "x", false},                          // one line for one line, whatever its size
      {"x\n" + std::string(900, 'y'), "ab\ncd", true},               // 2 lines, far more characters
      {"x\n" + std::string(400, 'y'), "ab\ncd", false},              // within S + 500
      {"a\nb\nc\nd\ne", "a\nb", true},                               // 5 lines for 2: max(5, 4)
      {"a\nb\nc\nd", "a\nb", false},                                 // 4 lines for 2
  };
  for (const auto& c : cases)
    EXPECT_EQ(_is_disproportionate_match(c.matched, c.old_string), c.refused) << c.matched.size() << " / " << c.old_string;
}

// The pruning by cheap bounds must not change which windows are suggested:
// compare with computing the ratio of every window.
TEST(EditMatchers, SuggestionsMatchBruteForce) {
  // The fixed seed makes each run see the same cases, and std::mt19937 is specified to give the
  // same numbers on every platform. Taking remainders instead of using the standard distributions
  // keeps it so, since their results may vary between libraries.
  std::mt19937 rng(11);
  const char* words[] = {"int", "x", "=", "return", "for", "(", ")", "{", "}", "value", "count", ";", " ", "  "};
  auto random_line = [&] {
    std::string l;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) l += words[rng() % std::size(words)];
    return l;
  };
  int checked = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> file_lines;
    for (int i = 0; i < 60; ++i) file_lines.push_back(random_line());
    std::string content;
    // No line break after the last line, so the content splits into exactly the 60 lines that the
    // reference walks over.
    for (size_t i = 0; i < file_lines.size(); ++i) content += file_lines[i] + (i + 1 < file_lines.size() ? "\n" : "");
    size_t n = 2 + rng() % 3;
    std::string old_string;
    size_t at = rng() % (file_lines.size() - n);
    // Each line is taken from the file or made up with equal chance, so oldString often resembles
    // the window at this place without having to equal it.
    for (size_t k = 0; k < n; ++k) old_string += (k ? "\n" : "") + (rng() % 2 ? file_lines[at + k] : random_line());
    std::vector<std::string> expected;
    // The reference takes the first three windows above 0.6 in file order, not the three best, so
    // a search that sorted by ratio would fail the comparison.
    for (size_t i = 0; i + n <= file_lines.size() && expected.size() < 3; ++i) {
      std::string w;
      for (size_t k = 0; k < n; ++k) w += (k ? "\n" : "") + file_lines[i + k];
      if (text::similarity_ratio(w, old_string) > 0.6) expected.push_back(w);
    }
    if (expected.empty()) continue;  // the fallbacks are not what this checks
    ++checked;
    EXPECT_EQ(_find_similar_matches(content, old_string, 3), expected) << old_string;
  }
  EXPECT_GT(checked, 10);  // the random cases did reach the window search
}

TEST_F(EditTool, HostileInputDoesNotBreak) {
  put("bin.dat", std::string("ok\xFF\xFE", 4));
  // Bytes that are not valid UTF-8 end in an exception rather than an "Error:" answer, and the
  // file must stay as it was.
  EXPECT_THROW(edit("bin.dat", "ok", "no"), std::runtime_error);
  EXPECT_EQ(get("bin.dat"), std::string("ok\xFF\xFE", 4));
  fs::create_directory(dir_ / "folder");
  EXPECT_THROW(edit("folder", "a", "b"), std::runtime_error);

  // A 1 MB oldString against a 20,000-line file: a plain miss, quickly.
  std::string source;
  for (int i = 0; i < 20000; ++i) source += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
  put("big.py", source);
  std::string huge;
  while (huge.size() < (1 << 20)) huge += "    other_" + std::to_string(huge.size()) + " = compute(x)\n";
  std::string out = edit("big.py", huge, "x");
  EXPECT_TRUE(out.starts_with("Error: oldString not found in big.py.")) << out.substr(0, 200);
  EXPECT_EQ(get("big.py"), source);
  // A 1 MB oldString that resembles a larger file everywhere: the similarity
  // search gives up within its work budget and the line fallbacks answer.
  std::string similar = "value_0 = compute(0)\n";
  // Each line ends in "]" where the file has ")", so it is nearly equal to a file line but never
  // equal. Only the first line, without indentation and with the right bracket, occurs in the
  // file, which gives the line fallback something to find.
  for (int i = 1; i < 30000; ++i) similar += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i) + "]\n";
  // Doubled to 40,000 lines so that a window as long as the 30,000 lines of oldString fits in the
  // file.
  std::string larger = source + source;
  put("larger.py", larger);
  out = edit("larger.py", similar, "x");
  EXPECT_TRUE(out.starts_with("Error: oldString not found in larger.py.")) << out.substr(0, 200);
  EXPECT_NE(out.find("Did you mean one of these?\n-     value_0 = compute(0)"), std::string::npos) << out.substr(0, 400);
  EXPECT_EQ(get("larger.py"), larger);
}

}  // namespace
}  // namespace zelkor::tools::testing
