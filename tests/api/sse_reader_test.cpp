// The reader has two ways to read a chunk: a scanner for the common shapes
// and the general JSON parser for everything. Every row below is fed to a
// reader with the scanner and to one without it; both must give the same
// events and the same state after every line, and the events must be the
// ones written in the row.
#include "api/sse_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using zelkor::api::SseReader;
using zelkor::api::StreamEvent;

namespace {

// Turns events into one comparable line. An event that carries data, such as a tool call, is shown
// as its JSON dump; the others show their text. No events give an empty string, while an event
// with empty text would still show as "content:", so the two cannot be confused.
std::string render(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " | ";
    out += std::string(zelkor::api::kind_name(e.kind)) + ":" + (e.data ? e.data->dump() : e.text);
  }
  return out;
}

// Puts the reader's state into one string, so a single comparison covers counters, flags and the
// token count. A missing token count reads "none", which keeps it apart from a count of 0.
std::string state(const SseReader& r) {
  return "malformed=" + std::to_string(r.malformed_count()) + " finish=" + std::to_string(r.finish_seen()) +
         " done=" + std::to_string(r.done_seen()) + " delivered=" + std::to_string(r.delivered()) +
         " abort=" + std::to_string(r.malformed_abort()) + " error=" + std::to_string(r.ended_with_error()) +
         " tokens=" + (r.prompt_tokens() ? std::to_string(*r.prompt_tokens()) : "none");
}

// Wraps a delta, given as raw JSON, in a full chunk line. The rest argument lands after the closed
// choices list and before the last brace, so it has to bring its own leading comma, as in
// ,"usage":{"prompt_tokens":9}. Nothing is checked or escaped, which is how rows can pass broken
// JSON.
std::string chunk_with(const std::string& delta, const std::string& rest = "") {
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
         R"("system_fingerprint":null,"choices":[{"index":0,"delta":)" +
         delta + R"(,"logprobs":null,"finish_reason":null}])" + rest + "}";
}

struct Case {
  const char* name;
  // Lines of a row go to the same reader in order, so later ones see the state earlier ones left:
  // in "finish once" the second reason, length, yields no event because stop was already seen.
  std::vector<std::string> lines;
  // One row expects a NUL inside this text, so it builds the string with an explicit length of 11:
  // eight for "content:" and three for a, NUL and b. Without the length the text would end after
  // a.
  std::string expected;   // rendered events of all lines
  // All or nothing: true demands that the scanner read as many chunks as the row has lines, false
  // that it read none. A row mixing both kinds would fail either way, so such shapes need separate
  // rows.
  bool scanned = false;   // the scanner reads every chunk of the row itself
};

