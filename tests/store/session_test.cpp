/*
 * Covers the life of a session file: creating, saving, loading, listing, renaming and deleting
 * sessions, and the start-up cleanup that sorts out damaged ones. Most tests save and load in a
 * temporary data directory, and write bytes by hand where save would not produce the state they
 * need. The exact file form is checked against a literal text, against a generic serializer, and
 * between sessions that hold their messages as JSON and as ready-made texts. save() stamps
 * updated_at into the session it is given, so comparisons use the session as it is after the call.
 */
#include "store/session.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "core/json_text.h"
#include "core/paths.h"
#include "store/json_io.h"
#include "store/temp_data_dir.h"

using namespace zelkor;
using namespace zelkor::store;
namespace fs = std::filesystem;

namespace {

using SessionStore = zelkor::testing::TempDataDir;

// The role goes in first and the file keeps that order, which the exact-text test relies on.
Json msg(const std::string& role, const Json& content) { return Json{{"role", role}, {"content", content}}; }

// Seconds since the epoch of a local time.
double local_time(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Lets mktime work out whether daylight saving time applies on that date; a fixed 0 would be an
  // hour off in summer where it does.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// The reference form of a file: the same eleven members through the generic
// serializer.
std::string reference_text(const Session& s) {
  // Json keeps members in the order of insertion, so these assignments must follow the order of
  // the file. Swapping two of them would make the comparisons fail although the data is equal.
  Json doc = Json::object();
  doc["id"] = s.id;
  doc["name"] = s.name;
  doc["messages"] = Json(s.messages);
  doc["created_at"] = s.created_at;
  doc["updated_at"] = s.updated_at;
  doc["model"] = s.model;
  doc["mode"] = s.mode;
  doc["compaction_summary"] = s.compaction_summary;
  doc["todos"] = Json(s.todos);
  doc["parent_id"] = s.parent_id;
  doc["agent"] = s.agent;
  return json_text::dump_file(doc);
}

}  // namespace

TEST_F(SessionStore, CreateGivesIdDefaultNameAndTimes) {
  Session s = create_session("", "m1", "plan", "p1", "explore");
  // The same shape serves as the file name, so an id is twelve lower-case hexadecimal digits and
  // nothing else.
  EXPECT_TRUE(std::regex_match(s.id, std::regex("[0-9a-f]{12}"))) << s.id;
  EXPECT_TRUE(std::regex_match(s.name, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})"))) << s.name;
  // The default name must be the stamp of created_at itself. Taking the time twice could give two
  // different minutes when a session is created just as the minute changes.
  EXPECT_EQ(s.name, default_session_name(s.created_at));
  EXPECT_EQ(s.created_at, s.updated_at);
  EXPECT_NEAR(s.created_at, now_seconds(), 5);
  EXPECT_EQ(s.model, "m1");
  EXPECT_EQ(s.mode, "plan");
  EXPECT_EQ(s.parent_id, "p1");
  EXPECT_EQ(s.agent, "explore");
  EXPECT_TRUE(s.messages.empty() && s.todos.empty() && s.compaction_summary.empty());
  EXPECT_EQ(create_session("Named").name, "Named");
  EXPECT_EQ(create_session().mode, "build");
  EXPECT_NE(create_session().id, create_session().id);
  // The stamp is in local time, hence the helper, and is padded with zeros: 9:05 becomes "09:05".
  EXPECT_EQ(default_session_name(local_time(2026, 12, 14, 9, 5)), "2026-12-14 09:05");
}

TEST_F(SessionStore, FileFormIsExact) {
  // Starts from an empty session rather than create_session, so members not set here, such as
  // mode, show their defaults in the file.
  Session s;
  s.id = "0123456789ab";
  s.name = "Größe – naïve \"quotes\"";
  s.messages = {msg("user", "line1\nline2\ttab \x01 \x7f 🙂"), Json{{"role", "assistant"}, {"content", nullptr}}};
  // A quarter is exact in binary, so the number has one short decimal form to compare with.
  s.created_at = 1765785600.25;
  s.model = "m";
  s.todos = {Json{{"content", "a"}, {"status", "pending"}}};
  save(s);
  std::string text = read(sessions() / "0123456789ab.json");
  // Pins the form byte by byte: two spaces per level, no line feed at the end, and text beyond
  // ASCII left as it is. Control character 0x01 is escaped while 0x7f is not. updated_at is set at
  // the time of the save, so it is taken from the session instead of being spelled out.
  std::string expected =
      "{\n"
      "  \"id\": \"0123456789ab\",\n"
      "  \"name\": \"Größe – naïve \\\"quotes\\\"\",\n"
      "  \"messages\": [\n"
      "    {\n"
      "      \"role\": \"user\",\n"
      "      \"content\": \"line1\\nline2\\ttab \\u0001 \x7f 🙂\"\n"
      "    },\n"
      "    {\n"
      "      \"role\": \"assistant\",\n"
      "      \"content\": null\n"
      "    }\n"
      "  ],\n"
      "  \"created_at\": 1765785600.25,\n"
      "  \"updated_at\": " +
      Json(s.updated_at).dump() +
      ",\n"
      "  \"model\": \"m\",\n"
      "  \"mode\": \"build\",\n"
      "  \"compaction_summary\": \"\",\n"
      "  \"todos\": [\n"
      "    {\n"
      "      \"content\": \"a\",\n"
      "      \"status\": \"pending\"\n"
      "    }\n"
      "  ],\n"
      "  \"parent_id\": \"\",\n"
      "  \"agent\": \"\"\n"
      "}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text, reference_text(s));
}

TEST(SessionFileText, WriterMatchesReferenceSerializer) {
  // Each entry aims at one kind of trouble: empty containers, control characters, keys beyond
  // ASCII, invalid UTF-8, float formatting, the ends of the 64-bit integer range and deep nesting.
  // The control string passes its length, 8, because it begins with a NUL that would otherwise end
  // it. The literal after \xff is split because the following "b" would be read as another
  // hexadecimal digit.
  const std::vector<Json> values = {
      Json::object(),
      Json::array(),
      Json{{"a", Json::array()}, {"b", Json::object()}, {"c", Json::array({1, -2, 3.5, true, false, nullptr})}},
      Json{{"ctl", std::string("\x00\x08\x0c\x1f\x7f\"\\/", 8)}},
      Json{{"ünïcode kéy", "日本語 \u2028 \xf0\x9f\x98\x80"}},
      Json{{"bad utf8", "a\xff" "b\xc3(" "c\xed\xa0\x80"}},
      Json{{"floats", Json::array({0.0, 1e-7, 1e16, 123456789.125, -0.5})}},
      Json{{"big", Json::array({std::numeric_limits<long long>::min(), std::numeric_limits<unsigned long long>::max()})}},
      Json{{"deep", Json{{"x", Json{{"y", Json::array({Json::array({"z"})})}}}}}},
  };
  for (const Json& v : values) {
    std::string out;
    store::json_io::write_value(out, v);
    // Both sides must also agree on how invalid UTF-8 is replaced, not only on layout.
    EXPECT_EQ(out, json_text::dump_file(v)) << v.dump();
  }
}

// The parser's library is opened on first use; its failures still name the
// file and say what is wrong in the library's own words.
TEST_F(SessionStore, ParseFileNamesTheFileAndTheCause) {
  simdjson::dom::parser parser;
  fs::path broken = fs::path(paths::data_dir()) / "broken.json";
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is parsed.
    std::ofstream(broken) << "{\"id\": [1, 2";
  }
  fs::path good = fs::path(paths::data_dir()) / "good.json";
  {
    std::ofstream(good) << "{\"id\": [1, 2]}";
  }
  // The result is turned into Json at once, since a simdjson document is only valid until its
  // parser parses again, and the same parser is used for the cases below.
  EXPECT_EQ(json_io::to_json(json_io::parse_file(parser, good)), Json::parse("{\"id\": [1, 2]}"));
  struct Case {
    fs::path file;
    std::string prefix;
  } cases[] = {{broken, "invalid JSON in " + broken.string() + ": "},
               {fs::path(paths::data_dir()) / "missing.json", "cannot read "}};
  for (const auto& c : cases) {
    try {
      json_io::parse_file(parser, c.file);
      ADD_FAILURE() << c.file << " parsed";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      EXPECT_EQ(what.substr(0, c.prefix.size()), c.prefix) << what;
      // Takes what follows the last ": " in the message; the 2 skips the colon and the space.
      std::string cause = what.substr(what.rfind(": ") + 2);
      EXPECT_GT(cause.size(), 10u) << what;  // a sentence of the library, not a bare code
      EXPECT_EQ(cause.find("error "), std::string::npos) << what;
    }
  }
}

