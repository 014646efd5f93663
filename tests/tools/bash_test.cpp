/*
 * Runs real shell commands through _bash_execute and checks the text, the status and the process
 * bookkeeping that come back. Most tests use run(), which keeps only the text. A test that stops a
 * command midway starts it with std::async, waits for the shell to write its pids into a file
 * under dir_, and then sets the AbortFlag or calls kill_all_processes. Whether a process is dead
 * is read from /proc, so the suite needs Linux.
 */
#include "tools/bash.h"

#include <gtest/gtest.h>
#include <ctype.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using namespace zelkor::tools::detail;

namespace zelkor::tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both notes carry their own leading blank line, so an expected text is the captured output with
// the note appended unchanged.
const std::string TIMED_OUT =
    "\n\nCommand timed out before completion. Retry with a larger timeout if the command is expected to take longer.";
const std::string TRUNCATED = "\n\n[output capture truncated at the in-memory safety limit]";

// Entries of `extra` are laid over the command, so a test names only the arguments it is about,
// such as a timeout in milliseconds. The status is dropped; tests that check it call _bash_execute
// themselves.
std::string run(const std::string& command, Json extra = Json::object(), const AbortFlag* abort = nullptr) {
  Json args = {{"command", command}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return _bash_execute(args, abort).text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class BashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zelkor-bash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Symbolic links are resolved because the output of `pwd` is compared with this path as a
    // string.
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    // Processes go first: a survivor could still write into the directory while it is being
    // removed, and would count as tracked in the next test.
    kill_all_processes();
    fs::remove_all(dir_);
  }

  /// Waits for a file the command writes its process ids into.
  // Waits until the shell has written `count` pids: it writes them one echo
  // at a time, so a read in between would see only the first.
  std::vector<pid_t> read_pids(const std::string& name, size_t count) {
    auto path = dir_ / name;
    auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      std::ifstream in(path);
      std::vector<pid_t> pids;
      pid_t p;
      while (in >> p) pids.push_back(p);
      // The extraction loop also stops at text that is no number; eof() accepts only a file read
      // to its end. A file that does not exist yet yields no pids and is tried again.
      if (pids.size() >= count && in.eof()) return pids;
      std::this_thread::sleep_for(10ms);
    }
    // ADD_FAILURE does not leave the test, so callers assert on the size before they index the
    // result.
    ADD_FAILURE() << "no pid file " << path;
    return {};
  }

  // Orphans that nobody reaps stay as zombies here, so liveness is read from
  // the process table rather than from kill(pid, 0).
  static bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line reads "pid (name) state ...", and the name may itself contain parentheses. For "12
    // (a) b) S 1" the last one is the right one, and the state stands two characters after it. A
    // process that is gone gives an empty text and counts as dead.
    auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) return false;
    char state = text[paren + 2];
    return state != 'Z' && state != 'X';
  }

  static bool group_alive(pid_t pgid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
      pid_t pid = std::stoi(name);
      // A process can vanish between the listing and this call; getpgid then returns -1, which
      // matches no real group.
      if (getpgid(pid) == pgid && alive(pid)) return true;
    }
    return false;
  }

  // A signalled process takes a moment to die, so the group is polled for up to two seconds
  // instead of being checked once.
  static bool group_gone(pid_t pgid) {
    auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
      if (!group_alive(pgid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;
};

TEST_F(BashTest, ResultTexts) {
  // Output of nothing but white space counts as no output, so `printf ' \n'; exit 4` leaves just
  // the exit note. Death by a signal is shown as the negative signal number: SIGTERM is 15, hence
  // -15.
  struct Case {
    const char* command;
    // The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, encoded EF BF BD. That literal is
    // split before "b" because "b" would otherwise be read as another digit of the hex escape.
    std::string expected;
  } cases[] = {
      {"echo hi", "hi\n"},
      {"true", "(no output)"},
      {"exit 3", "Command exited with code 3."},
      {"echo x; exit 2", "x\n\nCommand exited with code 2."},
      {"echo err 1>&2", "err\n"},
      {"echo a; echo b 1>&2; echo c", "a\nb\nc\n"},
      {"printf '  \\n\\t'", "(no output)"},
      {"printf ' \\n'; exit 4", "Command exited with code 4."},
      {"printf 'no newline'", "no newline"},
      {"kill -TERM $$", "Command exited with code -15."},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
      // Standard input is the null device: a reader ends at once.
      {"cat; echo done", "done\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command), c.expected) << c.command;
}

TEST_F(BashTest, UnknownCommandReportsShellErrorAndStatus) {
  std::string out = run("no_such_command_zelkor");
  // The wording of the error differs between shells, so only the command name and the standard
  // status 127 are checked.
  EXPECT_NE(out.find("no_such_command_zelkor"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nCommand exited with code 127.")) << out;
}

TEST_F(BashTest, WorkingDirectory) {
  fs::create_directory(dir_ / "sub");
  EXPECT_EQ(run("pwd", {{"workdir", dir_.string()}}), dir_.string() + "\n");

  // A relative workdir is taken from the current directory.
  auto old = fs::current_path();
  // The current directory belongs to the whole process, so it is put back below. The checks in
  // between are EXPECTs, which do not return early and skip that.
  fs::current_path(dir_);
  EXPECT_EQ(run("pwd", {{"workdir", "sub"}}), (dir_ / "sub").string() + "\n");
  EXPECT_EQ(run("pwd", {{"workdir", ""}}), dir_.string() + "\n");
  fs::current_path(old);

  EXPECT_EQ(run("pwd", {{"workdir", (dir_ / "missing").string()}}),
            "Error running command: No such file or directory: '" + (dir_ / "missing").string() + "'");
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(run("pwd", {{"workdir", (dir_ / "file").string()}}),
            "Error running command: Not a directory: '" + (dir_ / "file").string() + "'");
  // A start that fails on its directory leaves no process registered.
  EXPECT_EQ(tracked_process_count(), 0u);
}

TEST_F(BashTest, TimeOutKeepsPartialOutputAndEndsTheGroup) {
  auto start = Clock::now();
  EXPECT_EQ(run("sleep 5", {{"timeout", 1000}}), "(no output)" + TIMED_OUT);
  EXPECT_LT(seconds_since(start), 3.0);

  start = Clock::now();
  // The file gets the background sleep's pid first and the shell's second. The shell leads its own
  // process group, so pids[1] doubles as the group id. `wait` keeps the shell running until the
  // limit.
  std::string out = run("echo a; sleep 5 & echo $! > " + (dir_ / "pids").string() + "; echo $$ >> " +
                            (dir_ / "pids").string() + "; wait",
                        {{"timeout", 1000}});
  EXPECT_EQ(out, "a\n" + TIMED_OUT);
  EXPECT_LT(seconds_since(start), 3.0);
  auto pids = read_pids("pids", 2);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(group_gone(pids[1]));
  EXPECT_FALSE(alive(pids[0])) << "the background sleep survived";
  EXPECT_EQ(tracked_process_count(), 0u);
}

TEST_F(BashTest, TimeOutAfterTooMuchOutputSaysBoth) {
  // Two MiB of "a" exceed the cap, and the sleep then runs into the limit, so both notes are due,
  // the time-out first.
  std::string out = run("head -c 2097152 /dev/zero | tr '\\0' a; sleep 5", {{"timeout", 1000}});
  EXPECT_TRUE(out.ends_with(TIMED_OUT + TRUNCATED)) << out.substr(out.size() - 200);
  // The first character that is not "a" must be the start of the notes, so nothing else got in
  // between.
  EXPECT_EQ(out.find_first_not_of('a'), out.size() - TIMED_OUT.size() - TRUNCATED.size());
}

TEST_F(BashTest, ZeroOrNegativeTimeoutEndsAtOnce) {
  for (double t : {0.0, -5.0}) {
    auto start = Clock::now();
    EXPECT_EQ(run("sleep 5", {{"timeout", t}}), "(no output)" + TIMED_OUT);
    EXPECT_LT(seconds_since(start), 3.0);
  }
}

TEST_F(BashTest, OutputBeyondTheCapIsDroppedAndReported) {
  std::string out = run("head -c 2097152 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(out.ends_with(TRUNCATED));
  std::string kept = out.substr(0, out.size() - TRUNCATED.size());
  // Whole chunks of at most 4096 bytes are kept until one no longer fits.
  EXPECT_LE(kept.size(), MAX_CAPTURE_BYTES);
  // A chunk is dropped only if kept + chunk exceeds the cap; with chunk at most 4096, kept must be
  // above the cap minus 4096.
  EXPECT_GT(kept.size(), MAX_CAPTURE_BYTES - 4096);
  EXPECT_EQ(kept.find_first_not_of('a'), std::string::npos);

  // A numbered stream shows that the kept text is the beginning, without gaps.
  out = run("seq 1 400000");
  ASSERT_TRUE(out.ends_with(TRUNCATED));
  kept = out.substr(0, out.size() - TRUNCATED.size());
  std::string expected;
  // The cut can fall inside a number, so the expected text is built at least as long as the kept
  // one and then trimmed to it.
  for (int i = 1; expected.size() < kept.size(); ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(kept, expected.substr(0, kept.size()));
}

TEST_F(BashTest, AbortEndsTheWholeGroup) {
  // Declared before the future on purpose: a future from std::async waits for its thread when
  // destroyed, so what the lambda captures by reference stays alive even if an ASSERT returns
  // early.
  AbortFlag abort;
  std::string pidfile = (dir_ / "pids").string();
  auto result = std::async(std::launch::async, [&] {
    return run("sleep 100 & echo $! > " + pidfile + "; echo $$ >> " + pidfile + "; sleep 100", {}, &abort);
  });
  auto pids = read_pids("pids", 2);
  ASSERT_EQ(pids.size(), 2u);
  auto start = Clock::now();
  abort.set();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_EQ(result.get(), "(interrupted by user)");
  EXPECT_TRUE(group_gone(pids[1]));
  EXPECT_FALSE(alive(pids[0]));
  EXPECT_EQ(tracked_process_count(), 0u);
}

TEST_F(BashTest, AnInterruptedCommandKeepsWhatItPrinted) {
  // What the command printed before the stop stays, then the note; the
  // status says it was cancelled and counts the lines.
  AbortFlag abort;
  std::string pidfile = (dir_ / "pids").string();
  auto result = std::async(std::launch::async, [&] {
    // The pid is written after both prints, so once the file can be read the output has already
    // been sent.
    return _bash_execute({{"command", "echo first; printf 'second'; echo $$ > " + pidfile + "; sleep 100"}}, &abort);
  });
  ASSERT_EQ(read_pids("pids", 1).size(), 1u);
  std::this_thread::sleep_for(100ms);  // the output is read as it comes
  abort.set();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  ToolResult r = result.get();
  EXPECT_EQ(r.text, "first\nsecond\n\n(interrupted by user)");
  EXPECT_EQ(r.status.outcome, Outcome::cancelled);
  // The unfinished line "second" counts as a line; the note does not.
  EXPECT_EQ(r.status.lines, 2);
  EXPECT_FALSE(r.status.exit_code);

  // A command that exits with a code: an error with the code, whatever it printed.
  ToolResult failed = _bash_execute({{"command", "echo 'Error: looks bad'; exit 7"}}, nullptr);
  EXPECT_EQ(failed.status.outcome, Outcome::error);
  EXPECT_EQ(failed.status.exit_code, 7);
  // The outcome follows the real exit status, so printed text that looks like an exit note changes
  // nothing.
  ToolResult fine = _bash_execute({{"command", "echo 'Command exited with code 9.'"}}, nullptr);
  EXPECT_EQ(fine.status.outcome, Outcome::ok);
  EXPECT_EQ(fine.status.exit_code, 0);
  EXPECT_EQ(fine.status.lines, 1);
}

TEST_F(BashTest, ShellThatIgnoresTerminationIsKilled) {
  AbortFlag abort;
  std::string pidfile = (dir_ / "pids").string();
  auto result = std::async(std::launch::async, [&] {
    // An ignored signal stays ignored in child processes, so the sleeps shrug off SIGTERM too and
    // only SIGKILL ends the group. The pid is written after the trap is set, so the abort cannot
    // come too early.
    return run("trap '' TERM; echo $$ > " + pidfile + "; while :; do sleep 1; done", {}, &abort);
  });
  auto pids = read_pids("pids", 1);
  ASSERT_EQ(pids.size(), 1u);
  abort.set();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "(interrupted by user)");
  EXPECT_TRUE(group_gone(pids[0]));
}

TEST_F(BashTest, BackgroundChildDoesNotHoldTheAnswer) {
  std::string pidfile = (dir_ / "pids").string();
  auto start = Clock::now();
  // The background sleep inherits the output pipe, so waiting for end of file would take 100
  // seconds. The answer has to follow the shell's own exit.
  EXPECT_EQ(run("sleep 100 & echo $! $$ > " + pidfile), "(no output)");
  EXPECT_LT(seconds_since(start), 2.0);
  auto pids = read_pids("pids", 2);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(alive(pids[0])) << "the background sleep runs on after the answer";
  // Its group stays known, so that the application's exit ends it.
  EXPECT_EQ(tracked_process_count(), 1u);
  kill_all_processes();
  EXPECT_TRUE(group_gone(pids[1]));
  EXPECT_FALSE(alive(pids[0]));
  EXPECT_EQ(tracked_process_count(), 0u);
}

TEST_F(BashTest, EndlessBackgroundWriterDoesNotHoldTheAnswer) {
  auto start = Clock::now();
  std::string out = run("yes & sleep 0.2");
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_TRUE(out.starts_with("y\ny\n")) << out.substr(0, 20);
  kill_all_processes();
  EXPECT_EQ(tracked_process_count(), 0u);
}

TEST_F(BashTest, KillAllEndsRunningShells) {
  std::string pidfile = (dir_ / "pids").string();
  auto result = std::async(std::launch::async, [&] { return run("echo $$ > " + pidfile + "; sleep 100"); });
  auto pids = read_pids("pids", 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(tracked_process_count(), 1u);
  kill_all_processes();
  // The count drops as soon as the call returns, before the waiting run() has handed back its
  // result.
  EXPECT_EQ(tracked_process_count(), 0u);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  // No abort flag was involved, so this reads as a death by signal and not as an interruption.
  EXPECT_EQ(result.get(), "Command exited with code -15.");
  EXPECT_TRUE(group_gone(pids[0]));
  EXPECT_EQ(tracked_process_count(), 0u);
}

TEST_F(BashTest, ChildrenGetDefaultSignalHandling) {
  // Applications commonly ignore SIGPIPE; the shell must not inherit that,
  // or "yes | head" turns into a stream of write errors.
  auto old = signal(SIGPIPE, SIG_IGN);
  std::string out = run("yes | head -n 2");
  signal(SIGPIPE, old);
  EXPECT_EQ(out, "y\ny\n");
}

TEST_F(BashTest, CommandIsRequired) {
  EXPECT_THROW(_bash_execute(Json::object(), nullptr).text, std::invalid_argument);
  // An empty command is valid, unlike a missing one: the shell does nothing and exits with 0.
  EXPECT_EQ(run(""), "(no output)");
}

}  // namespace
}  // namespace zelkor::tools
