// The program as users get it: installed with `cmake --install` under a
// scratch prefix, and unpacked from the Debian package that cpack builds.
// The installed executable must find its prompts and its highlighting module
// in the installed tree (not in the build tree it came from), and run from any
// working folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/fake_server.h"
#include "support/process.h"
#include "support/tmux.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

namespace {

const std::string MARKER = "INSTALLED-TREE-PROMPT-MARKER";

ProcessResult sh(const std::string& command, double timeout_s = 300) {
  return run_process({"/bin/sh", "-c", command}, {}, timeout_s);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What an installed tree must hold, relative to its prefix.
void expect_layout(const fs::path& prefix) {
  for (const char* f : {"bin/zelkor", "lib/zelkor/libzelkor_highlight.so", "share/zelkor/prompts/system.txt",
                        "share/zelkor/prompts/explore.txt", "share/man/man1/zelkor.1.gz",
                        "share/doc/zelkor/html-entities.NOTICE"})
    EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;
  // The man page is a valid gzip of a manual page that names the commands.
  auto man = sh("gzip -dc " + shell_quote((prefix / "share/man/man1/zelkor.1.gz").string()));
  EXPECT_EQ(man.exit_code, 0);
  EXPECT_TRUE(man.out.starts_with(".TH ZELKOR 1")) << man.out.substr(0, 80);
  for (const char* s : {"zelkor run", "ZELKOR_DATA_DIR", "config.json", "1.6.6"})
    EXPECT_NE(man.out.find(s), std::string::npos) << s;
  // Nothing of the build tree is left beside the executable.
  EXPECT_FALSE(fs::exists(prefix / "bin/prompts"));
  EXPECT_FALSE(fs::exists(prefix / "bin/libzelkor_highlight.so"));
}

// `help`, then a `run` with a tool round (a read relative to the working
// folder and a subagent, whose instructions come from the prompt files)
// from a working folder of its own.
void expect_working_program(const fs::path& prefix) {
  const std::string exe = (prefix / "bin/zelkor").string();
  // A line of our own in the installed prompt shows where it was read from.
  std::ofstream(prefix / "share/zelkor/prompts/explore.txt", std::ios::app) << "\n" << MARKER << "\n";

  TempDir data("install-data");
  TempDir work("install-work");
  std::ofstream(fs::path(work.path()) / "notes.txt") << "the notes of the working folder\n";
  std::map<std::string, std::optional<std::string>> env = {
      {"ZELKOR_DATA_DIR", data.path()}, {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/version.txt"},
      {"ZELKOR_LOG", std::nullopt},     {"ZELKOR_HIGHLIGHT_MODULE", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},    {"HTTP_PROXY", std::nullopt}};

  auto help = run_process({"/usr/bin/env", "-C", work.path(), exe, "help"}, env);
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.out.find("Version: v1.6.6"), std::string::npos) << help.out;

  FakeServer server;
  env["ZELKOR_CATALOG_URL"] = server.url("/catalog");
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  Reply calls;
  calls.body = sse({tool_call_chunk(0, "r1", "read", R"({"filePath": "notes.txt"})"),
                    tool_call_chunk(1, "t1", "task",
                                    R"({"description": "Look", "prompt": "Look around", "subagent_type": "explore"})"),
                    finish_chunk("tool_calls"), "[DONE]"});
  server.enqueue_for("/v1/chat/completions", calls);
  server.enqueue_for("/v1/chat/completions", answer({"Looked."}));
  server.enqueue_for("/v1/chat/completions", answer({"All done."}));
  std::ofstream(fs::path(data.path()) / "config.json")
      << R"({"model": "test-model", "provider_url": ")" << server.url("/v1") << R"(", "provider_api_key": "k"})";

  auto run = run_process({"/usr/bin/env", "-C", work.path(), exe, "run", "look", "around"}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "All done.\n");
  std::vector<nlohmann::json> chats;
  for (const auto& r : server.requests())
    if (r.path.ends_with("/chat/completions")) chats.push_back(nlohmann::json::parse(r.body));
  ASSERT_EQ(chats.size(), 3u);
  // The subagent's instructions are the installed prompt file.
  std::string child_system = chats[1]["messages"][0]["content"];
  EXPECT_NE(child_system.find(MARKER), std::string::npos) << child_system.substr(0, 200);
  // The relative path was read in the working folder; both results went back.
  auto last = chats[2]["messages"];
  ASSERT_EQ(last.size(), 4u) << last.dump();
  EXPECT_NE(last[2]["content"].get<std::string>().find("the notes of the working folder"), std::string::npos)
      << last[2].dump();
  EXPECT_EQ(last[3]["content"], "Looked.");

  // On a terminal, code in the answer is highlighted by the installed module.
  TempDir logs("install-logs");
  FakeServer code_server;
  code_server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  code_server.set_default(answer({"```cpp\nint main() { return 0; }\n```\n\nEND-OF-ANSWER\n"}));
  std::ofstream(fs::path(data.path()) / "config.json")
      << R"({"model": "test-model", "provider_url": ")" << code_server.url("/v1") << R"(", "provider_api_key": "k"})";
  Tmux t(80, 24, "TERM=xterm-256color COLORTERM=truecolor");
  t.type("cd " + shell_quote(work.path()) + " && ZELKOR_DATA_DIR=" + shell_quote(data.path()) +
         " ZELKOR_CATALOG_URL=" + code_server.url("/catalog") +
         " ZELKOR_VERSION_URL=http://127.0.0.1:9/v ZELKOR_LOG=1 ZELKOR_LOG_DIR=" + shell_quote(logs.path()) + " " +
         shell_quote(exe) + " run show; echo EXIT=$?");
  t.enter();
  ASSERT_TRUE(t.appears("EXIT=0")) << t.screen();
  std::string log = read_file(fs::path(logs.path()) / "zelkor.log");
  std::string expected = (prefix / "bin/../lib/zelkor/libzelkor_highlight.so").string();
  EXPECT_NE(log.find("highlight module loaded: " + expected), std::string::npos) << log;
  EXPECT_NE(t.screen(true).find("38;2;"), std::string::npos) << "the code is coloured";
}

// The shared libraries an ELF file asks for itself (not those of its
// libraries), as the loader resolves them.
std::set<std::string> needed_libraries(const fs::path& elf) {
  std::string q = shell_quote(elf.string());
  auto r = sh("objdump -p " + q + " | awk '$1 == \"NEEDED\" {print $2}' > " + q + ".needed; ldd " + q +
              " | awk 'NR == FNR {n[$1] = 1; next} $2 == \"=>\" && ($1 in n) {print $3}' " + q + ".needed -; rm -f " +
              q + ".needed");
  std::set<std::string> libs;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) libs.insert(l);
  return libs;
}

// The package that holds a library file. The package database may know it
// under /lib or /usr/lib (merged /usr), by its link or its target.
std::string owner_of(const std::string& lib) {
  std::string q = shell_quote(lib);
  auto r = sh("for p in " + q + " \"$(readlink -f " + q + ")\"; do for c in \"$p\" \"/usr$p\" \"${p#/usr}\"; do " +
              "dpkg-query -S \"$c\" 2>/dev/null && exit 0; done; done");
  return r.out.substr(0, r.out.find(':'));
}

}  // namespace