TEST_F(SessionStore, SaveLoadRoundTrip) {
  // Uses values that differ from the defaults, "chat" instead of "build" for example, so a member
  // lost on the way cannot pass unnoticed.
  Session s = create_session("Round trip", "model-x", "chat", "parent1", "general");
  s.messages = {msg("system", "sys"), msg("user", "héllo\r\n"),
                Json{{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls", Json::array({Json{{"id", "c1"},
                                                      {"type", "function"},
                                                      {"function", Json{{"name", "read"}, {"arguments", "{}"}}}}})},
                     {"tokens", 1234}},
                Json{{"role", "assistant"}, {"content", "sum"}, {"summary", true}}};
  s.compaction_summary = "summary text";
  s.todos = {Json{{"content", "t"}, {"status", "in_progress"}}};
  save(s);
  std::optional<Session> back = load(s.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, s.id);
  EXPECT_EQ(back->name, s.name);
  EXPECT_EQ(back->messages, s.messages);
  EXPECT_EQ(back->created_at, s.created_at);
  EXPECT_EQ(back->updated_at, s.updated_at);
  EXPECT_EQ(back->model, "model-x");
  EXPECT_EQ(back->mode, "chat");
  EXPECT_EQ(back->compaction_summary, "summary text");
  EXPECT_EQ(back->todos, s.todos);
  EXPECT_EQ(back->parent_id, "parent1");
  EXPECT_EQ(back->agent, "general");
  // Member order inside messages survives.
  EXPECT_EQ(back->messages[2].begin().key(), "role");
  // Equal texts also cover what the comparisons above do not, such as the member order and the way
  // numbers are written.
  EXPECT_EQ(session_file_text(*back), session_file_text(s));
}

