#pragma once
// A fresh temporary folder per test, made the current working directory so
// that tests can use the relative paths a model would write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace zelkor::tools::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class FileToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelkor-filetools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string abs(const std::string& rel) const { return (dir_ / rel).string(); }

  void put(const std::string& rel, std::string_view bytes) const {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::string get(const std::string& rel) const {
    std::ifstream in(dir_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  bool exists(const std::string& rel) const { return fs::exists(dir_ / rel); }

  // Names in the folder, to check that no temporary file was left behind.
  std::vector<std::string> names(const std::string& rel = ".") const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / rel)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  fs::path old_cwd_;
};

}  // namespace zelkor::tools::testing