// An empty expectation stands for malformed chunks as well as valid ones with nothing to deliver.
// Malformed rows stay at five lines or fewer, since the fifth malformed chunk in a row ends the
// reading. The row of tool calls without index shows how one is assigned: id a gets 0, the new id
// b gets 1, a fragment without id continues with 1, and a seen again returns to 0. Within a chunk
// reasoning comes out before content, whatever the member order, and a refusal is appended to the
// content.
const Case CASES[] = {
    // Common shapes: the scanner reads them.
    {"content", {chunk_with(R"({"content":"Hello"})")}, "content:Hello", true},
    // The end marker with blanks around it ends the stream; a raw control
    // character inside a key makes the chunk malformed on both paths.
    {"end marker with blanks", {"data:   [DONE] \t"}, "", false},
    {"control character in a key", {"data: {\"choices\":[{\"delta\":{\"con\x01tent\":\"x\"}}]}"}, "", false},
    {"role then content", {chunk_with(R"({"role":"assistant","content":""})"), chunk_with(R"({"content":" x "})")},
     "content: x ", true},
    {"escapes", {chunk_with(R"({"content":"a\nb\t\"q\"\\ \/ \u00e9\u4e2d \b\f\r"})")},
     "content:a\nb\t\"q\"\\ / \u00e9\u4e2d \b\f\r", true},
    {"escaped NUL", {chunk_with(R"({"content":"a\u0000b"})")}, std::string("content:a\0b", 11), true},
    {"raw UTF-8", {chunk_with("{\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}")}, "content:caf\xC3\xA9 \xF0\x9F\x98\x80",
     true},
    {"reasoning_content", {chunk_with(R"({"reasoning_content":"think"})")}, "reasoning:think", true},
    {"reasoning", {chunk_with(R"({"reasoning":"think"})")}, "reasoning:think", true},
    {"reasoning_content wins over reasoning", {chunk_with(R"({"reasoning":"b","reasoning_content":"a"})")},
     "reasoning:a", true},
    {"empty reasoning_content gives way", {chunk_with(R"({"reasoning_content":"","reasoning":"b"})")},
     "reasoning:b", true},
    {"non-text reasoning_content gives way", {chunk_with(R"({"reasoning_content":7,"reasoning":"b"})")},
     "reasoning:b", true},
    {"reasoning and content in one chunk", {chunk_with(R"({"content":"c","reasoning_content":"r"})")},
     "reasoning:r | content:c", true},
    {"refusal after content", {chunk_with(R"({"refusal":" no","content":"well,"})")}, "content:well, no", true},
    {"null content", {chunk_with(R"({"content":null})")}, "", true},
    {"finish", {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"}, "finish:stop", true},
    {"finish once", {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})",
                     R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})"},
     "finish:stop", true},
    {"empty and non-text finish", {R"(data: {"choices":[{"delta":{},"finish_reason":""}]})",
                                   R"(data: {"choices":[{"delta":{},"finish_reason":3}]})"},
     "", true},
    {"usage chunk", {R"(data: {"choices":[],"usage":{"prompt_tokens":1234,"completion_tokens":5}})"}, "", true},
    {"usage beside content", {chunk_with(R"({"content":"x"})", R"(,"usage":{"prompt_tokens":9})")}, "content:x", true},
    {"usage without a positive integer",
     {R"(data: {"usage":{"prompt_tokens":0}})", R"(data: {"usage":{"prompt_tokens":-3}})",
      R"(data: {"usage":{"prompt_tokens":12.0}})", R"(data: {"usage":{"prompt_tokens":"5"}})",
      R"(data: {"usage":{"prompt_tokens":1e3}})", R"(data: {"usage":null})"},
     "", true},
    {"tool call fragments", {chunk_with(R"({"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"read","arguments":""}}]})"),
                             chunk_with(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"x\":1}"}}]})")},
     R"(tool_call:{"index":0,"id":"a","type":"function","function":{"name":"read","arguments":""}} | )"
     R"(tool_call:{"index":0,"function":{"arguments":"{\"x\":1}"}})",
     true},
    {"tool calls without index", {chunk_with(R"({"tool_calls":[{"id":"a","function":{"name":"read"}}]})"),
                                  chunk_with(R"({"tool_calls":[{"id":"b"},{"function":{"arguments":"{}"}}]})"),
                                  chunk_with(R"({"tool_calls":[{"id":"a"}]})")},
     R"(tool_call:{"id":"a","function":{"name":"read"},"index":0} | tool_call:{"id":"b","index":1} | )"
     R"(tool_call:{"function":{"arguments":"{}"},"index":1} | tool_call:{"id":"a","index":0})",
     true},
    {"tool call that is not an object", {chunk_with(R"({"tool_calls":[5]})")}, "tool_call:5", true},
    {"tool_calls not a list", {chunk_with(R"({"tool_calls":{"index":0}})")}, "", true},
    {"second choice ignored", {R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"},
     "content:a", true},
    {"first choice not an object", {R"(data: {"choices":[7,{"delta":{"content":"b"}}]})"}, "", true},
    {"delta not an object", {R"(data: {"choices":[{"delta":"x","finish_reason":"stop"}]})"}, "finish:stop", true},
    {"choices not a list", {R"(data: {"choices":"x"})", R"(data: {"choices":null})"}, "", true},
    {"numbers and literals skipped",
     {R"(data: {"a":[-0,0.5,-12.25e+3,1E-2,true,false,null,{},[]],"choices":[{"delta":{"content":"n"}}]})"},
     "content:n", true},
    {"whitespace everywhere", {"data:  \t{ \"choices\" : [ { \"delta\" : { \"content\" : \"w\" } } ] }\r "},
     "content:w", true},
    {"data without blank", {R"(data:{"choices":[{"delta":{"content":"d"}}]})"}, "content:d", true},
    {"error null beside choices", {R"(data: {"error":null,"choices":[{"delta":{"content":"e"}}]})"}, "content:e",
     true},
    {"error object beside choices", {R"(data: {"error":{"message":"x"},"choices":[{"delta":{"content":"e"}}]})"},
     "content:e", true},

    // Shapes the general parser reads.
    {"surrogate pair", {chunk_with(R"({"content":"\ud83d\ude00"})")}, "content:\xF0\x9F\x98\x80"},
    {"typed content parts",
     {chunk_with(R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"t"},"s"]})")},
     "reasoning:hm | content:ts"},
    {"content of another type", {chunk_with(R"({"content":5})"), chunk_with(R"({"content":{"text":"x"}})")}, ""},
    {"repeated member, last one counts", {chunk_with(R"({"content":"a","content":"b"})")}, "content:b"},
    {"repeated choices", {R"(data: {"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})"},
     "content:b"},
    {"escaped key", {chunk_with(R"({"con\u0074ent":"k"})")}, "content:k"},
    {"byte order mark", {"data: \xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"bom\"}}]}"}, "content:bom"},
    {"huge prompt token count", {R"(data: {"usage":{"prompt_tokens":123456789012345678901}})"}, ""},
    {"tiny number", {R"(data: {"a":1.5e-400,"choices":[{"delta":{"content":"t"}}]})"}, "content:t"},
    {"deep nesting", {"data: {\"a\":" + std::string(100, '[') + std::string(100, ']') +
                      ",\"choices\":[{\"delta\":{\"content\":\"deep\"}}]}"},
     "content:deep"},
    {"error chunk", {R"(data: {"error":{"message":"upstream exploded","code":502}})"},
     "error:Server error (502): upstream exploded\nTry again later."},
    {"error text", {R"(data: {"error":"boom","choices":[]})"}, "error:Server error (500): boom\nTry again later."},
    {"invalid UTF-8", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}"}, "content:a\xEF\xBF\xBD", true},

    // Malformed in both.
    {"malformed chunks",
     {R"(data: {"choices":[{"delta":{"content":"x"}}],})", R"(data: {"choices":[{"delta":{"content":"x"}}]} x)",
      R"(data: {"choices":[{"delta":{"content":"x"}})", R"(data: {"a":01,"choices":[]})",
      R"(data: {"a":1.,"choices":[]})"},
     ""},
    {"more malformed chunks",
     {R"(data: {"a":-,"choices":[]})", R"(data: {"a":tru,"choices":[]})", R"(data: {"a":NaN})",
      R"(data: {"a":1e999,"choices":[{"delta":{"content":"x"}}]})", "data: {\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}"},
     ""},
    // Lone surrogate halves (an emoji cut between chunks) read as U+FFFD;
    // bad escapes leave the chunk malformed.
    {"lone surrogates and bad escapes",
     {chunk_with(R"({"content":"\ud800"})"), chunk_with(R"({"content":"\udc00x"})"), chunk_with(R"({"content":"\x"})"),
      chunk_with(R"({"content":"\u12"})")},
     "content:\xEF\xBF\xBD | content:\xEF\xBF\xBDx"},
    {"choices object", {R"(data: {"choices":{"0":{"delta":{"content":"x"}}}})"}, ""},
    {"not an object", {R"(data: [1])", R"(data: "x")", R"(data: 5)", R"(data: )"}, ""},
};

}  // namespace