// A save hands the writer each message's shared file text instead of its
// JSON: the file must not differ by a byte, also where it is written out in
// chunks, and must read back as the same messages.
TEST_F(SessionStore, MessagesGivenAsTheirFileTextsAreWrittenByteForByteTheSame) {
  Session s = create_session("2026-01-02 03:04 - Texts", "m", "plan", "parent1", "explore");
  // The messages cover the places where a text could differ from the JSON: escapes, null content,
  // content that is not the last member, a nested member also called "content", invalid UTF-8 and
  // an object without members. The tool output is 3 << 20 = 3,145,728 bytes long.
  s.messages = {msg("system", "sys"), msg("user", "line1\nline2\ttab \x01 \x7f \xF0\x9F\x99\x82 \"q\" \\"),
                Json{{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls", Json::array({Json{{"id", "c1"},
                                                      {"type", "function"},
                                                      {"function", Json{{"name", "read"}, {"arguments", "{\"a\": 1}"}}}}})},
                     {"tokens", 1234}},
                Json{{"role", "tool"},
                     {"tool_call_id", "c1"},
                     {"content", std::string(3 << 20, 'o')},  // crosses the writer's chunks
                     {"status", Json{{"outcome", "error"}, {"exit_code", 3}, {"truncated", true}}}},
                Json{{"role", "assistant"}, {"content", "sum"}, {"summary", true}, {"nested", Json{{"deep", Json::array({1.5, -2})}}}},
                Json{{"role", "user"}, {"nested", Json{{"content", ""}}}, {"content", "\xFF invalid UTF-8"}},
                Json::object()};
  s.todos = {Json{{"content", "t"}, {"status", "in_progress"}}};
  Session t = s;
  t.messages.clear();
  std::vector<MessageTextPtr> texts;
  for (const Json& m : s.messages) {
    // The texts shared as bodies, as the conversation's records give them.
    auto content = m.find("content");
    if (content != m.end() && content->is_string()) {
      Json without = m;
      // Emptied rather than erased, so the member keeps its place and the body can be put back
      // there. In the message with a nested, empty "content" in front, the body must go into the
      // outer member and not into the first empty one. Messages with null or no content take the
      // other branch and are turned into text whole.
      without["content"] = "";
      texts.push_back(
          message_text(without, "content", std::make_shared<const std::string>(content->get<std::string>())));
    } else {
      texts.push_back(message_text(m));
    }
  }
  t.message_texts = MessageTexts(texts);

  // Taken before anything is written, and used as the reference for the text, the file and the
  // parsed copy.
  const std::string expected = session_file_text(s);
  EXPECT_EQ(session_file_text(t), expected);
  // Unlike save, this leaves updated_at alone; a new stamp would make the file differ from the
  // expected text.
  write_session(t);
  EXPECT_EQ(read(sessions() / (s.id + ".json")), expected);
  // Read back as the file holds them (the invalid byte replaced).
  const Json in_file = Json::parse(expected)["messages"];
  std::optional<Session> back = load(s.id);
  ASSERT_TRUE(back);
  EXPECT_TRUE(Json(back->messages) == in_file);
  // Does in memory what load does from disk: the messages are filled from the texts, and the texts
  // are dropped so that a session does not hold both.
  Session parsed = with_parsed_messages(t);
  EXPECT_TRUE(Json(parsed.messages) == in_file);
  EXPECT_TRUE(parsed.message_texts.empty());
  EXPECT_EQ(session_file_text(parsed), expected);
}

