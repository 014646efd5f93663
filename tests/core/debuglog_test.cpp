/*
 * Takes the log from off to on within one process, writes records from the main thread, a caught
 * exception and a named worker, then reads the file back and checks its text and permissions. The
 * directory variable has to be set before setup, and the worker joined before the file is read.
 */
#include "core/debuglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

// The log is process-wide and can only be switched on once, so one test
// covers the whole record format.
TEST(DebugLog, RecordsAndFailures) {
  fs::path dir = fs::temp_directory_path() / ("zelkor-log-" + std::to_string(::getpid()));
  // A leftover directory from an earlier process with the same PID would mix old records into the
  // text.
  fs::remove_all(dir);
  setenv("ZELKOR_LOG_DIR", dir.c_str(), 1);
  EXPECT_EQ(zelkor::debuglog::log_file_path(), (dir / "zelkor.log").string());
  // Setup with false reports false and does not use up the one chance to switch on.
  EXPECT_FALSE(zelkor::debuglog::setup(false, {"zelkor"}));
  zelkor::log("dropped while off");
  ASSERT_TRUE(zelkor::debuglog::setup(true, {"/usr/bin/zelkor", "--log", "run", "x"}));
  zelkor::log("hello", zelkor::debuglog::Level::WARNING);
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // No exception is passed in, so this must run inside the handler, where the current one can
    // still be reached.
    zelkor::log_exception("settings_load");
  }
  std::thread([] {
    zelkor::debuglog::set_thread_name("worker-7");
    zelkor::log("from a worker");
  }).join();

  // The log is still on here, so records must reach the file without waiting for a close.
  std::ifstream in(dir / "zelkor.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(text.find("dropped while off"), std::string::npos);
  EXPECT_NE(text.find("INFO [MainThread] zelkor:"), std::string::npos);
  EXPECT_NE(text.find("=== Zelkor debug log iniciado (PID " + std::to_string(::getpid()) + ") ==="), std::string::npos);
  EXPECT_NE(text.find("Command: /usr/bin/zelkor --log run x"), std::string::npos);
  EXPECT_NE(text.find("DEBUG [MainThread] zelkor:"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARNING \[MainThread\] zelkor:\d+ hello\n)")));
  EXPECT_NE(text.find("ERROR [MainThread] zelkor:"), std::string::npos);
  EXPECT_NE(text.find("[settings_load]\nTraceback: std::runtime_error: boom"), std::string::npos);
  EXPECT_NE(text.find("[worker-7] zelkor:"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "zelkor.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unsetenv("ZELKOR_LOG_DIR");
  fs::remove_all(dir);
}
