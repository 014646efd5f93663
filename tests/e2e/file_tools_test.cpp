// The file tools through the one-shot run: a scripted model reads a file page
// by page, edits it, patches it, and every tool answer reaches the next
// request as the model would see it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the BOM, CR and LF bytes as they are on disk, which the checks on line ends
// depend on. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text of the tool message answering `call_id` in a recorded request.
std::string tool_result(const RecordedRequest& request, const std::string& call_id) {
  auto body = nlohmann::json::parse(request.body);
  // The defaults let messages without a role or a tool_call_id pass by instead of throwing.
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m.value("content", "");
  // A visible placeholder makes a failed comparison name the id that got no answer.
  return "<no tool message " + call_id + ">";
}

// `zelkor run PROMPT` with a data directory whose settings name the
// scripted server.
ProcessResult run_against(FakeServer& server, const TempDir& data, const std::string& prompt) {
  fs::create_directories(data.path());
  std::ofstream(fs::path(data.path()) / "config.json")
      << R"({"model": "test-model", "provider_url": ")" << server.url("/v1") << R"(", "provider_api_key": "k"})";
  std::map<std::string, std::optional<std::string>> env = {{"ZELKOR_DATA_DIR", data.path()},
                                                           {"ZELKOR_LOG", std::nullopt},
                                                           {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/version.txt"},
                                                           {"HTTPS_PROXY", std::nullopt},
                                                           {"HTTP_PROXY", std::nullopt}};
  return run_process({zelkor_binary(), "run", prompt}, env);
}

}  // namespace

