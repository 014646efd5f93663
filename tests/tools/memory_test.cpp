/*
 * Checks the search over stored sessions by writing session files into a temporary folder, running
 * a query and comparing the whole answer text. Messages are flattened into numbered lines: the
 * first line of a message carries its role, later ones are indented by three spaces, and numbering
 * runs on across messages. Matching, line ranges and result headers all use that numbering, so the
 * expected strings depend on how many lines each message yields. File times matter too, because an
 * unnamed search looks only at the newest sessions.
 */
#include "tools/memory.h"

#include <gtest/gtest.h>

#include "store/session.h"
#include "store/temp_data_dir.h"

using namespace zelkor::tools::detail;

using namespace zelkor;
using namespace zelkor::tools;
namespace fs = std::filesystem;

namespace {

// Writes session files and runs queries on them. Tests of well-formed sessions go through
// session(), which names the file after the id; tests that need broken or mismatching content call
// raw() directly.
class Memory : public zelkor::testing::TempDataDir {
 protected:
  // Writes a session file with (role, content) messages and a given age, so
  // the candidates' order is known.
  void session(const std::string& id, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& messages, int age_seconds = 0) {
    Json doc = Json::object();
    doc["id"] = id;
    doc["name"] = name;
    Json list = Json::array();
    for (const auto& [role, content] : messages) list.push_back(Json{{"role", role}, {"content", content}});
    doc["messages"] = list;
    raw(id + ".json", doc.dump(2), age_seconds);
  }
  // Stores the text exactly as given, with no JSON check, so a test can plant damaged files.
  void raw(const std::string& file, const std::string& text, int age_seconds = 0) {
    write(sessions() / file, text);
    // Must follow the write, since writing would set the time back to now. The age is subtracted
    // from the clock, so a larger value means an older session.
    fs::last_write_time(sessions() / file, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
  // Calls the executor directly with a new context each time, so no state passes from one query to
  // the next through it.
  std::string run(Json args, const AbortFlag* abort = nullptr) const {
    ToolContext context;
    context.abort = abort;
    context.sessions_dir = sessions();
    return _memory_execute(args, context).text;
  }
  void parser_session() {
    session("s1", "Parser work", {{"user", "fix the parser"}, {"assistant", "Done.\nThe parser now handles tabs"}});
  }
};

}  // namespace

TEST_F(Memory, MatchingLinesAreResults) {
  parser_session();
  EXPECT_EQ(run({{"query", "PARSER"}}),
            "Session: Parser work (s1)\nLines 1-1:\nuser: fix the parser\n"
            "\n---\n"
            "Session: Parser work (s1)\nLines 3-3:\n   The parser now handles tabs\n");
}

TEST_F(Memory, RangeGivesOneResultPerMatchingSession) {
  parser_session();
  EXPECT_EQ(run({{"query", "PARSER"}, {"start_line", 2}, {"end_line", 3}}),
            "Session: Parser work (s1)\nLines 2-3:\nassistant: Done.\n   The parser now handles tabs\n");
  // The match need not lie inside the range; the end never passes the last line.
  EXPECT_EQ(run({{"query", "fix"}, {"start_line", 2}, {"end_line", 1000}}),
            "Session: Parser work (s1)\nLines 2-3:\nassistant: Done.\n   The parser now handles tabs\n");
  EXPECT_EQ(run({{"query", "tabs"}, {"end_line", 1}}), "Session: Parser work (s1)\nLines 1-1:\nuser: fix the parser\n");
}

TEST_F(Memory, EndLineIsClampedToTheSession) {
  std::vector<std::pair<std::string, std::string>> messages;
  for (int i = 1; i <= 20; ++i) messages.emplace_back("user", "line " + std::to_string(i));
  session("twenty", "Twenty", messages);
  std::string out = run({{"query", "line 7"}, {"start_line", 18}, {"end_line", 1000}});
  EXPECT_EQ(out, "Session: Twenty (twenty)\nLines 18-20:\nuser: line 18\nuser: line 19\nuser: line 20\n");
}

// Session aaa is 100 seconds older than bbb but its hit comes first, so age decides which sessions
// are searched, not the order of the output.
TEST_F(Memory, ResultsAreSortedBySessionThenLineAndCut) {
  session("bbb", "B", {{"user", "needle one"}, {"user", "hay"}, {"user", "needle two"}}, 0);
  session("aaa", "A", {{"assistant", "hay"}, {"assistant", "needle three"}}, 100);
  // The cut comes after sorting: the one result kept is from aaa, although bbb is newer.
  EXPECT_EQ(run({{"query", "needle"}, {"max_results", 1}}), "Session: A (aaa)\nLines 2-2:\nassistant: needle three\n");
  std::string all = run({{"query", "needle"}, {"max_results", nullptr}});
  EXPECT_LT(all.find("(aaa)"), all.find("Lines 1-1:\nuser: needle one"));
  EXPECT_LT(all.find("needle one"), all.find("needle two"));
  // The default keeps five.
  std::vector<std::pair<std::string, std::string>> many(8, {"user", "needle"});
  // Now there are eleven matching lines: one in aaa, two in bbb and eight in ccc.
  session("ccc", "C", many);
  std::string five = run({{"query", "needle"}});
  size_t count = 0;
  for (size_t at = five.find("Session:"); at != std::string::npos; at = five.find("Session:", at + 1)) ++count;
  EXPECT_EQ(count, 5u);
  // Zero is taken as a real limit and does not fall back to the default of five.
  EXPECT_EQ(run({{"query", "needle"}, {"max_results", 0}}), "No matches found for query: 'needle'");
}

TEST_F(Memory, ArgumentErrors) {
  parser_session();
  struct Case {
    Json args;
    const char* answer;
  };
  // Bad arguments are answered with text, not an exception. In the last case the query holds an
  // apostrophe, so the message switches to double quotes around it.
  const std::vector<Case> cases = {
      {{{"query", ""}}, "Error: query is required"},
      {Json::object(), "Error: query is required"},
      {{{"query", "x"}, {"start_line", 0}}, "Error: start_line must be >= 1"},
      {{{"query", "x"}, {"end_line", 0}}, "Error: end_line must be >= 1"},
      {{{"query", "x"}, {"start_line", 5}, {"end_line", 2}}, "Error: start_line must be <= end_line"},
      {{{"query", "xyz"}}, "No matches found for query: 'xyz'"},
      {{{"query", "it's"}}, "No matches found for query: \"it's\""},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args), c.answer) << c.args.dump();
}

// The query is compared with the line as displayed, including the role or the indentation in front
// of the message text.
TEST_F(Memory, PrefixesTakePartInTheMatch) {
  parser_session();
  EXPECT_NE(run({{"query", "USER: FIX"}}).find("Lines 1-1"), std::string::npos);
  EXPECT_NE(run({{"query", "   the parser"}}).find("Lines 3-3"), std::string::npos);
  std::string roles = run({{"query", "assistant"}});
  EXPECT_NE(roles.find("Lines 2-2:\nassistant: Done."), std::string::npos);
  EXPECT_EQ(roles.find("Lines 3-3"), std::string::npos);
  // A query spanning two lines never matches one line.
  EXPECT_EQ(run({{"query", "done.\n"}}), "No matches found for query: 'done.\\n'");
}

TEST_F(Memory, MessageShapes) {
  raw("odd.json", R"({"name": "Odd", "messages": [
      {"content": "no role here"},
      {"role": "user", "content": ""},
      {"role": "user"},
      {"role": "tool", "content": null},
      "not a message",
      {"role": "assistant", "content": "a\r\nb\u2028c\n\nd"}]})");
  EXPECT_EQ(run({{"query", "no role"}}), "Session: Odd (odd)\nLines 1-1:\nunknown: no role here\n");
  // Line boundaries of every kind count; empty lines are numbered too.
  EXPECT_EQ(run({{"query", "d"}, {"start_line", 2}}),
            "Session: Odd (odd)\nLines 2-6:\nassistant: a\n   b\n   c\n   \n   d\n");
}

