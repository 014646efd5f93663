// apply_patch on a fresh scratch folder per input: the patch text is the
// input. Checks that nothing outside the scratch folder changes, that a
// patch refused as a whole leaves every file as it was, and that no
// temporary file is left behind.
//
// Patches may name any path (absolute paths and "~" are valid there), so
// inputs that could name a path outside the folder are skipped before they
// run: anything holding "..", "~", or a "/" right after a ":" (blanks and
// non-ASCII bytes between them ignored). What is left must stay inside; the
// sibling folder "outside" is the tripwire.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/file_ops.h"

namespace fs = std::filesystem;

namespace {

fs::path root;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every entry under `dir`, with the content of files, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_regular_file() && !it->is_symlink()) {
      std::ifstream f(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
    } else {
      out[rel] = it->is_directory() ? "<dir>" : "<other>";
    }
  }
  return out;
}

bool could_leave(std::string_view patch) {
  if (patch.find("..") != std::string_view::npos || patch.find('~') != std::string_view::npos) return true;
  for (size_t i = 0; i < patch.size(); ++i) {
    if (patch[i] != '/') continue;
    size_t j = i;
    while (j > 0 && (static_cast<unsigned char>(patch[j - 1]) <= 0x20 || static_cast<unsigned char>(patch[j - 1]) >= 0x80))
      --j;
    if (j > 0 && patch[j - 1] == ':') return true;
    if (j == 0) return true;  // a path at the very start
  }
  return false;
}

std::map<std::string, std::string> outside_before;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/zelkor_patch_fuzz.XXXXXX";
  if (!mkdtemp(tmpl)) fail("cannot create the scratch folder");
  root = tmpl;
  write(root / "outside" / "keep.txt", "outside the scratch folder\n");
  fs::create_directories(root / "outside" / "home");
  // "~" is filtered out; should a path still expand it, it lands in the tripwire.
  setenv("HOME", (root / "outside" / "home").c_str(), 1);
  outside_before = snapshot(root);
  std::atexit([] {
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string patch(reinterpret_cast<const char*>(data), size);
  if (could_leave(patch)) return -1;  // not added to the corpus

  const fs::path work = root / "work";
  std::error_code ec;
  fs::current_path(root, ec);
  fs::remove_all(work, ec);
  write(work / "a.txt", "alpha\nbeta\ngamma\n");
  write(work / "sub" / "b.txt", "one\r\ntwo\r\nthree");
  write(work / "bom.txt", "\xEF\xBB\xBF" "first\nsecond\n");
  if (::chdir(work.c_str()) != 0) fail("cannot enter the scratch folder");
  auto before = snapshot(work);

  std::string answer = zelkor::tools::detail::_apply_patch_execute(nlohmann::ordered_json{{"patchText", patch}}).text;
  if (answer.empty()) fail("empty answer");

  if (::chdir(root.c_str()) != 0) fail("cannot leave the scratch folder");
  auto outside_after = snapshot(root);
  for (auto it = outside_after.begin(); it != outside_after.end();) {
    if (it->first == "work" || it->first.starts_with("work/"))
      it = outside_after.erase(it);
    else
      ++it;
  }
  if (outside_after != outside_before) fail("the patch changed something outside the scratch folder");

  auto after = snapshot(work);
  if (answer.starts_with("Error:") && after != before) fail("a refused patch changed files: " + answer);
  if (patch.find(".tmp") == std::string::npos)
    for (const auto& [path, content] : after)
      if (path.ends_with(".tmp")) fail("temporary file left behind: " + path);
  return 0;
}
