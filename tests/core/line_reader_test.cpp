// Lines out of a stream that arrives in chunks cut anywhere: a "\r\n" split
// between two chunks, a last line without its line end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/line_reader.h"

namespace {

using Lines = std::vector<std::string>;

// `owned`: the chunks are handed over (adopt) instead of copied (append).
Lines read_all(const std::vector<std::string>& chunks, bool owned) {
  zelkor::LineReader reader;
  Lines out;
  for (const auto& c : chunks) {
    if (owned)
      reader.adopt(std::string(c));
    else
      reader.append(c);
    while (auto line = reader.next_line()) out.emplace_back(*line);
  }
  if (auto last = reader.last_line()) out.push_back(*last);
  EXPECT_FALSE(reader.last_line()) << "the last line is given once";
  return out;
}

TEST(LineReader, ChunksCutAnywhere) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {"lines inside one chunk", {"a\nb\r\n\nc\n"}, {"a", "b", "", "c"}},
      {"CR LF split between chunks", {"data: x\r", "\ndata: y\r\n"}, {"data: x", "data: y"}},
      {"a line over many chunks", {"da", "", "ta", ": ", "z\n"}, {"data: z"}},
      {"last line without a line end", {"a\nb"}, {"a", "b"}},
      {"a lone CR at the very end", {"a\n\r"}, {"a", ""}},
      {"CR inside a line is kept", {"a\rb\n"}, {"a\rb"}},
      {"nothing after the last line end", {"a\n", ""}, {"a"}},
      {"empty stream", {}, {}},
      {"a line over three chunks, then more", {"data: {\"a\"", ":1", "}\n\nda", "ta: x\r\n"}, {"data: {\"a\":1}", "", "data: x"}},
      {"line ends at chunk ends", {"a\n", "b\n", "\n"}, {"a", "b", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.chunks, false), c.lines) << c.name;
    EXPECT_EQ(read_all(c.chunks, true), c.lines) << c.name << " (chunks handed over)";
  }
}

// A line given out stays readable while more chunks arrive, until the next read.
TEST(LineReader, ALineStaysValidAcrossLaterChunks) {
  zelkor::LineReader reader;
  reader.adopt("first\nsec");
  auto first = reader.next_line();
  ASSERT_TRUE(first);
  reader.adopt(std::string(100000, 'x') + "\n");
  reader.append("tail");
  EXPECT_EQ(*first, "first");
  auto second = reader.next_line();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 100003u);
  EXPECT_EQ(second->substr(0, 4), "secx");
  EXPECT_FALSE(reader.next_line());
  EXPECT_EQ(reader.take_rest(), "tail");
}

TEST(LineReader, TakeRestGivesWhatWasNotReadAsLines) {
  zelkor::LineReader reader;
  reader.append("first\nsecond half");
  ASSERT_EQ(reader.next_line(), "first");
  // No line end has come yet, so the half line is held back, not lost.
  EXPECT_FALSE(reader.next_line());
  EXPECT_EQ(reader.take_rest(), "second half");
  // take_rest empties the reader, so the same text is not handed out twice.
  EXPECT_FALSE(reader.last_line());
}

}  // namespace