TEST(Install, ScratchPrefixGivesAWorkingProgram) {
  TempDir prefix("install-prefix");
  auto r = run_process({CMAKE_COMMAND, "--install", ZELKOR_BUILD_DIR, "--prefix", prefix.path()}, {}, 300);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_layout(prefix.path());
  expect_working_program(prefix.path());
}

TEST(Install, DebianPackageUnpacksToAWorkingProgram) {
  TempDir out("install-package");
  auto r = run_process({CPACK_COMMAND, "--config", std::string(ZELKOR_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                        out.path()},
                       {}, 600);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path deb = fs::path(out.path()) / "zelkor_1.6.6_amd64.deb";
  ASSERT_TRUE(fs::is_regular_file(deb)) << r.out;

  // The package's dependencies are those of the libraries its files link:
  // every library either ELF file needs is provided by a package it depends on.
  auto depends = sh("dpkg-deb -f " + shell_quote(deb.string()) + " Depends");
  ASSERT_EQ(depends.exit_code, 0) << depends.err;
  EXPECT_NE(depends.out.find("libcurl4"), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("libc6"), std::string::npos) << depends.out;

  fs::path root = fs::path(out.path()) / "root";
  auto x = sh("dpkg-deb -x " + shell_quote(deb.string()) + " " + shell_quote(root.string()));
  ASSERT_EQ(x.exit_code, 0) << x.err;
  fs::path prefix = root / "usr";
  expect_layout(prefix);
  for (const char* elf : {"bin/zelkor", "lib/zelkor/libzelkor_highlight.so"}) {
    auto libs = needed_libraries(prefix / elf);
    EXPECT_FALSE(libs.empty()) << elf;
    for (const auto& lib : libs) {
      std::string pkg = owner_of(lib);
      ASSERT_FALSE(pkg.empty()) << lib;
      EXPECT_NE(depends.out.find(pkg), std::string::npos) << elf << " needs " << lib << " from " << pkg
                                                          << ", not in Depends: " << depends.out;
    }
  }
  // Libraries the program opens only when a command needs them are not linked,
  // and the package depends on them all the same.
  std::istringstream opened(ZELKOR_RUNTIME_LIBRARIES);
  int opened_count = 0;
  auto linked = sh("objdump -p " + shell_quote((prefix / "bin/zelkor").string()) + " | grep NEEDED").out;
  for (std::string entry; std::getline(opened, entry, ':');) {
    if (entry.empty()) continue;
    ++opened_count;
    // The file itself, not the development package's link to it.
    std::string lib = fs::canonical(entry.substr(0, entry.find('|'))).string();
    std::string soname = entry.substr(entry.find('|') + 1);
    EXPECT_EQ(linked.find(soname), std::string::npos) << soname << " is linked: " << linked;
    std::string pkg = owner_of(lib);
    ASSERT_FALSE(pkg.empty()) << lib;
    EXPECT_NE(depends.out.find(pkg), std::string::npos) << "zelkor opens " << lib << " from " << pkg
                                                        << ", not in Depends: " << depends.out;
  }
  EXPECT_GT(opened_count, 0) << "no library is opened at run time";
  // Installed files are stripped; the control data names the package.
  EXPECT_EQ(sh("file -L " + shell_quote((prefix / "bin/zelkor").string()) + " | grep -c 'not stripped'").out, "0\n");
  auto fields = sh("dpkg-deb -f " + shell_quote(deb.string()) + " Package Version Architecture");
  EXPECT_EQ(fields.out, "Package: zelkor\nVersion: 1.6.6\nArchitecture: amd64\n");
  expect_working_program(prefix);
}
