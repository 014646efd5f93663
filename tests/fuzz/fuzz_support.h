#pragma once
// Small helpers shared by the fuzz targets.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zelkor::fuzz {

/// A finding: the message, then an abort, which libFuzzer reports with the input.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

/// A fresh data folder for this process, made the program's data directory
/// and removed at exit.
inline std::filesystem::path scratch_data_dir(const std::string& tag) {
  static std::filesystem::path root;
  std::string tmpl = "/tmp/zelkor_" + tag + "_fuzz.XXXXXX";
  if (!mkdtemp(tmpl.data())) fail("cannot create the data folder");
  root = tmpl;
  setenv("ZELKOR_DATA_DIR", root.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return root;
}

}  // namespace zelkor::fuzz