// Folding applies to both sides: a small ä in the query finds a capital in the text, and a capital
// query finds small letters.
TEST_F(Memory, UnicodeCaseInsensitive) {
  session("u1", "Umlaut", {{"user", "Die Änderung am Übersetzer"}});
  EXPECT_NE(run({{"query", "änderung am ÜBERSETZER"}}).find("Lines 1-1"), std::string::npos);
  // Every capital folds, and the characters around the capitals do not.
  session("u2", "Letters", {{"user", "x @[`{ ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 ÀÉÎÕÜ Ωμέγα"}});
  EXPECT_NE(run({{"query", "abcdefghijklmnopqrstuvwxyz 0123456789 àéîõü ωμέγα"}}).find("(u2)"), std::string::npos);
  // These four characters are the direct ASCII neighbours of the ranges A-Z and a-z.
  EXPECT_NE(run({{"query", "@[`{"}}).find("(u2)"), std::string::npos);
  EXPECT_EQ(run({{"query", "` "}, {"session_id", "u2"}}), "No matches found for query: '` '");
}

TEST_F(Memory, NamedSession) {
  parser_session();
  session("s2", "Other", {{"user", "the parser again"}});
  // Both sessions contain the word; naming s2 keeps s1 out of the answer.
  std::string out = run({{"query", "parser"}, {"session_id", "s2"}});
  EXPECT_EQ(out, "Session: Other (s2)\nLines 1-1:\nuser: the parser again\n");
  EXPECT_EQ(run({{"query", "parser"}, {"session_id", "missing"}}), "No matches found for query: 'parser'");
  // The file's own id must agree with the name asked for.
  raw("s3.json", R"({"id": "s9", "name": "Renamed", "messages": [{"role": "user", "content": "parser"}]})");
  // The file is found as s3 but says s9 inside, so it is not searched.
  EXPECT_EQ(run({{"query", "parser"}, {"session_id", "s3"}}), "No matches found for query: 'parser'");
  // Ids that would leave the sessions folder name nothing.
  write(dir_ / "outside.json", R"({"id": "../outside", "name": "X", "messages": [{"role": "user", "content": "parser"}]})");
  // The id inside the file equals the one asked for, so the agreement check alone would let it
  // through; the form of the id has to be refused.
  EXPECT_EQ(run({{"query", "parser"}, {"session_id", "../outside"}}), "No matches found for query: 'parser'");
}

