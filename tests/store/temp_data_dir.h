/*
 * Ties the life of one directory to one gtest test: set-up names it, empties it and exports it,
 * and tear-down withdraws the variable and deletes the tree. The static helpers read and write
 * whole files in binary mode, so bytes compare exactly.
 */
#pragma once
// A fresh data directory per test, through ZELKOR_DATA_DIR.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelkor::testing {

class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id separates test binaries running side by side.
    dir_ = std::filesystem::temp_directory_path() /
           ("zelkor-store-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // Clears leftovers of an interrupted run that had the same id.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    setenv("ZELKOR_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZELKOR_DATA_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path sessions() const { return dir_ / "sessions"; }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
};

}  // namespace zelkor::testing