// Each save brings the runs of texts up to the conversation: a run whose
// messages kept their texts is the previous save's own, every other run holds
// the new texts, and the file is what the messages give, also after the
// conversation grew, changed in the middle or shrank (a compaction).
TEST(MessageTexts, UnchangedRunsAreKeptAndTheRestFollowTheConversation) {
  std::vector<Json> messages;
  std::vector<MessageTextPtr> texts;
  auto add = [&](const std::string& text) {
    messages.push_back(msg("user", text));
    texts.push_back(message_text(messages.back()));
  };
  // Two full runs and ten messages more, so three runs in all, the last one only partly filled.
  for (size_t i = 0; i < 2 * MessageTexts::RUN + 10; ++i) add("m" + std::to_string(i));
  MessageTexts runs;
  // Reads `texts` when called, so each update sees the changes made to the vector just before it.
  auto update = [&] { runs.update(texts.size(), [&](size_t i) -> const MessageTextPtr& { return texts[i]; }); };
  auto file_matches = [&] {
    Session by_text = create_session("x", "m");
    // Copied instead of created anew, because a second create_session would give another id and
    // the texts could not match.
    Session by_json = by_text;
    by_text.message_texts = runs;
    by_json.messages = messages;
    return session_file_text(by_text) == session_file_text(by_json);
  };
  update();
  ASSERT_EQ(runs.runs().size(), 3u);
  EXPECT_TRUE(file_matches());
  // Has to be a copy: update() changes the runs in place, and the checks below need the earlier
  // state.
  const auto before = runs.runs();

  update();  // nothing changed
  EXPECT_EQ(runs.runs(), before);

  // Index RUN + 3 lies in the second run and the appended message goes into the third, which held
  // ten. So the first run must be kept and the other two replaced.
  messages[MessageTexts::RUN + 3] = msg("user", "changed");
  // The text has to be renewed together with the message. The runs follow the texts alone, and an
  // old text would be written out as it stands.
  texts[MessageTexts::RUN + 3] = message_text(messages[MessageTexts::RUN + 3]);
  add("new");
  update();
  EXPECT_EQ(runs.runs()[0], before[0]);
  EXPECT_NE(runs.runs()[1], before[1]);
  EXPECT_NE(runs.runs()[2], before[2]);
  EXPECT_EQ(runs.size(), messages.size());
  EXPECT_TRUE(file_matches());

  // Shrinks to less than one run, so the surplus runs must go and the first must be cut to five
  // messages.
  messages.resize(5);
  texts.resize(5);
  update();
  EXPECT_EQ(runs.runs().size(), 1u);
  EXPECT_EQ(runs.size(), 5u);
  EXPECT_TRUE(file_matches());
}

TEST_F(SessionStore, SavingAgainMovesUpdatedAndListOrder) {
  Session a = create_session("A - first");
  Session b = create_session("B - second");
  save(a);
  save(b);
  double created = a.created_at;
  double first_update = a.updated_at;
  ASSERT_EQ(list_all().front().id, b.id);
  save(a);
  EXPECT_EQ(a.created_at, created);
  // Not strictly greater, because two saves can fall on the same clock reading.
  EXPECT_GE(a.updated_at, first_update);
  std::vector<Session> all = list_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, a.id);
  EXPECT_EQ(all[1].id, b.id);
}