TEST(SseReader, ScannerAndGeneralParserAgree) {
  for (const auto& c : CASES) {
    SseReader fast(true), general(false);
    std::vector<StreamEvent> all_fast, all_general;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // New for each line, because feed_line appends to the vector it is given: the comparison
      // then names the line where the readers part.
      std::vector<StreamEvent> a, b;
      bool more_a = fast.feed_line(c.lines[i], a);
      bool more_b = general.feed_line(c.lines[i], b);
      ASSERT_EQ(render(a), render(b)) << c.name << ", line " << i;
      EXPECT_EQ(more_a, more_b) << c.name << ", line " << i;
      EXPECT_EQ(state(fast), state(general)) << c.name << ", line " << i;
      all_fast.insert(all_fast.end(), a.begin(), a.end());
    }
    EXPECT_EQ(render(all_fast), c.expected) << c.name;
    // Equal events do not show which path produced them, and a scanner that gave up on a chunk
    // would still pass the checks above. The count of chunks it read settles that.
    if (c.scanned)
      EXPECT_EQ(fast.fast_chunks(), static_cast<long long>(c.lines.size())) << c.name << ": read by the scanner";
    else
      EXPECT_EQ(fast.fast_chunks(), 0) << c.name << ": left to the general parser";
  }
}

// The count runs 1 to 4, goes back to 0 at the content chunk, climbs to 2, stays there through the
// usage chunk, then reaches 3, 4 and 5, where feed_line returns false.
TEST(SseReader, MalformedRunCountsAcrossBothPaths) {
  // Scanned good chunks reset the count; usage-only chunks do not, and five
  // bad ones in a row stop reading.
  SseReader r;
  std::vector<StreamEvent> out;
  const std::string bad = "data: {nope";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.feed_line(bad, out));
  EXPECT_TRUE(r.feed_line(R"(data: {"choices":[{"delta":{"content":"x"}}]})", out));
  EXPECT_EQ(r.malformed_count(), 0);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(r.feed_line(bad, out));
  EXPECT_TRUE(r.feed_line(R"(data: {"choices":[],"usage":{"prompt_tokens":3}})", out));
  EXPECT_EQ(r.malformed_count(), 2);
  EXPECT_EQ(r.prompt_tokens(), 3);
  EXPECT_TRUE(r.feed_line(bad, out));
  EXPECT_TRUE(r.feed_line(bad, out));
  // Had the usage chunk reset the count, it would stand at 3 here and reading would go on.
  EXPECT_FALSE(r.feed_line(bad, out));
  EXPECT_TRUE(r.malformed_abort());
  EXPECT_EQ(render(out), "content:x");
}

