/*
 * Runs the read tool on files and directories and compares its answers: numbered pages of text,
 * directory listings, descriptions of binary files, and errors. The ReadTool tests build their
 * input with put, call the tool through the class's read method, and mostly compare against the
 * common opening that head produces. The ReadBinaryHelpers tests call the functions that recognise
 * binary formats directly with byte strings. One test compares paging with a split of the whole
 * text on random input, because the tool scans the file in chunks.
 */
#include <sys/stat.h>

#include <random>

#include "file_test_fixture.h"
#include "text/lines.h"
#include "tools/file_ops.h"

using namespace zelkor::tools::detail;

namespace zelkor::tools::testing {
namespace {

// Gives the read tests a short way to call the tool. offset and limit go into the arguments only
// when a test passes them, so a plain read exercises the tool's defaults, and the abort flag is
// null unless a test supplies one.
class ReadTool : public FileToolTest {
 protected:
  std::string read(const std::string& path, std::optional<long long> offset = {}, std::optional<long long> limit = {},
                   const AbortFlag* abort = nullptr) {
    Json args = {{"filePath", path}};
    if (offset) args["offset"] = *offset;
    if (limit) args["limit"] = *limit;
    return _read_execute(args, abort).text;
  }
  // The opening of an answer for a text file, up to where the first numbered line goes. It holds
  // the absolute path even though the tests ask for relative ones.
  std::string head(const std::string& rel) { return "<path>" + abs(rel) + "</path>\n<type>file</type>\n<content>\n"; }
};

// Both ends are included, so from 1 to 10 gives ten lines, each closed by a line break.
std::string numbered_lines(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST_F(ReadTool, EmptyFile) {
  put("empty.txt", "");
  // The blank line stays where the numbered lines would be, since the closing note keeps its own
  // line break in front.
  EXPECT_EQ(read("empty.txt"), head("empty.txt") + "\n(End of file - total 0 lines)\n</content>");
}

TEST_F(ReadTool, OffsetsOfATenLineFile) {
  put("ten.txt", numbered_lines(1, 10));
  struct Case {
    long long offset;
    std::string expected_tail;
  } cases[] = {
      {11, "\n(End of file - total 10 lines)\n</content>"},
      {10, "10: line 10\n(End of file - total 10 lines)\n</content>"},
      {0, "10: line 10\n(End of file - total 10 lines)\n</content>"},
      {-5, "10: line 10\n(End of file - total 10 lines)\n</content>"},
  };
  for (const auto& c : cases) {
    std::string out = read("ten.txt", c.offset);
    EXPECT_TRUE(out.ends_with(c.expected_tail)) << c.offset << "\n" << out;
  }
  EXPECT_EQ(read("ten.txt", 11), head("ten.txt") + "\n(End of file - total 10 lines)\n</content>");
  EXPECT_TRUE(read("ten.txt", 0).starts_with(head("ten.txt") + "1: line 1\n2: line 2\n"));
  EXPECT_EQ(read("ten.txt", 12), "Error: Offset 12 is out of range for this file (10 lines)");
  // An empty file has no lines, so no offset is out of range.
  put("empty.txt", "");
  EXPECT_EQ(read("empty.txt", 50), head("empty.txt") + "\n(End of file - total 0 lines)\n</content>");
}

TEST_F(ReadTool, PagesThroughAThousandsOfLinesFileToTheEnd) {
  put("big.txt", numbered_lines(1, 3000));
  std::string first = read("big.txt");
  EXPECT_TRUE(first.starts_with(head("big.txt") + "1: line 1\n2: line 2\n"));
  // Without a limit a page holds 2000 lines, and the suggested offset is the last line shown plus
  // one, so following the note neither repeats nor skips a line.
  EXPECT_TRUE(first.ends_with("\n2000: line 2000\n(Showing lines 1-2000 of 3000. Use offset=2001 to continue.)\n</content>"))
      << first.substr(first.size() - 200);
  std::string second = read("big.txt", 2001);
  EXPECT_TRUE(second.starts_with(head("big.txt") + "2001: line 2001\n"));
  EXPECT_TRUE(second.ends_with("\n3000: line 3000\n(End of file - total 3000 lines)\n</content>"));
  // A page that ends exactly at the last line is the end of the file, not a limit.
  EXPECT_TRUE(read("big.txt", 2991, 10).ends_with("3000: line 3000\n(End of file - total 3000 lines)\n</content>"));
  EXPECT_TRUE(read("big.txt", 5, 3).ends_with("7: line 7\n(Showing lines 5-7 of 3000. Use offset=8 to continue.)\n</content>"));
}

TEST_F(ReadTool, ByteBudgetCutsThePage) {
  std::string line(1000, 'x');
  std::string text;
  for (int i = 0; i < 100; ++i) text += line + "\n";
  put("wide.txt", text);
  std::string out = read("wide.txt");
  EXPECT_NE(out.find("\n51: " + line + "\n(Output capped at 50 KB. Showing lines 1-51. Use offset=52 to continue.)"),
            std::string::npos);
  EXPECT_EQ(out.find("\n52: "), std::string::npos);
}

TEST_F(ReadTool, LongLinesAreCutAtTwoThousandCharacters) {
  // Two-byte characters: the cap counts characters, not bytes.
  std::string line;
  // 2500 characters make 5000 bytes. The kept part is 2000 characters or 4000 bytes, so a cut by
  // bytes would give a visibly shorter line.
  for (int i = 0; i < 2500; ++i) line += "\xC3\xA9";
  put("long.txt", "short\n" + line + "\n");
  std::string out = read("long.txt");
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "\xC3\xA9";
  EXPECT_NE(out.find("\n2: " + kept + "... (line truncated to 2000 chars)\n(End of file"), std::string::npos);
  // Exactly 2000 characters is not cut.
  put("exact.txt", std::string(2000, 'a'));
  EXPECT_NE(read("exact.txt").find("1: " + std::string(2000, 'a') + "\n(End"), std::string::npos);
}

TEST_F(ReadTool, LineEndsAndByteOrderMark) {
  put("crlf.txt", "one\r\ntwo\r\nthree");
  EXPECT_EQ(read("crlf.txt"), head("crlf.txt") + "1: one\n2: two\n3: three\n(End of file - total 3 lines)\n</content>");
  put("bom.txt", "\xEF\xBB\xBF" "first\nsecond\n");
  EXPECT_EQ(read("bom.txt"),
            head("bom.txt") + "1: \xEF\xBB\xBF" "first\n2: second\n(End of file - total 2 lines)\n</content>");
  // Every line boundary splits: CR, CRLF, VT, FF, 1C-1E, NEL, LS, PS.
  put("all.txt", "a\rb\r\nc\vd\fe\x1c" "f\x1dg\x1eh\xC2\x85i\xE2\x80\xA8j\xE2\x80\xA9k\n");
  // Ten boundaries between the letters make eleven lines. "\r\n" counts once, and the line break
  // after "k" opens no twelfth line.
  std::string out = read("all.txt");
  EXPECT_NE(out.find("1: a\n2: b\n3: c\n4: d\n5: e\n6: f\n7: g\n8: h\n9: i\n10: j\n11: k\n(End of file - total 11 lines)"),
            std::string::npos)
      << out;
  // A blank last line is still a line; only a final boundary opens none.
  put("blank.txt", "a\n\n");
  EXPECT_TRUE(read("blank.txt").ends_with("1: a\n2: \n(End of file - total 2 lines)\n</content>"));
}

// The page comes from a streaming scan in fixed-size chunks; line boundaries
// and multi-byte characters that straddle chunk edges must count exactly as
// splitting the whole text does.
TEST_F(ReadTool, StreamingScanAgreesWithWholeTextSplitting) {
  std::mt19937 rng(7);
  // Since "\r" and "\n" are also separate pieces, they can land next to each other and must then
  // count as one boundary, even when a chunk ends between them.
  const char* pieces[] = {"a", "bc", " ", "\t", "\n", "\r", "\r\n", "\v", "\f", "\x1c", "\xC2\x85", "\xE2\x80\xA8",
                          "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "xyzxyzxyzxyz"};
  for (int round = 0; round < 6; ++round) {
    std::string text;
    while (text.size() < 700'000) text += pieces[rng() % std::size(pieces)];
    put("mix.txt", text);
    auto lines = text::split_lines(text);
    long long total = static_cast<long long>(lines.size());
    // Covers the start, the middle and the end. From total - 5 a page of five stops at total - 1,
    // so one line is left and the answer must still offer another offset.
    for (long long offset : {1LL, total / 2, total - 5}) {
      std::string out = read("mix.txt", offset, 5);
      std::string want;
      for (long long k = offset; k < offset + 5 && k <= total; ++k)
        want += std::to_string(k) + ": " + std::string(lines[static_cast<size_t>(k - 1)]) + "\n";
      // Tying the expected lines to the content tag makes sure the page starts at the offset asked
      // for, not merely that it contains these lines.
      ASSERT_NE(out.find("<content>\n" + want), std::string::npos) << "round " << round << " offset " << offset;
      std::string note = offset + 5 > total ? "(End of file - total " + std::to_string(total) + " lines)"
                                            : " of " + std::to_string(total) + ". Use offset=";
      ASSERT_NE(out.find(note), std::string::npos) << out.substr(out.size() - 200);
    }
  }
}

TEST_F(ReadTool, MissingFileSuggestsSimilarNames) {
  put("notes.txt.bak", "x");
  put("old-notes.txt", "x");
  put("unrelated.md", "x");
  std::string out = read("notes.txt");
  EXPECT_TRUE(out.starts_with("Error: File not found: notes.txt\n\nDid you mean one of these?\n")) << out;
  EXPECT_NE(out.find("\nnotes.txt.bak"), std::string::npos);
  EXPECT_NE(out.find("\nold-notes.txt"), std::string::npos);
  EXPECT_EQ(out.find("unrelated"), std::string::npos);
  put("sub/Readme.MD", "x");
  // The comparison disregards case, and the suggestion carries the folder from the request, so it
  // can be used as the next filePath.
  EXPECT_EQ(read("sub/readme"), "Error: File not found: sub/readme\n\nDid you mean one of these?\nsub/Readme.MD");
  EXPECT_EQ(read("nothing-like-it"), "Error: File not found: nothing-like-it");
  // With the parent folder missing there is nothing to search for similar names, and the answer
  // must still be the plain error.
  EXPECT_EQ(read("no/such/folder/x"), "Error: File not found: no/such/folder/x");
}

TEST_F(ReadTool, DirectoryListing) {
  fs::create_directories(dir_ / "d" / "b");
  fs::create_directories(dir_ / "d" / "A");
  put("d/c", "");
  put("d/B.txt", "");
  fs::create_directory_symlink(dir_ / "d" / "b", dir_ / "d" / "link");
  std::string base = "<path>" + abs("d") + "</path>\n<type>directory</type>\n<entries>\n";
  // Directories come first and end in a slash. The link counts as one of them because it leads to
  // a directory, which is why it stands before B.txt.
  EXPECT_EQ(read("d"), base + "A/\nb/\nlink/\nB.txt\nc\n(5 entries)\n</entries>");
  // Here offset and limit count entries. One entry from offset 2 is "b/", and the note names entry
  // 2 as the last one shown.
  EXPECT_EQ(read("d", 2, 1), base + "b/\n(Showing 1 of 5 entries. Use 'offset' parameter to read beyond entry 2)\n</entries>");
  // An offset past the end gives an empty listing, whereas a text file answers with an
  // out-of-range error.
  EXPECT_EQ(read("d", 9), base + "No files found\n(5 entries)\n</entries>");
  fs::create_directory(dir_ / "empty");
  EXPECT_EQ(read("empty/"), "<path>" + abs("empty") + "</path>\n<type>directory</type>\n<entries>\nNo files found\n(0 entries)\n</entries>");
}

TEST_F(ReadTool, LargeDirectoryIsCapped) {
  fs::create_directory(dir_ / "many");
  // Starting at 10000 gives all names the same length, so their sorted order is also the numeric
  // order: the first 1000 are f10000 to f10999, and f11000 is the first one left out.
  for (int i = 0; i < 1005; ++i) put("many/f" + std::to_string(10000 + i), "");
  std::string out = read("many", 1000, 3);  // offset and limit are ignored past the cap
  EXPECT_NE(out.find("<entries>\nf10000\nf10001\n"), std::string::npos);
  EXPECT_NE(out.find("\nf10999\n(Showing first 1000 of 1005 entries. Use a more specific path or pattern.)\n</entries>"),
            std::string::npos);
  EXPECT_EQ(out.find("f11000"), std::string::npos);
}

// Builds the first 20 bytes of an ELF file: four of magic, class, byte order, twelve zeros, then
// the machine number in bytes 18 and 19. Order 2 stores the high byte first; any other value
// stores the low byte first.
std::string elf_header(unsigned char cls, unsigned char order, unsigned machine) {
  // Split because "E" is a hex digit and would otherwise be read as part of the escape.
  std::string h = "\x7f" "ELF";
  h += static_cast<char>(cls);
  h += static_cast<char>(order);
  h += std::string(12, '\0');
  if (order == 2) {
    h += static_cast<char>(machine >> 8);
    h += static_cast<char>(machine & 0xFF);
  } else {
    h += static_cast<char>(machine & 0xFF);
    h += static_cast<char>(machine >> 8);
  }
  return h;
}

TEST_F(ReadTool, BinaryFilesAreDescribed) {
  const std::string note =
      "\n<note>This is a binary file and cannot be read as text. Use other tools (e.g., file command via bash) to "
      "inspect it.</note>";
  // The 20 header bytes and 100 zeros give the size of 120 in the answer.
  std::string elf = elf_header(2, 1, 62) + std::string(100, '\0');
  put("prog", elf);
  EXPECT_EQ(read("prog"), "<path>" + abs("prog") + "</path>\n<type>binary</type>\n<size>120</size>\n<extension></extension>\n"
                          "<format>ELF binary</format>\n<arch>64-bit little-endian x86_64</arch>" + note);
  put("a.exe", "MZ\x90\x00\x03" + std::string(50, '\0'));
  std::string exe = read("a.exe");
  EXPECT_NE(exe.find("<extension>.exe</extension>\n<format>PE/Windows executable</format>\n<note>"), std::string::npos) << exe;

  // An empty format means that the answer must have no format element at all. The rows with zero
  // bytes pass an explicit length, because building a string from a bare literal would stop at the
  // first zero.
  struct Case {
    std::string name, bytes, format;
  } cases[] = {
      {"pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0'), "PNG image"},
      {"doc.docx", "PK\x03\x04 plain after the magic", "ZIP archive"},  // binary by extension, ZIP by content
      {"report.PDF", std::string("%PDF-1.4\n\0", 10), "PDF document"},
      {"x.class", "ordinary text", "Java class file"},
      {"data.bin", "text too", ""},  // binary by extension, no kind known
  };
  for (const auto& c : cases) {
    put(c.name, c.bytes);
    std::string out = read(c.name);
    EXPECT_NE(out.find("<type>binary</type>"), std::string::npos) << c.name;
    if (c.format.empty())
      EXPECT_EQ(out.find("<format>"), std::string::npos) << out;
    else
      EXPECT_NE(out.find("<format>" + c.format + "</format>"), std::string::npos) << out;
  }
  // One zero byte, invalid UTF-8 far past the sample, and a sample of mostly
  // control bytes all count as binary.
  put("zero.txt", std::string("hello\0world", 11));
  EXPECT_NE(read("zero.txt").find("<type>binary</type>"), std::string::npos);
  put("latin1.txt", std::string(10000, 'a') + "\ncaf\xE9\n");
  // The size adds up as 10000 + 1 + 3 + 1 + 1: the a's, a line break, "caf", the single invalid
  // byte and the last line break.
  EXPECT_NE(read("latin1.txt").find("<type>binary</type>\n<size>10006</size>\n<extension>.txt</extension>\n<note>"),
            std::string::npos);
  put("ctrl.txt", std::string(40, '\x01') + std::string(60, 'a'));
  EXPECT_NE(read("ctrl.txt").find("<type>binary</type>"), std::string::npos);
  // 30 control bytes in 100 are still text while 40 above are not, so a share of exactly 30
  // percent has to pass.
  put("fewctrl.txt", std::string(30, '\x01') + std::string(70, 'a'));
  EXPECT_NE(read("fewctrl.txt").find("<type>file</type>"), std::string::npos);
}

TEST(ReadBinaryHelpers, ElfArchitecture) {
  // The shortened headers show that the answer keeps whatever can be read: ten bytes lack the
  // machine number, five lack the byte order too, and an incomplete magic gives nothing. In the
  // row with order 7 the bytes are stored as 3e 00, so reading the high byte first yields 0x3e00,
  // and the missing order word leaves two spaces.
  struct Case {
    std::string head;
    std::string arch;
  } cases[] = {
      {elf_header(2, 1, 62), "64-bit little-endian x86_64"},
      {elf_header(1, 2, 20), "32-bit big-endian PowerPC"},
      {elf_header(2, 1, 183), "64-bit little-endian AArch64"},
      {elf_header(1, 1, 0x1234), "32-bit little-endian machine=0x1234"},
      {elf_header(2, 7, 62), "64-bit  machine=0x3e00"},  // unknown order: read big-endian, empty order word
      {elf_header(2, 1, 62).substr(0, 10), "64-bit little-endian"},
      {elf_header(2, 1, 62).substr(0, 5), "64-bit"},
      {"\x7f" "EL", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_elf_arch_info(c.head), c.arch) << c.arch;
}

// Shows that recognisable content is enough without an extension, and that the extension decides
// when the content says nothing. Extensions are compared without regard to case, and an empty file
// with a text extension is not binary.
TEST(ReadBinaryHelpers, KindsAndExtensions) {
  EXPECT_EQ(_detect_binary_kind("GIF89a", ""), "GIF image");
  EXPECT_EQ(_detect_binary_kind("#!/bin/sh\n", ".sh"), "Shell script");
  EXPECT_EQ(_detect_binary_kind(std::string("\0\0\1\0", 4), ""), "ICO image");
  EXPECT_EQ(_detect_binary_kind("\xcf\xfa\xed\xfe", ""), "Mach-O binary");
  EXPECT_EQ(_detect_binary_kind("plain", ".dylib"), "macOS shared library");
  EXPECT_EQ(_detect_binary_kind("plain", ".txt"), "");
  EXPECT_TRUE(_is_binary_file("lib/x.SO", "text"));
  EXPECT_FALSE(_is_binary_file(".so", "text"));  // a name whose only dot leads has no extension
  EXPECT_FALSE(_is_binary_file("empty.txt", ""));
}

// The flag is set before the call, so the result does not depend on timing. A file and a directory
// must both answer with the notice alone, without any part of their contents.
TEST_F(ReadTool, AbortFlagStopsReading) {
  AbortFlag flag;
  flag.set();
  put("f.txt", "a\nb\n");
  fs::create_directory(dir_ / "d");
  put("d/x", "");
  EXPECT_EQ(read("f.txt", {}, {}, &flag), "(interrupted by user)");
  EXPECT_EQ(read("d", {}, {}, &flag), "(interrupted by user)");
}

TEST_F(ReadTool, ArgumentsAndOddPaths) {
  EXPECT_EQ(_read_execute(Json::object(), nullptr).text, "Error: filePath is required");
  put("f.txt", "hi\n");
  EXPECT_NE(_read_execute({{"path", "f.txt"}}, nullptr).text.find("1: hi"), std::string::npos);
  // A number sent as text and one with a fraction are both accepted instead of being refused.
  EXPECT_NE(_read_execute({{"filePath", "f.txt"}, {"offset", "1"}, {"limit", 1.9}}, nullptr).text.find("1: hi\n(End"),
            std::string::npos);
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so the tool
  // has to recognise such paths by their type before it reads from them.
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  EXPECT_EQ(read("pipe"), "Error: pipe is not a file or directory (a FIFO)");
  EXPECT_EQ(read("/dev/zero"), "Error: /dev/zero is not a file or directory (a character device)");
  // The link names itself as its target, so following it never reaches a file. The dangling link
  // below points to a name that was never created, and gets its own message.
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  EXPECT_EQ(read("loop"), "Error: loop is a symbolic link that loops");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_EQ(read("dangling"), "Error: dangling is a symbolic link to nothing");
  // Symbolic links and ".." are resolved in the answer's path.
  fs::create_symlink(dir_ / "f.txt", dir_ / "alias.txt");
  fs::create_directory(dir_ / "sub");
  // The path in the answer is that of f.txt, the link's target, and neither the alias nor the step
  // through "sub" shows in it.
  EXPECT_TRUE(read("sub/../alias.txt").starts_with(head("f.txt")));
}

}  // namespace
}  // namespace zelkor::tools::testing
