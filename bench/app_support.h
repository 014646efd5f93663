#pragma once
// What the whole-process benchmarks of the full-screen application share: a
// data folder whose settings name the scripted endpoint, and the scripted
// replies they measure with.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.h"

namespace zelkor::bench {

/// What the prompt input's placeholder (and the UI gallery's) shows once the
/// first usable frame is up.
inline constexpr const char* PLACEHOLDER_MARK = "message...";

/// A data folder of its own under the temporary folder, removed at the end.
struct DataDir {
  /// `extra`: more members of config.json, as JSON text after a comma.
  DataDir(const std::string& tag, const testing::FakeServer& server, const std::string& extra = {}) {
    path = std::filesystem::temp_directory_path() / ("zelkor-app-bench-" + tag + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    std::ofstream(path / "config.json") << R"({"model": "bench-model", "provider_url": ")" << server.url("/v1")
                                        << R"(", "provider_api_key": "k")" << extra << "}";
  }
  ~DataDir() { std::filesystem::remove_all(path); }
  /// The application's environment: this folder, the server's catalog, no
  /// update check.
  std::vector<std::pair<std::string, std::string>> env(const testing::FakeServer& server) const {
    return {{"ZELKOR_DATA_DIR", path.string()},
            {"ZELKOR_CATALOG_URL", server.url("/catalog")},
            {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/version.txt"}};
  }
  std::filesystem::path path;
};

/// The model list, after `delay_ms`.
inline testing::Reply models(int delay_ms = 0, long long context_length = 200000) {
  testing::Reply r = testing::status_reply(
      200, R"({"data":[{"id":"bench-model","context_length":)" + std::to_string(context_length) + "}]}");
  r.head_delay_ms = delay_ms;
  return r;
}

/// 20,000 chunks of 10 characters, in 200 pieces 50 ms apart: 200 KB over
/// 10 s, ending in " ZZEND".
inline testing::Reply long_stream() {
  testing::Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  for (int p = 0; p < 200; ++p) {
    std::string piece;
    for (int k = 0; k < 100; ++k) {
      int i = p * 100 + k;
      std::string word = (i % 12 == 11) ? "words\n    " : "word" + std::to_string(i % 10) + "     ";
      piece += "data: " + testing::content_chunk(word.substr(0, 10)) + "\n\n";
    }
    r.body.emplace_back(piece, p == 0 ? 0 : 50);
  }
  r.body.emplace_back("data: " + testing::content_chunk(" ZZEND") + "\n\ndata: " + testing::finish_chunk() +
                      "\n\ndata: [DONE]\n\n");
  return r;
}

}  // namespace zelkor::bench