TEST_F(SessionStore, LoadRules) {
  struct Case {
    const char* what;
    std::string text;
    bool loads;
  };
  // Loading is lenient about what is absent and strict about what is there. Every member but id
  // and name may be left out, while an unknown member, a wrong type or invalid UTF-8 refuses the
  // whole file.
  const std::vector<Case> cases = {
      {"minimal: defaults fill the rest", R"({"id": "abc", "name": "n"})", true},
      {"older file without parent_id and agent",
       R"({"id": "abc", "name": "n", "messages": [], "created_at": 1, "updated_at": 2, "model": "", "mode": "plan",
           "compaction_summary": "", "todos": []})",
       true},
      {"unknown member", R"({"id": "abc", "name": "n", "extra": 1})", false},
      {"missing id", R"({"name": "n"})", false},
      {"missing name", R"({"id": "abc"})", false},
      {"not JSON", "{\"id\": \"abc\", ", false},
      {"a list", R"([{"id": "abc", "name": "n"}])", false},
      {"id that leaves the folder", R"({"id": "../escape", "name": "n"})", false},
      {"message that is not an object", R"({"id": "abc", "name": "n", "messages": ["hi"]})", false},
      {"name that is not text", R"({"id": "abc", "name": 5})", false},
      {"invalid UTF-8", "{\"id\": \"abc\", \"name\": \"\xff\"}", false},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so nothing carries over from the one before.
    write(sessions() / "abc.json", c.text);
    std::optional<Session> s = load("abc");
    EXPECT_EQ(s.has_value(), c.loads) << c.what;
    if (s && c.loads) {
      EXPECT_EQ(s->id, "abc");
      EXPECT_EQ(s->parent_id, "");
      EXPECT_EQ(s->agent, "");
    }
  }
  // The integer 7 is accepted for a time, and the absent updated_at becomes 0 instead of copying
  // created_at.
  write(sessions() / "abc.json", R"({"id": "abc", "name": "n", "created_at": 7})");
  std::optional<Session> s = load("abc");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, "build");
  EXPECT_EQ(s->created_at, 7.0);
  EXPECT_EQ(s->updated_at, 0.0);
  EXPECT_FALSE(load("missing"));
}

TEST_F(SessionStore, IdsFromOutsideStayInTheFolder) {
  // A valid session file outside the sessions folder must not be reachable.
  write(dir_ / "outside.json", R"({"id": "outside", "name": "n"})");
  write(dir_ / "victim.json", "keep me");
  // The list holds path parts, the empty id, a space, an overlong id and one with a NUL inside.
  // That one is built with its length, 3, because as a C string it would end after "x" and look
  // valid.
  for (const std::string& id : std::vector<std::string>{"../outside", "..", ".", "", "a/b", "/etc/passwd", std::string("x\0y", 3), "sp ace", std::string(200, 'a')}) {
    EXPECT_FALSE(is_valid_session_id(id)) << id;
    EXPECT_FALSE(load(id)) << id;
    // Deleting with an invalid id does nothing and does not throw, just as loading returns
    // nothing; only save, further down, throws.
    EXPECT_NO_THROW(delete_session(id));
  }
  delete_session("../victim");
  // Joined to the sessions folder unchecked, "../victim" would have led to exactly this file.
  EXPECT_EQ(read(dir_ / "victim.json"), "keep me");
  EXPECT_EQ(set_session_title("../outside", "T"), "Error: session not found: ../outside");
  for (std::string id : {"0123456789ab", "my-session_2", "ABC"}) EXPECT_TRUE(is_valid_session_id(id)) << id;
  Session bad = create_session("x");
  // Two levels up from the sessions folder is the parent of the data directory, which is where the
  // last check looks.
  bad.id = "../../escape";
  EXPECT_THROW(save(bad), SessionError);
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.json"));
}

TEST_F(SessionStore, ListSkipsUnreadableAndCreatesFolder) {
  EXPECT_FALSE(fs::exists(sessions()));
  EXPECT_TRUE(list_all().empty());
  // Listing has a side effect: it makes the folder if it is absent, so a first start needs no
  // separate step.
  EXPECT_TRUE(fs::is_directory(sessions()));
  Session good = create_session("good - one");
  save(good);
  // One bad entry must not spoil the list. These are a document of the wrong type, a torn file, a
  // file with an unknown member, a valid session under another extension and a folder whose name
  // ends in .json.
  write(sessions() / "list.json", "[1, 2]");
  write(sessions() / "torn.json", "{\"id\": \"torn\", \"name\": \"x\", \"messa");
  write(sessions() / "extra.json", R"({"id": "extra", "name": "n", "future_member": true})");
  write(sessions() / "notes.txt", R"({"id": "notes", "name": "n"})");
  fs::create_directories(sessions() / "dir.json");
  std::vector<Session> all = list_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, good.id);
}

