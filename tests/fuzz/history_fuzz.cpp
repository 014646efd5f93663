// The prompt history file as found on disk (damaged lines, lines cut off, no
// final line feed, foreign line breaks): loading it, reading its last entry,
// and appending to it, which must never swallow or garble the new entry.
//
// Input: the bytes of the history file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"

#include "store/history.h"
#include "text/lines.h"

using namespace zelkor::store::detail;

namespace fs = std::filesystem;
using namespace zelkor::store;

namespace {

fs::path root;

using zelkor::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = zelkor::fuzz::scratch_data_dir("history");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::path file = history_file();
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  std::vector<std::string> entries = load_history();
  if (entries.size() > MAX_HISTORY) fail("more than MAX_HISTORY entries");
  for (const auto& e : entries)
    if (zelkor::text::strip(e).empty()) fail("a blank entry was loaded");
  (void)_last_entry();
  (void)_count_lines();

  // Whatever the file held, a new prompt is the last entry afterwards, and
  // the entries before it are still there.
  const std::string prompt = "fuzz prompt \xC3\xA9";
  append_history(prompt);
  std::vector<std::string> after = load_history();
  if (after.empty() || after.back() != prompt) fail("the appended prompt is not the last entry");
  if (_last_entry() != prompt) fail("_last_entry does not see the appended prompt");
  if (!entries.empty() && entries.back() != prompt) {
    // Entries before the new one are kept (the rewrite keeps the last 50).
    size_t keep = std::min(entries.size(), MAX_HISTORY - 1);
    std::vector<std::string> tail(entries.end() - static_cast<long>(keep), entries.end());
    std::vector<std::string> now(after.end() - 1 - static_cast<long>(std::min(keep, after.size() - 1)), after.end() - 1);
    if (now != tail) fail("appending changed the earlier entries");
  }
  return 0;
}
