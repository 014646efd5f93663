// A data directory as a user who has worked for a while would have it:
// many sessions, some damaged, some from an older build with a member this
// build does not know.
#include <gtest/gtest.h>

#include "store/session.h"
#include "store/temp_data_dir.h"
#include "tools/memory.h"

using namespace zelkor;
using namespace zelkor::store;
namespace fs = std::filesystem;

using LivedInDataDir = zelkor::testing::TempDataDir;

TEST_F(LivedInDataDir, TwoHundredSessions) {
  int good = 0, stale_names = 0, unanswered = 0;
  std::vector<std::string> phrase_ids;
  for (int i = 0; i < 200; ++i) {
    Session s = create_session("Task " + std::to_string(i) + " - work");
    s.id = "id" + std::to_string(1000 + i);  // predictable order for the memory results
    s.messages = {Json{{"role", "user"}, {"content", "request " + std::to_string(i)}}};
    if (i % 10 == 3) {
      s.name = default_session_name(s.created_at);  // never renamed
      ++stale_names;
    }
    if (i % 10 == 4) {
      ++unanswered;  // only a tool call
      s.messages.push_back(Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array()}});
    } else {
      s.messages.push_back(Json{{"role", "assistant"}, {"content", i % 7 == 0 ? "Answer with the Magic Phrase" : "ok"}});
    }
    save(s);
    if (i % 10 != 3 && i % 10 != 4) ++good;
  }
  // Damaged files and files of an older build.
  write(sessions() / "torn.json", "{\"id\": \"torn\", \"name\": \"T - t\", \"messages\": [");
  write(sessions() / "list.json", "[]");
  write(sessions() / "empty.json", "");
  for (int i = 0; i < 5; ++i) {
    write(sessions() / ("old" + std::to_string(i) + ".json"),
          R"({"id": "old)" + std::to_string(i) + R"(", "name": "Old - session", "legacy_flag": true,
              "messages": [{"role": "assistant", "content": "the magic phrase, long ago"}]})");
  }

  // File times a second apart, so "newest first" is well defined.
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 200; ++i)
    fs::last_write_time(sessions() / ("id" + std::to_string(1000 + i) + ".json"), now - std::chrono::seconds(1000 - i));
  for (const char* f : {"torn.json", "list.json", "empty.json"})
    fs::last_write_time(sessions() / f, now - std::chrono::seconds(20));
  for (int i = 0; i < 5; ++i)
    fs::last_write_time(sessions() / ("old" + std::to_string(i) + ".json"), now - std::chrono::seconds(10 - i));

  std::vector<Session> all = list_all();
  EXPECT_EQ(all.size(), 200u);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].updated_at, all[i].updated_at);

  // The memory tool reads the files directly: the older build's files count.
  tools::ToolContext context;
  context.sessions_dir = sessions();
  std::string found = tools::detail::_memory_execute(Json{{"query", "magic phrase"}, {"max_results", nullptr}}, context).text;
  // Only the 30 newest files are searched: the five old ones, the three
  // damaged ones and sessions 178 to 199, of which 182, 189 and 196 hold the
  // phrase. Results are ordered by session id.
  std::vector<size_t> at;
  for (const char* id : {"(id1182)", "(id1189)", "(id1196)", "(old0)", "(old4)"}) {
    at.push_back(found.find(id));
    EXPECT_NE(at.back(), std::string::npos) << id;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(found.find("(id1175)"), std::string::npos);  // holds the phrase but is older
  EXPECT_NE(found.find("Session: Old - session (old0)\nLines 1-1:\nassistant: the magic phrase, long ago\n"),
            std::string::npos);

  CleanupReport report;
  int removed = cleanup_invalid({}, &report);
  EXPECT_EQ(removed, stale_names + unanswered);
  EXPECT_EQ(report.moved.size(), 3u);  // the damaged files, kept aside
  EXPECT_EQ(list_all().size(), static_cast<size_t>(good));
  EXPECT_TRUE(fs::exists(sessions() / "old0.json"));  // answered and titled: kept, though unreadable here
}