TEST_F(SessionStore, DeleteAndChildren) {
  Session parent = create_session("parent - p");
  save(parent);
  Session c1 = create_session("child 1", "", "build", parent.id, "explore");
  Session c2 = create_session("child 2", "", "build", parent.id, "general");
  Session other = create_session("other", "", "build", "someone-else");
  // Saved with an unrelated session in between, so the result shows both the filter by parent and
  // the order, newest save first.
  save(c1);
  save(other);
  save(c2);
  std::vector<Session> children = list_children(parent.id);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].id, c2.id);  // most recently saved first
  EXPECT_EQ(children[1].id, c1.id);
  delete_session(c1.id);
  EXPECT_FALSE(fs::exists(sessions() / (c1.id + ".json")));
  EXPECT_FALSE(load(c1.id));
  EXPECT_NO_THROW(delete_session(c1.id));  // already gone
  EXPECT_EQ(list_children(parent.id).size(), 1u);
}

TEST_F(SessionStore, SaveFailsWhenFolderCannotBeMade) {
  // A plain file in the folder's place makes creating the directory fail.
  write(sessions(), "a file where the folder should be");
  Session s = create_session("x");
  try {
    save(s);
    // FAIL returns from the test rather than throwing, so the handler below does not catch it.
    FAIL() << "save did not fail";
  } catch (const SessionError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create sessions directory " + sessions().string() + ": ", 0), 0u)
        << e.what();
  }
}

TEST_F(SessionStore, SaveLeavesNoTemporaryFiles) {
  Session s = create_session("t - x");
  s.messages = {msg("user", std::string(100000, 'x'))};
  save(s);
  // The second save replaces an existing file, which the first did not, so both ways of writing
  // are checked for leftovers.
  save(s);
  int files = 0;
  for (const auto& e : fs::directory_iterator(sessions())) {
    ++files;
    EXPECT_EQ(e.path().filename().string(), s.id + ".json");
  }
  EXPECT_EQ(files, 1);
}

TEST_F(SessionStore, CleanupRules) {
  // What happens to each file: kept, deleted (readable, but never answered
  // or never titled), or moved to the broken folder (unreadable).
  enum Fate { KEPT, DELETED, MOVED };
  struct Case {
    const char* file;
    std::string text;
    Fate fate;
  };
  // Completes a case with one question and one answer that has text, so that only the name or the
  // damage decides its fate.
  const std::string answered = R"("messages": [{"role": "user", "content": "q"}, {"role": "assistant", "content": "A"}])";
  // A file must be readable, titled and answered to stay. A bare time stamp counts as untitled
  // even with an answer, and null or blank assistant content does not count as an answer. An
  // unknown member is no reason to move a file here, although load refuses it: such a session may
  // belong to another build.
  const std::vector<Case> cases = {
      {"titled.json", R"({"id": "titled", "name": "2026-12-14 09:05 - Fix tests", )" + answered + "}", KEPT},
      {"plain_name.json", R"({"id": "plain", "name": "Parser work", )" + answered + "}", KEPT},
      {"extra_member.json", R"({"id": "x", "name": "Old build", "extra": 1, )" + answered + "}", KEPT},
      {"bare_stamp.json", R"({"id": "bare", "name": "2026-12-14 09:05", )" + answered + "}", DELETED},
      {"no_name.json", R"({"id": "noname", )" + answered + "}", MOVED},
      {"tool_calls_only.json",
       R"({"id": "t", "name": "Tools - only", "messages": [{"role": "user", "content": "q"},
          {"role": "assistant", "content": null, "tool_calls": [{"id": "1"}]}, {"role": "assistant", "content": " \n\t"}]})",
       DELETED},
      {"no_messages.json", R"({"id": "e", "name": "Empty - chat"})", DELETED},
      {"user_only.json", R"({"id": "u", "name": "User - only", "messages": [{"role": "user", "content": "hi"}]})", DELETED},
      {"list.json", "[1, 2, 3]", MOVED},
      {"torn.json", "{\"id\": \"torn\", \"na", MOVED},
      {"wrong_type.json", R"({"id": "w", "name": "Typed - wrong", "created_at": "yesterday", )" + answered + "}", MOVED},
      {"message_not_object.json", R"({"id": "m", "name": "Bad - msg", "messages": ["x", {"role": "assistant", "content": "A"}]})", MOVED},
      {"messages_not_list.json", R"({"id": "m", "name": "Bad - msgs", "messages": "assistant"})", MOVED},
  };
  for (const Case& c : cases) write(sessions() / c.file, c.text);
  write(sessions() / "notes.txt", "not a session");
  int deleted = 0, moved = 0;
  for (const Case& c : cases) {
    // The comparison adds 0 or 1, so the expected numbers follow the table: here 4 deleted and 6
    // moved.
    deleted += c.fate == DELETED;
    moved += c.fate == MOVED;
  }
  CleanupReport report;
  EXPECT_EQ(cleanup_invalid({}, &report), deleted);
  EXPECT_EQ(report.moved.size(), static_cast<size_t>(moved));
  EXPECT_TRUE(report.recovered.empty()) << "none of them is a file of ours cut short";
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(sessions() / c.file), c.fate == KEPT) << c.file;
    // A moved file keeps its full name and gets a suffix after a dot, so "list.json" is looked for
    // as "list.json." at the start of a name.
    bool in_broken = false;
    for (const auto& e : fs::directory_iterator(get_broken_sessions_dir()))
      in_broken |= e.path().filename().string().starts_with(std::string(c.file) + ".");
    EXPECT_EQ(in_broken, c.fate == MOVED) << c.file;
  }
  EXPECT_TRUE(fs::exists(sessions() / "notes.txt"));
  // The first run has left nothing to do. The report is passed in again with its entries, and its
  // size stays the same because cleanup adds to a report and does not clear it.
  EXPECT_EQ(cleanup_invalid({}, &report), 0);
  EXPECT_EQ(report.moved.size(), static_cast<size_t>(moved)) << "each file is reported once";
}