// feed_line returns false for the end marker as well as for a malformed abort; done_seen is what
// tells the two apart. The lines vary the blanks around the marker: none, spaces, tabs and a
// trailing carriage return.
TEST(SseReader, EndMarkerWithBlanksEndsTheStream) {
  for (const char* line : {"data: [DONE]", "data:[DONE]", "data:   [DONE] \t", "data: \t[DONE]\r"}) {
    SseReader r;
    std::vector<StreamEvent> events;
    EXPECT_FALSE(r.feed_line(line, events)) << line;
    EXPECT_TRUE(r.done_seen()) << line;
    EXPECT_TRUE(events.empty()) << line;
  }
}

// The scanner moves through strings eight bytes at a time: a quote, an
// escape or a raw control character must be found at every place in a word,
// in keys and in values, and bytes above 0x7F are plain.
TEST(SseReader, ScannerFindsStringEndsAtEveryOffset) {
  // Seventeen plain letters, so that the prefix lengths 0 to 16 below cover two full words. No
  // prefix needs escaping or spells a member name the reader knows, so it can serve as a value and
  // as a key.
  const std::string pad = "abcdefghijklmnopq";
  for (size_t at = 0; at <= 16; ++at) {
    std::string before = pad.substr(0, at);
    // With at = 3 the second row is {"content":"abc\"z"} and must give content:abc"z: the escape
    // sits three bytes into the value, and the quote behind it must not end the string. The row
    // with multi-byte letters has the prefix on both sides, so its closing quote comes after 3 + 5
    // + 3 = 11 bytes.
    struct Row {
      std::string delta;
      std::string expected;
      // False in the row with the raw control character: \x1F is not allowed inside a JSON string,
      // so the chunk is malformed and the scanner's count stays at 0.
      bool scanned;
    } rows[] = {
        {R"({"content":")" + before + R"("})", before.empty() ? "" : "content:" + before, true},
        {R"({"content":")" + before + R"(\"z"})", "content:" + before + "\"z", true},
        {R"({"content":")" + before + R"(\\z"})", "content:" + before + "\\z", true},
        {"{\"content\":\"" + before + "\xC3\xA9\xE2\x82\xAC" + before + "\"}",
         "content:" + before + "\xC3\xA9\xE2\x82\xAC" + before, true},
        {"{\"content\":\"" + before + "\x1F" + "z\"}", "", false},  // a raw control character
        {R"({")" + before + R"(":"k","content":"v"})", "content:v", true},  // a key of any length
    };
    for (const auto& row : rows) {
      std::string line = chunk_with(row.delta);
      // Each line is the first one its readers see, so no shape from an earlier chunk can be
      // reused and the scanner has to search the strings itself.
      SseReader fast(true), general(false);
      std::vector<StreamEvent> a, b;
      fast.feed_line(line, a);
      general.feed_line(line, b);
      EXPECT_EQ(render(a), render(b)) << line;
      EXPECT_EQ(render(a), row.expected) << line;
      EXPECT_EQ(state(fast), state(general)) << line;
      EXPECT_EQ(fast.fast_chunks(), row.scanned ? 1 : 0) << line;
    }
  }
}