TEST(FileToolsRun, ReadEditAndPatchInTheOneShotRun) {
  TempDir data{"e2e-data"}, work{"e2e-work"};
  fs::path src = fs::path(work.path()) / "app.py";
  std::string text;
  for (int i = 1; i <= 3000; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "def main():\r\n    return 1\r\n";
  std::ofstream(src, std::ios::binary) << "\xEF\xBB\xBF" << text;

  FakeServer server;
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  const std::string path = src.string();
  server.enqueue_for("/v1/chat/completions", tool_round(1, {{"read", {{"filePath", path}}}}));
  server.enqueue_for("/v1/chat/completions", tool_round(2, {{"read", {{"filePath", path}, {"offset", 2001}}}}));
  // Wrong indentation and LF line ends in oldString; the file has CRLF and a BOM.
  server.enqueue_for("/v1/chat/completions",
                     tool_round(3, {{"edit", {{"filePath", path}, {"oldString", "def main():\nreturn 1"}, {"newString", "def main():\n    return 0"}}},
                                 {"edit", {{"filePath", path}, {"oldString", "line"}, {"newString", "row"}}}}));
  std::string patch = "*** Begin Patch\n*** Add File: " + work.path() + "/new/b.txt\n+hello\n*** Update File: " + path +
                      "\n@@ def main():\n-    return 0\n+    return 42\n*** Delete File: " + work.path() +
                      "/gone.txt\n*** End Patch";
  std::ofstream(fs::path(work.path()) / "gone.txt") << "bye";
  server.enqueue_for("/v1/chat/completions", tool_round(4, {{"apply_patch", {{"patchText", patch}}}}));
  server.enqueue_for("/v1/chat/completions", answer({"Done."}));

  auto r = run_against(server, data, "fix main");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");

  std::vector<RecordedRequest> chats;
  for (const auto& q : server.requests())
    if (q.path.find("chat/completions") != std::string::npos) chats.push_back(q);
  ASSERT_EQ(chats.size(), 5u);
  std::string page1 = tool_result(chats[1], "r1_0");
  EXPECT_NE(page1.find("<content>\n1: \xEF\xBB\xBF" "line 1\n2: line 2\n"), std::string::npos) << page1.substr(0, 300);
  EXPECT_NE(page1.find("(Showing lines 1-2000 of 3002. Use offset=2001 to continue.)"), std::string::npos);
  std::string page2 = tool_result(chats[2], "r2_0");
  EXPECT_NE(page2.find("3002:     return 1\n(End of file - total 3002 lines)"), std::string::npos) << page2.substr(page2.size() - 300);
  EXPECT_TRUE(tool_result(chats[3], "r3_0").starts_with("Edited " + path + " successfully\nReplacements: 1\n"));
  EXPECT_EQ(tool_result(chats[3], "r3_1"),
            "Error: found multiple matches for oldString in " + path + ". Provide more surrounding lines or use replaceAll.");
  EXPECT_TRUE(tool_result(chats[4], "r4_0").starts_with("Applied patch sequentially:\nA " + work.path() +
                                                          "/new/b.txt\nM " + path + "\nD " + work.path() + "/gone.txt\n\n```diff\n"));

  std::string after = slurp(src);
  EXPECT_TRUE(after.starts_with("\xEF\xBB\xBF" "line 1\n"));  // the patch kept the BOM and wrote "\n" ends
  EXPECT_TRUE(after.ends_with("line 3000\ndef main():\n    return 42\n")) << after.substr(after.size() - 60);
  EXPECT_EQ(slurp(fs::path(work.path()) / "new/b.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(fs::path(work.path()) / "gone.txt"));
}

TEST(FileToolsRun, SpecialAndHugeFilesAreRefusedAtOnceAndSaidWhatTheyAre) {
  // edit and apply_patch on a device, a FIFO nobody writes to and a 2 GB
  // sparse file; read and grep on a link to itself and a 1 MB line: each
  // answers at once, says what the file is, and nothing grows without bound.
  TempDir data{"e2e-special-data"}, work{"e2e-special-work"}, big{"e2e-special-big"};
  fs::path fifo = fs::path(work.path()) / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path sparse = fs::path(big.path()) / "sparse.bin";
  {
    std::ofstream(sparse).close();
    fs::resize_file(sparse, 2ull << 30);
  }
  fs::path loop = fs::path(work.path()) / "loop";
  fs::create_symlink(loop, loop);
  std::ofstream(fs::path(work.path()) / "min.js") << "var a=1;" << std::string(1 << 20, 'x') << "\n";

  FakeServer server;
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  auto edit = [](const fs::path& p) {
    return nlohmann::json{{"filePath", p.string()}, {"oldString", "a"}, {"newString", "b"}};
  };
  std::string patch = "*** Begin Patch\n*** Update File: " + fifo.string() + "\n@@\n-a\n+b\n*** End Patch";
  server.enqueue_for("/v1/chat/completions", tool_round(1, {{"edit", edit("/dev/zero")}, {"edit", edit(fifo)},
                                                            {"edit", edit(sparse)}, {"apply_patch", {{"patchText", patch}}},
                                                            {"read", {{"filePath", loop.string()}}},
                                                            {"grep", {{"pattern", "var a"}, {"path", work.path()}}}}));
  server.enqueue_for("/v1/chat/completions", answer({"Done."}));
  auto r = run_against(server, data, "touch them");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<RecordedRequest> chats;
  for (const auto& q : server.requests())
    if (q.path.find("chat/completions") != std::string::npos) chats.push_back(q);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(tool_result(chats[1], "r1_0"), "Error executing edit: Not a regular file: /dev/zero");
  EXPECT_EQ(tool_result(chats[1], "r1_1"), "Error executing edit: Not a regular file: " + fifo.string());
  EXPECT_EQ(tool_result(chats[1], "r1_2"),
            "Error executing edit: File too large to edit: " + sparse.string() + " (2048.0 MiB; the limit is 50 MiB)");
  EXPECT_NE(tool_result(chats[1], "r1_3").find("Not a regular file: " + fifo.string()), std::string::npos)
      << tool_result(chats[1], "r1_3");
  EXPECT_EQ(tool_result(chats[1], "r1_4"), "Error: " + loop.string() + " is a symbolic link that loops");
  std::string grep = tool_result(chats[1], "r1_5");
  EXPECT_LT(grep.size(), 4000u) << grep.size();
  EXPECT_NE(grep.find("... (line truncated to 2000 chars)"), std::string::npos) << grep.substr(0, 300);
}

TEST(FileToolsRun, GrepStreamsAFileLargerThanTheProcessMayMap) {
  // A 1 GiB sparse file (text, then 1 GiB of zero bytes without a line break,
  // then text) searched by a run whose address space is limited to 384 MiB:
  // grep can only answer if it never holds the file, or its long line, whole.
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space at start-up, so no
  // such limit can be set for its build; the uninstrumented build checks it.
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  TempDir data{"e2e-stream-data"}, big{"e2e-stream-big"};
  fs::path sparse = fs::path(big.path()) / "sparse.log";
  const unsigned long long size = 1ull << 30;
  {
    std::ofstream out(sparse, std::ios::binary);
    out << "hit at the start\n";
  }
  fs::resize_file(sparse, size);
  {
    std::ofstream out(sparse, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(size));
    out << "\nno\nhit at the end\n";
  }
  FakeServer server;
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  server.enqueue_for("/v1/chat/completions", tool_round(1, {{"grep", {{"pattern", "hit"}, {"path", big.path()}}}}));
  server.enqueue_for("/v1/chat/completions", answer({"Done."}));
  fs::create_directories(data.path());
  std::ofstream(fs::path(data.path()) / "config.json")
      << R"({"model": "test-model", "provider_url": ")" << server.url("/v1") << R"(", "provider_api_key": "k"})";
  auto r = run_process({"/bin/sh", "-c", "ulimit -v 393216 && exec \"$@\"", "sh", zelkor_binary(), "run", "look"},
                       {{"ZELKOR_DATA_DIR", data.path()},
                        {"ZELKOR_LOG", std::nullopt},
                        {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/version.txt"},
                        {"HTTPS_PROXY", std::nullopt},
                        {"HTTP_PROXY", std::nullopt}},
                       120);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<RecordedRequest> chats;
  for (const auto& q : server.requests())
    if (q.path.find("chat/completions") != std::string::npos) chats.push_back(q);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(tool_result(chats[1], "r1_0"),
            "Found 2 matches\n\n" + sparse.string() + ":\n  Line 1: hit at the start\n  Line 4: hit at the end");
}