TEST_F(SessionStore, AFileCutShortKeepsItsMessagesUpToTheLastCompleteOne) {
  Session s = create_session("2026-01-02 03:04 - Long talk", "m", "plan");
  for (int i = 0; i < 400; ++i) s.messages.push_back(msg(i % 2 ? "assistant" : "user", "message " + std::to_string(i)));
  // The last message gets an object and a list of its own, so a closing bracket inside a message
  // cannot be taken for the message's end.
  s.messages.back()["nested"] = Json{{"deep", Json::array({1, 2})}};
  save(s);
  const std::string whole = read(sessions() / (s.id + ".json"));
  struct Cut {
    const char* where;
    size_t keep;              // bytes of the file left
    size_t messages;          // recovered
    std::string mode;         // "build" when the tail is lost
  };
  // A line feed, four spaces and a brace occur only where a message begins; anything nested is
  // indented further. Cutting at this point leaves the file ending with the closing brace and
  // comma of message 398.
  const size_t last_message = whole.rfind("\n    {", whole.find("message 399"));
  // Cutting three bytes takes off the last quote of the agent member, the line feed and the final
  // brace. The mode stands before them and survives as "plan". A cut inside the word "mode" loses
  // its value, so the default "build" returns while all 400 messages stay. A cut inside message
  // 399 drops that message as a whole.
  const std::vector<Cut> cuts = {
      {"three bytes short", whole.size() - 3, 400, "plan"},
      {"inside the tail", whole.find("\"mode\"") + 3, 400, "build"},
      {"inside the last message", whole.find("message 399"), 399, "build"},
      {"right after a message's end", last_message, 399, "build"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.where);
    std::optional<Session> r = recover_session_text(std::string_view(whole).substr(0, c.keep));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, s.id);
    EXPECT_EQ(r->name, s.name);
    ASSERT_EQ(r->messages.size(), c.messages);
    // The last recovered message is compared in full, because it is the one nearest the cut and
    // the likeliest to be incomplete.
    EXPECT_EQ(r->messages[c.messages - 1], s.messages[c.messages - 1]);
    EXPECT_EQ(r->mode, c.mode);
  }
  // Not ours, or nothing to recover.
  for (std::string_view junk : {std::string_view("\x00\x01garbage"), std::string_view(whole).substr(0, 20),
                                std::string_view("{\"id\": \"x\", \"name\": \"y\", \"messages\": [")})
    EXPECT_FALSE(recover_session_text(junk).has_value());

  // At start-up: the damaged file is kept aside, the session written back.
  write(sessions() / (s.id + ".json"), whole.substr(0, whole.size() - 3));
  CleanupReport report;
  cleanup_invalid({}, &report);
  ASSERT_EQ(report.moved.size(), 1u);
  // The damaged bytes are kept as they were, so whatever recovery could not use is still there.
  EXPECT_EQ(read(report.moved[0]), whole.substr(0, whole.size() - 3));
  ASSERT_EQ(report.recovered.size(), 1u);
  EXPECT_EQ(report.recovered[0].messages, 400u);
  // The recovered session is back under its own id and loads like any other.
  std::optional<Session> back = load(s.id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->messages.size(), 400u);
}

