// Session files as found on disk (written by an older or newer version,
// edited by hand, cut off by a crash): loading, listing, the start-up
// clean-up, renaming, and a save of what was loaded, which must load back
// the same.
//
// Input: the bytes of one session file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"

#include "store/session.h"

namespace fs = std::filesystem;
using namespace zelkor::store;

namespace {

fs::path root;

using zelkor::fuzz::fail;

void same_or_fail(const Session& a, const Session& b, const char* when) {
  auto diff = [&](const char* field) { fail(std::string(when) + ": " + field + " differs after loading back"); };
  if (a.id != b.id) diff("id");
  if (a.name != b.name) diff("name");
  if (a.messages != b.messages) diff("messages");
  if (a.created_at != b.created_at) diff("created_at");
  if (a.updated_at != b.updated_at) diff("updated_at");
  if (a.model != b.model) diff("model");
  if (a.mode != b.mode) diff("mode");
  if (a.compaction_summary != b.compaction_summary) diff("compaction_summary");
  if (a.todos != b.todos) diff("todos");
  if (a.parent_id != b.parent_id) diff("parent_id");
  if (a.agent != b.agent) diff("agent");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = zelkor::fuzz::scratch_data_dir("session");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::path dir = get_sessions_dir();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  std::ofstream(dir / "fuzzed.json", std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                              static_cast<std::streamsize>(size));

  std::optional<Session> loaded = load("fuzzed");
  std::vector<Session> all = list_all();
  if (loaded && all.empty()) fail("list_all skipped a session that load reads");

  if (loaded) {
    // What was read must survive a save: same fields, a file that reads back.
    Session copy = *loaded;
    try {
      save(copy);
    } catch (const SessionError& e) {
      fail(std::string("save of a loaded session failed: ") + e.what());
    }
    std::optional<Session> back = load(copy.id);
    if (!back) fail("a saved session does not load");
    same_or_fail(copy, *back, "save");

    std::string answer = set_session_title(copy.id, "renamed");
    if (!answer.starts_with("Title updated to: ")) fail("set_session_title: " + answer);
    std::optional<Session> renamed = load(copy.id);
    if (!renamed || !renamed->name.ends_with(" - renamed")) fail("the new title did not stick");
  }
  (void)cleanup_invalid();
  return 0;
}