// Chunks of one answer repeat every byte but their text; the reader then
// decodes the text alone. Each row is one answer: the lines keep a shape or
// break it in the ways that must be read in full, and the events equal the
// general parser's line by line.
TEST(SseReader, RepeatedChunkShapesReadLikeTheFirst) {
  // The value is raw JSON including its quotes, which lets a row pass null, 5 or a list, or add a
  // second member: "b","refusal":"c" gives the delta {"content":"b","refusal":"c"} and the event
  // content:bc.
  auto content = [](const std::string& value) { return chunk_with(R"({"content":)" + value + "}"); };
  auto reasoning = [](const std::string& value) { return chunk_with(R"({"reasoning_content":)" + value + "}"); };
  // Most rows put the unusual lines between two ordinary ones: the first sets the shape, the last
  // shows that ordinary chunks are still read correctly afterwards.
  struct Row {
    const char* name;
    // Escaped quotes decide two of the rows. In the string that does not end, \" belongs to the
    // text, so the string runs on to the quote before logprobs, the chunk is malformed and b never
    // appears. In the text that spells the next member, they keep x","refusal":"y one single text.
    std::vector<std::string> lines;
    // An empty text leaves no event, so six lines in the first row give five. Invalid bytes become
    // U+FFFD: \xFF and the \xC3 before ( give one each, while the cut-off sequence \xE2\x82 gives
    // one together.
    std::string expected;
  } rows[] = {
      {"texts of every kind in one shape",
       {content(R"("a")"), content(R"("")"), content(R"("b\"c")"), content(R"("\u00e9\n")"),
        content("\"\xE2\x82\xAC\""), content(R"("d")")},
       "content:a | content:b\"c | content:\u00e9\n | content:\xE2\x82\xAC | content:d"},
      {"a text that spells the next member",
       {content(R"("a")"), content(R"("x\",\"refusal\":\"y")"), content(R"("b")")},
       R"(content:a | content:x","refusal":"y | content:b)"},
      {"two values where one was",
       {content(R"("a")"), content(R"("b","refusal":"c")"), content(R"("d")")}, "content:a | content:bc | content:d"},
      {"null, a number, a list where the text was",
       {content(R"("a")"), content("null"), content("5"), content(R"(["x"])"), content(R"("e")")},
       "content:a | content:x | content:e"},
      {"a string and more before the end",
       {content(R"("a")"), content(R"("b" )"), content(R"("c"  ,"x":1)"), content(R"("d")")},
       "content:a | content:b | content:c | content:d"},
      {"a string that does not end", {content(R"("a")"), content(R"("b\")"), content(R"("c")")},
       "content:a | content:c"},
      {"a surrogate pair, then the shape again",
       {content(R"("a")"), content(R"("\ud83d\ude00")"), content(R"("b")")},
       "content:a | content:\xF0\x9F\x98\x80 | content:b"},
      {"the finish reason changes the bytes after the text",
       {content(R"("a")"),
        R"(data: {"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
        R"("system_fingerprint":null,"choices":[{"index":0,"delta":{"content":"b"},"logprobs":null,"finish_reason":"stop"}]})",
        content(R"("c")")},
       "content:a | content:b | finish:stop | content:c"},
      {"reasoning, then content, then reasoning",
       {reasoning(R"("r1")"), reasoning(R"("r2")"), content(R"("c1")"), content(R"("c2")"), reasoning(R"("r3")")},
       "reasoning:r1 | reasoning:r2 | content:c1 | content:c2 | reasoning:r3"},
      {"bytes that are not UTF-8 in a repeated shape",
       {content(R"("a")"), content("\"b\xFF\xC3(\""), content("\"\xE2\x82\""), content(R"("c")")},
       "content:a | content:b\xEF\xBF\xBD\xEF\xBF\xBD( | content:\xEF\xBF\xBD | content:c"},
      {"two texts in a chunk are not a shape",
       {chunk_with(R"({"reasoning_content":"r","content":"a"})"), chunk_with(R"({"reasoning_content":"s","content":"b"})")},
       "reasoning:r | content:a | reasoning:s | content:b"},
  };
  for (const auto& row : rows) {
    // One pair of readers serves the whole row, as the repeated shape is something a reader
    // carries from chunk to chunk; new readers per line would never reach that path.
    SseReader fast(true), general(false);
    std::vector<StreamEvent> all;
    for (size_t i = 0; i < row.lines.size(); ++i) {
      std::vector<StreamEvent> a, b;
      EXPECT_EQ(fast.feed_line(row.lines[i], a), general.feed_line(row.lines[i], b)) << row.name << ", line " << i;
      ASSERT_EQ(render(a), render(b)) << row.name << ", line " << i;
      // Catches what events cannot show: a malformed line yields none, but the malformed count
      // must rise in both readers alike.
      EXPECT_EQ(state(fast), state(general)) << row.name << ", line " << i;
      all.insert(all.end(), a.begin(), a.end());
    }
    // Line-by-line agreement cannot reveal an error common to both readers; this can. The number
    // of scanned chunks is not checked, since a row may mix the two paths: a surrogate pair is
    // left to the general parser while the plain texts around it are scanned.
    EXPECT_EQ(render(all), row.expected) << row.name;
  }
}