TEST_F(SessionStore, TheBrokenFolderKeepsFilesThirtyDays) {
  write(sessions() / "junk.json", "junk");
  CleanupReport report;
  cleanup_invalid({}, &report);
  ASSERT_EQ(report.moved.size(), 1u);
  fs::path kept = report.moved[0];
  write(get_broken_sessions_dir() / "old.json.1", "older junk");
  auto now = fs::file_time_type::clock::now();
  // The age is judged by the file's time, so it is set by hand to a day on either side of the
  // limit: 31 days for the file that goes, 29 for the one that stays.
  fs::last_write_time(get_broken_sessions_dir() / "old.json.1", now - std::chrono::hours(24 * 31));
  fs::last_write_time(kept, now - std::chrono::hours(24 * 29));
  cleanup_invalid();
  EXPECT_FALSE(fs::exists(get_broken_sessions_dir() / "old.json.1"));
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(SessionStore, NewUnnamedSessionIsCleanedEvenWithAnswers) {
  Session s = create_session();
  s.messages = {msg("user", "q"), msg("assistant", "a real answer")};
  save(s);
  // Its name is still the default time stamp, which counts as untitled, and the answer does not
  // make up for that.
  EXPECT_EQ(cleanup_invalid(), 1);
  EXPECT_FALSE(load(s.id));
}

TEST_F(SessionStore, SetSessionTitle) {
  EXPECT_EQ(set_session_title("000000000000", "Fix tests"), "Error: session not found: 000000000000");
  Session s = create_session("old");
  // A fixed local time lets the expected title be written out in full, whatever the time zone of
  // the machine.
  s.created_at = local_time(2026, 12, 14, 9, 5);
  save(s);
  EXPECT_EQ(set_session_title(s.id, "Fix tests"), "Title updated to: 2026-12-14 09:05 - Fix tests");
  // The title replaces the old name instead of being added to it: "old" is gone, and the stamp
  // comes from created_at, not from the time of the renaming.
  EXPECT_EQ(load(s.id)->name, "2026-12-14 09:05 - Fix tests");
  EXPECT_EQ(load(s.id)->created_at, s.created_at);

  // Without a creation time the current time stands in.
  Session timeless = create_session("t");
  timeless.created_at = 0;
  save(timeless);
  std::string answer = set_session_title(timeless.id, "Now");
  EXPECT_TRUE(std::regex_match(answer, std::regex(R"(Title updated to: \d{4}-\d{2}-\d{2} \d{2}:\d{2} - Now)"))) << answer;
}

// A creation time from a file that no date fits (hand-edited, or written by
// something else) is treated as missing instead of being converted blindly.
TEST_F(SessionStore, SetSessionTitleWithAnImpossibleCreationTime) {
  // The first three lie outside the range of a signed 64-bit integer, which ends near 9.2e18, so
  // converting them would be undefined. The last one fits, but is about 1.0e12 seconds or 32,000
  // years after 1970, and its year would not fit the four digits the pattern asks for.
  for (double created : {1e300, -1e300, 1e19, 253402300800.0 * 4}) {
    SCOPED_TRACE(created);
    Session s = create_session("old");
    s.created_at = created;
    save(s);
    std::string answer = set_session_title(s.id, "Odd");
    EXPECT_TRUE(std::regex_match(answer, std::regex(R"(Title updated to: \d{4}-\d{2}-\d{2} \d{2}:\d{2} - Odd)")))
        << answer;
    // Exact equality is right here, because a double is written with enough digits to read back as
    // the same value.
    EXPECT_EQ(load(s.id)->created_at, created) << "the stored time is left as it was";
  }
}

TEST_F(SessionStore, LargeSessionLoads) {
  Session s = create_session("big - one");
  std::string para;
  while (para.size() < 10000) para += "Some text with \"quotes\", ünïcode and a tab\t.\n";
  while (s.messages.size() * para.size() < 50'000'000) s.messages.push_back(msg("assistant", para));
  save(s);
  // The file is larger than the text it carries, since quotes, tabs and line feeds are escaped and
  // each message adds its own lines. With paragraphs of some 10,000 bytes that is about 5,000
  // messages.
  EXPECT_GT(fs::file_size(sessions() / (s.id + ".json")), 50'000'000u);
  std::optional<Session> back = load(s.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messages.size(), s.messages.size());
  // The last message is compared because it would be the first to suffer if reading stopped early.
  EXPECT_EQ(back->messages.back(), s.messages.back());
}
