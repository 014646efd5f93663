// Settings of the wrong type, as the user meets them: `zelkor run` refuses to
// start (status 2, the key named on stderr, nothing sent), the application
// says which key is wrong and never takes the wrong value for the user's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

namespace {

void write_config(const OneShot& data, const std::string& text) {
  std::ofstream(fs::path(data.data_dir()) / "config.json") << text;
}

}  // namespace

TEST(RunSettings, AWrongTypeEndsTheRunBeforeAnythingIsSent) {
  struct Case {
    std::string file;
    std::string key;
  } cases[] = {
      {R"({"model": "test-model", "provider_url": 12345, "provider_api_key": "sk-mine"})", "provider_url"},
      {R"({"model": ["test-model"], "provider_url": "URL", "provider_api_key": "k"})", "model"},
      {R"({"theme": 7, "model": "test-model", "provider_url": "URL", "provider_api_key": "k"})", "theme"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.set_default(answer({"should not be asked"}));
    OneShot zelkor(server);
    std::string file = c.file;
    if (auto at = file.find("URL"); at != std::string::npos) file.replace(at, 3, server.url("/v1"));
    write_config(zelkor, file);
    auto r = zelkor.run({"hi"});
    EXPECT_EQ(r.exit_code, 2) << c.key << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_NE(r.err.find("\"" + c.key + "\" must be a string"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sk-mine"), std::string::npos) << r.err;
    EXPECT_EQ(server.request_count(), 0u) << c.key;
    // The file is left for the user to fix.
    EXPECT_EQ(read_text_file(zelkor.data_dir() + "/config.json"), file);
  }
}

// In the application: a notification names the key; the user's key is not
// sent to the built-in gateway, and the file keeps the value to be fixed.
TEST(RunSettings, TheApplicationNamesAWrongTypedKey) {
  FakeServer server;
  OneShot data(server, "test-model", "app-settings");
  const std::string file = R"({"model": "test-model", "provider_url": 12345, "provider_api_key": "sk-mine"})";
  write_config(data, file);
  Tmux tmux(120, 30,
            "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.data_dir() +
                " ZELKOR_CATALOG_URL=" + server.url("/catalog") + " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt");
  tmux.type(shell_quote(zelkor_binary()) + "; echo EXIT=$?");
  tmux.enter();
  std::string s = tmux.wait_for("must be a string", true, 10);
  EXPECT_NE(s.find("provider_url"), std::string::npos) << s;
  EXPECT_NE(s.find("gateway"), std::string::npos) << s;
  tmux.keys("C-q");
  tmux.wait_for("EXIT=0");
  EXPECT_EQ(read_text_file(data.data_dir() + "/config.json"), file);
}
