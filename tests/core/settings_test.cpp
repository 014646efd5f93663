#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/debuglog.h"
#include "core/paths.h"
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using zelkor::Settings;

namespace {

class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("zelkor-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an earlier process with the same id may have left, and does not create the
    // directory: making it with the right modes is part of what load() is tested for.
    fs::remove_all(dir_);
    setenv("ZELKOR_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZELKOR_DATA_DIR");
    fs::remove_all(dir_);
  }
  std::string read_config() {
    std::ifstream in(dir_ / "config.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_config(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.json") << text;
  }
  fs::path dir_;
};

// The exact bytes of a default file: two-space indent, this key order and no newline at the end.
// Tests compare whole files with it, so a change of layout or of a default shows up here.
std::string defaults_text() {
  return "{\n  \"theme\": \"quorvane-dark\",\n  \"model\": \"mimo-v2.5-free\",\n  \"provider_url\": \"" +
         zelkor::DEFAULT_PROVIDER_URL() + "\",\n  \"provider_api_key\": \"" + zelkor::DEFAULT_PROVIDER_KEY() +
         "\"\n}";
}

}  // namespace

TEST_F(TempDataDir, FirstLoadWritesDefaultsPrivately) {
  Settings s = Settings::load();
  EXPECT_EQ(s.effective("model"), "mimo-v2.5-free");
  EXPECT_EQ(read_config(), defaults_text());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory holds conversations and the key: its owner's only.
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TempDataDir, DataDirectoryIsCreatedPrivateWithItsParents) {
  struct stat st {};
  // Joining an empty last part is what adds the slash. Creation must still give "b" itself mode
  // 0700, not stop at an empty final name.
  setenv("ZELKOR_DATA_DIR", (dir_ / "a" / "b" / "").c_str(), 1);  // a trailing slash too
  Settings::load();
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory the user made keeps the modes it has.
  fs::create_directories(dir_ / "mine");
  // Owner all plus group read and execute is 0750, which differs from the 0700 of a directory
  // load() creates, so a mode change would be seen.
  fs::permissions(dir_ / "mine", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  setenv("ZELKOR_DATA_DIR", (dir_ / "mine").c_str(), 1);
  Settings::load();
  ASSERT_EQ(::stat((dir_ / "mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A file that cannot be used is replaced by the defaults, but the user's
// endpoint and key in it are not lost: it is kept beside, and the user told.
TEST_F(TempDataDir, BrokenFileIsKeptBeside) {
  // The object is never closed, so it stays invalid JSON after a digit is added. The digit makes
  // the three rounds differ, which lets each kept copy be matched to its own round.
  const std::string broken = R"({"provider_url": "https://mine.example/v1", "provider_api_key": "sk-mine",)";
  std::vector<fs::path> kept;
  for (int i = 0; i < 3; ++i) {
    write_config(broken + std::to_string(i));
    ::testing::internal::CaptureStderr();
    Settings s = Settings::load();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.effective("model"), "mimo-v2.5-free");
    EXPECT_EQ(read_config(), defaults_text());
    // One line on stderr naming where the file went, without its content.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("not valid JSON"), std::string::npos) << err;
    EXPECT_EQ(err.find("sk-mine"), std::string::npos) << err;
    size_t at = err.find("kept it as ");
    ASSERT_NE(at, std::string::npos) << err;
    // "kept it as " is 11 characters long, so the path starts at at + 11 and runs to the next
    // space. This holds only while the temporary directory has no space in its path.
    fs::path where = err.substr(at + 11, err.find(' ', at + 11) - at - 11);
    kept.push_back(where);
    std::ifstream in(where);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), broken + std::to_string(i)) << where;
  }
  // The first keeps the plain name; later ones get a time stamp and never
  // overwrite an earlier one.
  EXPECT_EQ(kept[0], dir_ / "config.json.broken");
  EXPECT_TRUE(kept[1].filename().string().starts_with("config.json.broken-")) << kept[1];
  // The second and third rounds may fall within the same second, so the name needs more than a
  // time stamp of whole seconds to stay unique.
  EXPECT_NE(kept[1], kept[2]);
}

// The debug log names the kind and place of a syntax error, never the bytes
// around it. The log can be switched on once per process, so a fresh child
// process does it.
TEST_F(TempDataDir, BrokenFileLeavesItsTextOutOfTheDebugLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it finds the parent's
  // folder in the environment.
  if (!getenv("ZELKOR_TEST_PARENT_LOG_DIR")) setenv("ZELKOR_TEST_PARENT_LOG_DIR", (dir_ / "log").c_str(), 1);
  fs::path log_dir = getenv("ZELKOR_TEST_PARENT_LOG_DIR");
  const std::string broken = R"({"provider_api_key": "sk-secret-4242" "model": 1})";
  EXPECT_EXIT(
      {
        setenv("ZELKOR_LOG_DIR", log_dir.c_str(), 1);
        zelkor::debuglog::setup(true, {"zelkor", "--log"});
        write_config(broken);
        Settings::load();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(log_dir / "zelkor.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  unsetenv("ZELKOR_TEST_PARENT_LOG_DIR");
  EXPECT_NE(log.find("[settings_load]"), std::string::npos) << log;
  EXPECT_NE(log.find("config.json is not valid JSON (error 101 at byte 45)"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-secret"), std::string::npos) << log;
}

TEST_F(TempDataDir, RepairsAndKeeps) {
  struct Case {
    const char* name;
    std::string file;
    std::string expected_file;  // empty: unchanged
    std::string model;
  } cases[] = {
      {"not json", "{broken", defaults_text(), "mimo-v2.5-free"},
      {"not an object", "[1,2]", defaults_text(), "mimo-v2.5-free"},
      {"unknown key kept", R"({"model": "m1", "colour": "red"})", R"({"model": "m1", "colour": "red"})", "m1"},
      {"only model stays as it is", R"({"model": "m2"})", R"({"model": "m2"})", "m2"},
  };
  for (const auto& c : cases) {
    write_config(c.file);
    Settings s = Settings::load();
    EXPECT_EQ(s.effective("model"), c.model) << c.name;
    EXPECT_EQ(read_config(), c.expected_file) << c.name;
    EXPECT_TRUE(s.problems.empty()) << c.name;
  }
}

// Members the program does not know (the MCP servers, a newer version's
// settings) survive every save, with their values and in their place; the
// four settings are written where the first of them stood.
TEST_F(TempDataDir, UnknownMembersAreKeptInTheirPlace) {
  const std::string servers = R"({"fs":{"command":"node","args":["server.js","stdio"],"env":{"KEY":"VALUE"}},"web":{"url":"https://h/mcp","timeout":1.5}})";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> keys;  // the saved file's top-level members in order
  } cases[] = {
      {"before the settings", R"({"mcp_servers": )" + servers + R"(, "model": "m", "zz": [1, 2.5, null, true]})",
       {"mcp_servers", "theme", "model", "provider_url", "provider_api_key", "zz"}},
      {"after them", R"({"theme": "nord", "model": "m", "mcp_servers": )" + servers + "}",
       {"theme", "model", "provider_url", "provider_api_key", "mcp_servers"}},
      {"alone", R"({"mcp_servers": )" + servers + "}",
       {"theme", "model", "provider_url", "provider_api_key", "mcp_servers"}},
  };
  for (const auto& c : cases) {
    write_config(c.file);
    Settings s = Settings::load();
    EXPECT_EQ(read_config(), c.file) << c.name << ": loading rewrote the file";
    ASSERT_TRUE(s.raw_member("mcp_servers")) << c.name;
    EXPECT_EQ(nlohmann::json::parse(*s.raw_member("mcp_servers")), nlohmann::json::parse(servers)) << c.name;
    EXPECT_FALSE(s.raw_member("absent")) << c.name;
    s.model = "changed";
    s.save();
    auto saved = nlohmann::ordered_json::parse(read_config());
    std::vector<std::string> keys;
    for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, c.keys) << c.name << "\n" << read_config();
    EXPECT_EQ(saved["mcp_servers"], nlohmann::ordered_json::parse(servers)) << c.name;
    EXPECT_EQ(saved["model"], "changed") << c.name;
    // And again after a reload: nothing is lost on the way.
    Settings again = Settings::load();
    again.save();
    EXPECT_EQ(nlohmann::ordered_json::parse(read_config()), saved) << c.name;
  }
  // Without unknown members the file is written as it always was.
  write_config(R"({"provider_url": "http://h/v1", "model": "m"})");
  Settings plain = Settings::load();
  plain.save();
  EXPECT_EQ(read_config(), "{\n  \"theme\": \"quorvane-dark\",\n  \"model\": \"m\",\n  \"provider_url\": \"http://h/v1\",\n"
                           "  \"provider_api_key\": \"" + zelkor::DEFAULT_PROVIDER_KEY() + "\"\n}");
}

// A setting of the wrong type is reported by its key and never used: its
// default applies, the file keeps the value until the user sets the field,
// and a key whose endpoint is unusable is not sent to the built-in gateway.
TEST_F(TempDataDir, WrongTypesAreReportedAndNeverUsed) {
  struct Case {
    std::string file;
    std::vector<std::string> keys;  // the problems, in order
    std::string endpoint, key, model;
  } cases[] = {
      {R"({"provider_url": 12345, "provider_api_key": "sk-mine", "model": "m"})", {"provider_url"},
       zelkor::DEFAULT_PROVIDER_URL(), zelkor::DEFAULT_PROVIDER_KEY(), "m"},
      {R"({"provider_url": "http://h/v1", "provider_api_key": ["sk"]})", {"provider_api_key"}, "http://h/v1",
       zelkor::DEFAULT_PROVIDER_KEY(), "mimo-v2.5-free"},
      {R"({"theme": true, "model": {"name": "m"}})", {"theme", "model"}, zelkor::DEFAULT_PROVIDER_URL(),
       zelkor::DEFAULT_PROVIDER_KEY(), "mimo-v2.5-free"},
      {R"({"model": null, "theme": "nord"})", {}, zelkor::DEFAULT_PROVIDER_URL(), zelkor::DEFAULT_PROVIDER_KEY(),
       "mimo-v2.5-free"},
  };
  for (const auto& c : cases) {
    write_config(c.file);
    Settings s = Settings::load();
    std::vector<std::string> keys;
    for (const auto& p : s.problems) {
      keys.push_back(p.key);
      EXPECT_NE(p.message.find("\"" + p.key + "\" must be a string, not "), std::string::npos) << p.message;
      EXPECT_NE(p.message.find("config.json"), std::string::npos) << p.message;
    }
    EXPECT_EQ(keys, c.keys) << c.file;
    EXPECT_EQ(s.endpoint(), c.endpoint) << c.file;
    EXPECT_EQ(s.api_key(), c.key) << c.file;
    EXPECT_EQ(s.effective("model"), c.model) << c.file;
    EXPECT_EQ(read_config(), c.file) << "loading rewrote the file";
    // Another setting saved: the wrong values stay for the user to fix.
    s.theme = "gruvbox";
    s.save();
    auto saved = nlohmann::json::parse(read_config());
    auto original = nlohmann::json::parse(c.file);
    for (const auto& k : c.keys) {
      if (k != "theme") {
        EXPECT_EQ(saved[k], original[k]) << k;
      }
    }
    if (original.contains("provider_api_key")) {
      EXPECT_EQ(saved["provider_api_key"], original["provider_api_key"]);
    }
    EXPECT_EQ(saved["theme"], "gruvbox");
  }
  // Setting the provider replaces what was wrong.
  write_config(R"({"provider_url": 12345, "provider_api_key": "sk-mine"})");
  Settings s = Settings::load();
  s.set_provider("http://mine/v1", "sk-new");
  EXPECT_TRUE(s.problems.empty());
  auto saved = nlohmann::json::parse(read_config());
  EXPECT_EQ(saved["provider_url"], "http://mine/v1");
  EXPECT_EQ(saved["provider_api_key"], "sk-new");
  Settings back = Settings::load();
  EXPECT_TRUE(back.problems.empty());
  EXPECT_EQ(back.endpoint(), "http://mine/v1");
}

TEST_F(TempDataDir, NonAsciiIsWrittenPlain) {
  Settings s = Settings::load();
  s.model = "modèle-✓";
  s.save();
  EXPECT_NE(read_config().find("\"model\": \"modèle-✓\""), std::string::npos);
  EXPECT_EQ(Settings::load().model, "modèle-✓");
}

TEST_F(TempDataDir, Providers) {
  Settings s = Settings::load();
  // The URL is trimmed and the file saved by this call alone, as no save() follows. With an empty
  // key the member stays empty while api_key() and the file both give the default key.
  s.set_provider("  http://localhost:8080/v1 ", "");
  EXPECT_EQ(s.provider_url, "http://localhost:8080/v1");
  EXPECT_EQ(s.provider_api_key, "");
  EXPECT_EQ(s.api_key(), zelkor::DEFAULT_PROVIDER_KEY());
  EXPECT_FALSE(s.uses_default_provider());
  EXPECT_NE(read_config().find("\"provider_api_key\": \"" + zelkor::DEFAULT_PROVIDER_KEY() + "\""), std::string::npos);

  // Naming the default URL explicitly counts as going back to the default: both members are
  // cleared, "secret" is dropped, and the file equals a fresh one.
  s.set_provider(zelkor::DEFAULT_PROVIDER_URL(), "secret");
  EXPECT_EQ(s.provider_url, "");
  EXPECT_EQ(s.provider_api_key, "");
  EXPECT_TRUE(s.uses_default_provider());
  EXPECT_EQ(read_config(), defaults_text());
  EXPECT_EQ(s.effective("nonsense"), "");
}

TEST_F(TempDataDir, UnwritableDirectoryFails) {
  // Permission bits do not stop root, so that branch needs a path that cannot exist for anyone: a
  // directory below a regular file.
  if (::geteuid() == 0) {
    // root writes anywhere; use a path below a regular file instead
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    setenv("ZELKOR_DATA_DIR", (dir_ / "file" / "sub").c_str(), 1);
  } else {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_THROW(Settings::load(), std::system_error);
  // Gives back write permission, without which TearDown could not delete the directory's contents.
  fs::permissions(dir_, fs::perms::owner_all);
}

// Rules in order of precedence: ZELKOR_DATA_DIR with "~" expanded, then XDG_CONFIG_HOME, then
// .config under HOME. An empty ZELKOR_DATA_DIR counts as unset. The middle checks are skipped for
// a portable setup, where they need not hold.
TEST(Paths, DataDirectoryRules) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  setenv("ZELKOR_DATA_DIR", "~/zelkor-test-data", 1);
  EXPECT_EQ(zelkor::paths::data_dir(), fs::weakly_canonical(fs::path(home) / "zelkor-test-data"));
  setenv("ZELKOR_DATA_DIR", "", 1);
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-here", 1);
  if (!zelkor::paths::is_portable()) {
    EXPECT_EQ(zelkor::paths::data_dir(), fs::path("/tmp/xdg-here/zelkor-tui"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(zelkor::paths::data_dir(), fs::path(home) / ".config" / "zelkor-tui");
  }
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("ZELKOR_DATA_DIR");
  EXPECT_EQ(zelkor::paths::config_file().filename(), "config.json");
}