TEST_F(Memory, OnlyTheNewestThirtyUnlessNamed) {
  for (int i = 0; i < 31; ++i)
    session("s" + std::to_string(100 + i), "S", {{"user", i == 30 ? "oldest needle" : "hay"}}, i * 10);
  // Ages run from 0 to 300 seconds in steps of ten. The needle is in s130, the 31st by age, so the
  // search stops short of it; naming the session gets past the limit.
  EXPECT_EQ(run({{"query", "needle"}}), "No matches found for query: 'needle'");
  EXPECT_NE(run({{"query", "needle"}, {"session_id", "s130"}}).find("oldest needle"), std::string::npos);
}

// One file is cut off inside a string, one holds an array at the top level and one has a byte that
// is not valid UTF-8. None of them may stop the search from reaching s1.
TEST_F(Memory, BrokenFilesAreSkipped) {
  parser_session();
  raw("torn.json", R"({"id": "torn", "name": "T", "messages": [{"role": "user", "content": "parser)");
  raw("list.json", R"([{"role": "user", "content": "parser"}])");
  // An ordinary literal, because a raw string would store the escape as four characters instead of
  // the single byte.
  raw("bad.json", "{\"id\": \"bad\", \"messages\": [{\"role\": \"user\", \"content\": \"parser \xff\"}]}");
  std::string out = run({{"query", "parser"}, {"max_results", nullptr}});
  EXPECT_EQ(out.find("torn"), std::string::npos);
  EXPECT_EQ(out.find("bad"), std::string::npos);
  EXPECT_NE(out.find("(s1)"), std::string::npos);
}

// With nothing stored the answer is the usual no-match text; only a context that names no folder
// gets an error.
TEST_F(Memory, NoSessionsFolder) { EXPECT_EQ(run({{"query", "x"}}), "No matches found for query: 'x'"); }

TEST_F(Memory, SearchesTheFolderItsContextNames) {
  parser_session();
  ToolContext elsewhere;
  elsewhere.sessions_dir = dir_ / "other";
  write(dir_ / "other" / "o1.json", R"({"id": "o1", "messages": [{"role": "user", "content": "other parser"}]})");
  // The file has no name field, so the header shows an empty name, leaving two spaces before the
  // id. The fixture's own session does not appear.
  EXPECT_EQ(_memory_execute({{"query", "parser"}}, elsewhere).text, "Session:  (o1)\nLines 1-1:\nuser: other parser\n");
  // A context without a sessions folder searches nothing and says why.
  EXPECT_EQ(_memory_execute({{"query", "parser"}}, ToolContext{}).text, "Error: session storage is not available");
}

TEST_F(Memory, AbortStops) {
  parser_session();
  AbortFlag flag;
  // Set before the search starts, so the interruption text must win even though the session has
  // matches.
  flag.set();
  EXPECT_EQ(run({{"query", "parser"}}, &flag), INTERRUPTED_TEXT);
}
