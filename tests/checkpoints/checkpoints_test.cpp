// The snapshot store against real git repositories: the real git command
// makes the projects and checks that their own repository never changes,
// real shell commands (rm, sed -i, ln) change the files, libgit2 stores them.
#include "checkpoints/checkpoints.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "support/git_project.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace zelkor::checkpoints;
using zelkor::testing::read_text_file;
using zelkor::testing::run_process;

using zelkor::testing::sh;

// Tests pass paths whose folders do not exist yet, such as src/sed.c below a fresh project, and
// rely on the helper to make them.
void write(const fs::path& path, const std::string& text) { zelkor::testing::write_file(path, text); }

std::string read(const fs::path& path) { return read_text_file(path.string()); }

/// Every file under `dir` with its content and mode, links with their target:
/// what a restore must bring back byte for byte.
std::map<std::string, std::string> tree_of(const fs::path& dir, bool skip_git = true) {
  // Keyed by relative path, so two trees compare equal whatever order the file system lists its
  // entries in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // Matches .git itself and what lies below it, but not names that merely begin the same way:
    // for .gitignore rel[4] is 'i', so that file stays in the map. The test looks at the start of
    // the path, so a .git inside a subfolder is kept too.
    if (skip_git && rel.rfind(".git", 0) == 0 && (rel.size() == 4 || rel[4] == '/')) {
      // Saves the walk through the whole repository. A .git that is a plain file or a link has
      // nothing to descend into.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    // lstat describes the link itself, where stat would report the file it points to and links
    // would never reach the first branch below.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Folders get a trailing slash, so a file d and a folder d/ are different keys. Modes are kept
    // for regular files only, and FIFOs and sockets get no entry at all.
    if (S_ISLNK(st.st_mode))
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      out[rel + "/"] = "dir";
    else if (S_ISREG(st.st_mode))
      out[rel] = std::to_string(st.st_mode & 0777) + ":" + read(it->path());
  }
  return out;
}

/// The user's repository as its files are and as git reports it. The files
/// come first: git status itself may refresh the index when files were
/// rewritten (a test settles it before the first call).
std::string git_state(const fs::path& project) {
  // Sorting by byte value keeps the list the same from call to call. find also names folders, on
  // which sha1sum fails; the final true keeps that from counting as a failed command.
  std::string files = sh("find .git -print0 | LC_ALL=C sort -z | xargs -0 sha1sum 2>/dev/null; true", project);
  // With "all", git names each file inside an untracked folder instead of just the folder, so a
  // stray file in there would show as well.
  std::string status = sh("git status --porcelain --untracked-files=all", project);
  return files + "\n--\n" + status;
}

// Gives each test a project and a data folder side by side under one base, so the store's own
// files never lie inside the project being snapshotted.
class CheckpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's folders.
    base_ = fs::temp_directory_path() / ("zelkor-ckpt-" + std::to_string(::getpid()) + "-" + info->name());
    // Process ids are reused, so a run that died could have left a folder of the same name.
    fs::remove_all(base_);
    project_ = base_ / "project";
    data_ = base_ / "data";
    fs::create_directories(project_);
    fs::create_directories(data_);
  }
  void TearDown() override {
    // Must come before remove_all: a folder that is still a mount point cannot be removed.
    if (!mounted_.empty()) ::umount(mounted_.c_str());
    std::error_code ec;
    // One test takes the write permission from data_, which would stop the removal of what is
    // inside. The error code overloads keep the clean-up from throwing.
    fs::permissions(data_, fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  void init_git() {
    // The identity is set in this repository alone, so commits work on a machine without a global
    // git configuration.
    sh("git init -q . && git config user.email t@example.com && git config user.name t", project_);
  }
  void commit_all() { sh("git add -A && git commit -q -m init", project_); }

  /// One turn that runs `script` in the project.
  std::optional<Turn> turn(Checkpoints& c, const std::string& script, const std::string& session = "s1") {
    // Snapshot, script, snapshot: the turn is the difference between the two. An empty return
    // means either a failed call, which is also recorded as a test failure, or a turn that changed
    // nothing, which is not.
    auto p = c.begin_turn(session, "prompt: " + script);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
    if (!p) return std::nullopt;
    sh(script, project_);
    auto t = c.end_turn(*p);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
    // Two layers: t says whether the call worked, and the optional inside it whether there was
    // anything to record.
    return t ? *t : std::nullopt;
  }

  fs::path base_, project_, data_;
  // Set by the tests that mount a file system over data_; empty means TearDown has nothing to
  // unmount.
  std::string mounted_;
};

std::vector<std::string> paths_of(const Turn& t) {
  std::vector<std::string> out;
  for (const auto& c : t.changes) out.push_back(c.path);
  return out;
}

// The pointer leads into t.changes, so it is good only as long as the turn lives. Null means the
// turn did not touch the path, which is why callers assert before they dereference.
const ChangedPath* change(const Turn& t, const std::string& path) {
  for (const auto& c : t.changes)
    if (c.path == path) return &c;
  return nullptr;
}

// One turn makes each kind of change at once, then undo and redo must move the tree exactly
// between the two states recorded in before and after.
TEST_F(CheckpointsTest, UndoBringsBackEveryKindOfChangeByteForByteAndRedoReappliesIt) {
  init_git();
  write(project_ / "edit.txt", "one\ntwo\nthree\n");
  write(project_ / "gone.txt", "to be removed\n");
  write(project_ / "src" / "sed.c", "int a = 1;\nint b = 2;\n");
  // The length is given because the text starts with a NUL byte, at which a plain C string would
  // end: 5 control bytes and 17 characters make 22.
  write(project_ / "bin.dat", std::string("\x00\x01\xff\r\nno newline at end", 22));
  write(project_ / "run.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(project_ / "run.sh", fs::perms(0755));
  fs::create_symlink("edit.txt", project_ / "link");
  commit_all();
  // Written after the commit, so git does not track it. The snapshot holds it all the same, and
  // since the turn leaves it alone it must not show up among the changes.
  write(project_ / "untracked-by-git.txt", "the user's own draft\n");
  const auto before = tree_of(project_);
  // git status rewrites its index while entries are as new as the index
  // (same second); a second later it settles.
  sh("sleep 1.1 && git status >/dev/null", project_);
  const std::string git_before = git_state(project_);

  // Opened from a subfolder on purpose: the root has to be found by going up to the folder that
  // holds .git. The comparison uses the canonical path, since the temporary folder may be reached
  // through a link.
  Checkpoints c(project_ / "src", data_);
  EXPECT_EQ(c.project_root(), fs::canonical(project_));
  EXPECT_EQ(c.repository_dir().parent_path(), data_ / "checkpoints");
  EXPECT_EQ(c.repository_dir().filename().string().size(), 16u);

  // Each command stands for one kind of change: edit, removal, in-place rewrite, new file in new
  // folders, binary content, mode only, and a link given another target.
  auto t = turn(c,
                "printf 'one\\nTWO\\nthree\\nfour\\n' > edit.txt && rm gone.txt && sed -i 's/b = 2/b = 3/' src/sed.c && "
                "mkdir -p new/deeper && echo fresh > new/deeper/made.txt && printf 'x' > bin.dat && "
                "chmod 644 run.sh && ln -sfn gone.txt link");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, 1);
  EXPECT_EQ(t->prompt.rfind("prompt: ", 0), 0u);
  const auto after = tree_of(project_);

  ASSERT_NE(change(*t, "edit.txt"), nullptr);
  EXPECT_EQ(change(*t, "edit.txt")->kind, ChangeKind::modified);
  // "two" becomes "TWO" and "four" is appended, so two lines are added and one is removed.
  EXPECT_EQ(change(*t, "edit.txt")->added_lines, 2);
  EXPECT_EQ(change(*t, "edit.txt")->removed_lines, 1);
  ASSERT_NE(change(*t, "gone.txt"), nullptr);
  EXPECT_EQ(change(*t, "gone.txt")->kind, ChangeKind::deleted);
  EXPECT_EQ(change(*t, "gone.txt")->removed_lines, 1);
  ASSERT_NE(change(*t, "new/deeper/made.txt"), nullptr);
  EXPECT_EQ(change(*t, "new/deeper/made.txt")->kind, ChangeKind::added);
  ASSERT_NE(change(*t, "bin.dat"), nullptr);
  EXPECT_TRUE(change(*t, "bin.dat")->binary);
  EXPECT_NE(change(*t, "src/sed.c"), nullptr);
  // The content of run.sh stays the same; going from 755 to 644 alone has to count as a change.
  EXPECT_NE(change(*t, "run.sh"), nullptr);
  EXPECT_NE(change(*t, "link"), nullptr);
  EXPECT_EQ(change(*t, "untracked-by-git.txt"), nullptr);
  EXPECT_EQ(change(*t, "link")->added_lines, 1);  // a link's text is its target
  // edit.txt gives 2, and sed.c, made.txt and the link 1 each. The binary file adds nothing to the
  // sum although it was rewritten.
  EXPECT_EQ(t->added_lines(), 2 + 1 + 1 + 1);

  auto plan = c.plan_undo("s1");
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->turns, std::vector<int>{1});
  // Nothing was touched between the end of the turn and the plan, so there are no edits of the
  // user's to warn about.
  EXPECT_TRUE(plan->edited.empty());
  auto undone = c.undo("s1");
  ASSERT_TRUE(undone.ok()) << undone.error().message;
  EXPECT_TRUE(undone->failed.empty());
  EXPECT_EQ(undone->restored, plan->paths);
  EXPECT_EQ(tree_of(project_), before);  // contents, modes, the link; the new folders gone
  // git_before was taken before the store was opened, so this covers opening, both snapshots and
  // the undo. No git command ran in the project in between that could have refreshed the index by
  // itself.
  EXPECT_EQ(git_state(project_), git_before);

  // A turn that is undone is not offered a second time. It stays in the list, marked as undone,
  // which is what redo works from.
  EXPECT_EQ(c.undo("s1").error().kind, Error::Kind::nothing);
  auto turns = c.turns("s1");
  ASSERT_TRUE(turns.ok());
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_TRUE(turns->front().undone);

  auto redone = c.redo("s1");
  ASSERT_TRUE(redone.ok()) << redone.error().message;
  EXPECT_TRUE(redone->failed.empty());
  EXPECT_EQ(tree_of(project_), after);
  EXPECT_EQ(c.redo("s1").error().kind, Error::Kind::nothing);
  EXPECT_FALSE(c.turns("s1")->front().undone);

  // Undo again after the redo, then a turn in between: no redo on offer.
  ASSERT_TRUE(c.undo("s1").ok());
  EXPECT_EQ(tree_of(project_), before);
  // A new turn after an undo starts from the restored state, so the undone one can no longer be
  // put back on top of it.
  turn(c, "echo later > later.txt");
  EXPECT_EQ(c.plan_redo("s1").error().kind, Error::Kind::nothing);
  // The user's own git still sees the new file as untracked, so the snapshot staged nothing in
  // their index.
  EXPECT_NE(git_state(project_).find("?? later.txt"), std::string::npos);
}

TEST_F(CheckpointsTest, TheDiffOfATurnComesAsLinesToColour) {
  write(project_ / "a.txt", "keep\nold\nkeep too\n");
  write(project_ / "b.bin", std::string("\x00\x01", 2));
  Checkpoints c(project_, data_);
  // The new a.txt ends without a newline, so its last line differs from the old one although the
  // words are the same.
  auto t = turn(c, "printf 'keep\\nnew\\nkeep too' > a.txt && printf '\\000\\002' > b.bin");
  ASSERT_TRUE(t);
  auto d = c.diff("s1", t->id);
  ASSERT_TRUE(d.ok()) << d.error().message;
  ASSERT_EQ(d->size(), 2u);
  const FileDiff& a = d->at(0);
  EXPECT_EQ(a.path, "a.txt");
  EXPECT_FALSE(a.binary);
  std::vector<std::pair<DiffLine::Kind, std::string>> lines;
  for (const auto& l : a.lines) lines.emplace_back(l.kind, l.text);
  using K = DiffLine::Kind;
  // "keep too" is both removed and added because the newline belongs to the line. The note follows
  // the added side, the one that lacks it.
  std::vector<std::pair<DiffLine::Kind, std::string>> expected = {
      {K::hunk, "@@ -1,3 +1,3 @@"}, {K::context, "keep"},   {K::removed, "old"},
      {K::removed, "keep too"},     {K::added, "new"},      {K::added, "keep too"},
      {K::note, "No newline at end of file"}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(a.lines[2].old_line, 2);
  EXPECT_EQ(a.lines[4].new_line, 2);
  EXPECT_EQ(d->at(1).path, "b.bin");
  EXPECT_TRUE(d->at(1).binary);
  // An unknown turn is an error value of its own kind, not an empty diff.
  EXPECT_EQ(c.diff("s1", 99).error().kind, Error::Kind::not_found);
}

TEST_F(CheckpointsTest, AProjectWithoutGitIsTheWorkingFolderAndGetsNoRepositoryOfItsOwn) {
  fs::path work = project_ / "sub";
  write(work / "notes.txt", "v1\n");
  write(project_ / "outside-the-root.txt", "not ours\n");
  Checkpoints c(work, data_);
  // No folder above has a .git, so the root does not climb to project_ and the file next to sub
  // stays outside.
  ASSERT_EQ(c.project_root(), fs::canonical(work));
  auto p = c.begin_turn("s1", "edit");
  ASSERT_TRUE(p.ok()) << p.error().message;
  write(work / "notes.txt", "v2\n");
  write(project_ / "outside-the-root.txt", "changed\n");
  auto t = c.end_turn(*p);
  // Checks both layers: that the call worked and that it recorded a turn, before **t reads it.
  ASSERT_TRUE(t.ok() && *t);
  EXPECT_EQ(paths_of(**t), std::vector<std::string>{"notes.txt"});
  ASSERT_TRUE(c.undo("s1").ok());
  EXPECT_EQ(read(work / "notes.txt"), "v1\n");
  EXPECT_EQ(read(project_ / "outside-the-root.txt"), "changed\n");
  EXPECT_FALSE(fs::exists(work / ".git"));
  EXPECT_FALSE(fs::exists(project_ / ".git"));
}

TEST_F(CheckpointsTest, IgnoredFilesAndTheProjectsExcludeFileStayOut) {
  init_git();
  write(project_ / ".gitignore", "build/\n*.log\n");
  // This file lies inside .git and not in the work tree, so the store has to read it from the
  // user's repository. It must be written after init_git, which creates the folder.
  write(project_ / ".git" / "info" / "exclude", "private.txt\n");
  write(project_ / "build" / "out.o", "object v1");
  write(project_ / "private.txt", "mine v1");
  write(project_ / "kept.txt", "v1");
  commit_all();
  Checkpoints c(project_, data_);
  auto t = turn(c, "echo v2 > kept.txt && echo v2 > build/out.o && echo v2 > private.txt && echo x > run.log");
  ASSERT_TRUE(t);
  // Four files were written, but three match an ignore rule: build/ and *.log from .gitignore,
  // private.txt from the exclude file.
  EXPECT_EQ(paths_of(*t), std::vector<std::string>{"kept.txt"});
  ASSERT_TRUE(c.undo("s1").ok());
  EXPECT_EQ(read(project_ / "kept.txt"), "v1");
  EXPECT_EQ(read(project_ / "build" / "out.o"), "v2\n");  // not ours to restore
  EXPECT_EQ(read(project_ / "private.txt"), "v2\n");
  // The turn created this file, yet undo does not delete it, because an ignored path is in neither
  // snapshot.
  EXPECT_TRUE(fs::exists(project_ / "run.log"));
}

TEST_F(CheckpointsTest, LinksAreStoredAsLinksAndNeverFollowed) {
  fs::path outside = base_ / "outside";
  write(outside / "secret.txt", "outside v1\n");
  write(project_ / "a.txt", "a\n");
  // Both kinds of link are covered, to a folder and to a file, because following either would pull
  // content from outside into the snapshot.
  fs::create_directory_symlink(outside, project_ / "to-outside");
  fs::create_symlink(outside / "secret.txt", project_ / "secret-link");
  Checkpoints c(project_, data_);
  // Writing through the links changes files outside the project: not a change of the project.
  auto t = turn(c, "echo outside v2 > secret-link && echo new > to-outside/new.txt && echo b > a.txt");
  ASSERT_TRUE(t);
  // The links still have the same targets, and the target is all that is stored of them, so only
  // a.txt differs.
  EXPECT_EQ(paths_of(*t), std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(c.undo("s1").ok());
  EXPECT_EQ(read(outside / "secret.txt"), "outside v2\n");
  // Undo must not delete through the link either: new.txt was made by the turn, but outside the
  // project.
  EXPECT_TRUE(fs::exists(outside / "new.txt"));

  // Re-pointing a link is a change of the link, undone as one.
  auto relink = turn(c, "ln -sfn /nowhere to-outside");
  ASSERT_TRUE(relink);
  // The -n in the script makes ln replace the link itself; without it the new link would be made
  // inside the folder it points to.
  EXPECT_EQ(paths_of(*relink), std::vector<std::string>{"to-outside"});
  ASSERT_TRUE(c.undo("s1").ok());
  EXPECT_EQ(fs::read_symlink(project_ / "to-outside"), outside);
  EXPECT_EQ(read(outside / "secret.txt"), "outside v2\n");
}

TEST_F(CheckpointsTest, LargeFilesSocketsAndFifosAreLeftOutAndReported) {
  write(project_ / "small.txt", "s");
  Checkpoints c(project_, data_);
  auto p = c.begin_turn("s1", "x");
  ASSERT_TRUE(p.ok()) << p.error().message;
  // 10 MiB is 10485760 bytes, so 11000000 is over the limit. The FIFO has no writer, so a snapshot
  // that opened it for reading could hang.
  sh("head -c 11000000 /dev/zero > big.bin && mkfifo pipe && echo t > small.txt", project_);
  auto t = c.end_turn(*p);
  ASSERT_TRUE(t.ok() && *t) << (t.ok() ? "no turn" : t.error().message);
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& s : (*t)->skipped) skipped.emplace_back(s.path, s.reason);
  std::vector<std::pair<std::string, std::string>> expected = {{"big.bin", "larger than 10 MiB"}, {"pipe", "FIFO"}};
  // Compared as a whole list, so the order of the skipped paths and the exact wording of the
  // reasons are part of what is checked.
  EXPECT_EQ(skipped, expected);
  EXPECT_EQ(paths_of(**t), std::vector<std::string>{"small.txt"});

  // A file that grows past the limit leaves the snapshot (and a restore leaves it alone).
  write(project_ / "grows.txt", "small");
  auto t2 = turn(c, "true");
  auto t3 = turn(c, "head -c 11000000 /dev/zero >> grows.txt");
  ASSERT_TRUE(t3);
  ASSERT_NE(change(*t3, "grows.txt"), nullptr);
  // The snapshot at the start of the turn holds the file at 5 bytes and the one at the end leaves
  // it out at 11000005, so it is recorded as deleted although it is still on disk.
  EXPECT_EQ(change(*t3, "grows.txt")->kind, ChangeKind::deleted);
}

TEST_F(CheckpointsTest, NestedRepositoriesAreLeftOutWithTheRestRecorded) {
  write(project_ / "a.txt", "a\n");
  Checkpoints c(project_, data_);
  // One without a commit yet and one with: neither may stop the snapshot.
  auto t = turn(c,
                "git init -q empty && echo x > empty/f.txt && git init -q full && echo y > full/g.txt && "
                "git -C full add g.txt && git -C full -c user.name=t -c user.email=t@example.com commit -qm x && "
                "echo b > a.txt");
  ASSERT_TRUE(t);
  // Neither repository's files appear among the changes; each is reported once below by its
  // folder, not file by file.
  EXPECT_EQ(paths_of(*t), std::vector<std::string>{"a.txt"});
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& k : t->skipped) skipped.emplace_back(k.path, k.reason);
  std::vector<std::pair<std::string, std::string>> expected = {{"empty", "nested repository"},
                                                               {"full", "nested repository"}};
  EXPECT_EQ(skipped, expected);
  ASSERT_TRUE(c.undo("s1").ok());
  EXPECT_EQ(read(project_ / "a.txt"), "a\n");
  // Being left out also means undo leaves the repository in place, although this turn made it.
  EXPECT_EQ(read(project_ / "full" / "g.txt"), "y\n");
}

TEST_F(CheckpointsTest, LockFilesLeftByAProcessThatDiedMidWriteDoNotStopSnapshots) {
  write(project_ / "a.txt", "a\n");
  Checkpoints c(project_, data_);
  // A first turn is recorded so that the index and the session's ref exist, and with them the
  // folders the lock files go into.
  ASSERT_TRUE(turn(c, "echo b > a.txt"));
  // Git takes a lock by creating the name with .lock added and gives up if it is there already, so
  // these two would block writing the index and the ref for good.
  write(c.repository_dir() / "index.lock", "");
  write(c.repository_dir() / "refs" / "zelkor" / "sessions" / "s1.lock", "");
  auto t = turn(c, "echo c > a.txt");
  ASSERT_TRUE(t);
  ASSERT_TRUE(c.undo("s1").ok());
  // Undo takes back the latest turn only, from c to b; the first turn's edit stays.
  EXPECT_EQ(read(project_ / "a.txt"), "b\n");
}

TEST_F(CheckpointsTest, SessionsSnapshottingTheSameProjectAtOnceWaitForEachOther) {
  write(project_ / "a.txt", "a\n");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex first_mutex;
  std::string first;  // the first failure's message
  // Called from several threads: the counter is atomic, but the string needs the mutex.
  auto failed = [&](const Error& e) {
    ++failures;
    std::lock_guard lock(first_mutex);
    if (first.empty()) first = e.message;
  };
  // Snapshots run at the same time; a file is never written while one reads
  // it (the next test covers that).
  std::shared_mutex files;
  // The lock is used the other way round from its names: snapshots, which write to the store, hold
  // it shared so they can overlap, and the short file write holds it exclusively.
  for (int n = 0; n < 4; ++n)
    threads.emplace_back([&, n] {
      Checkpoints c(project_, data_);  // each its own, as separate processes would be
      std::string session = "t" + std::to_string(n);
      for (int i = 0; i < 5; ++i) {
        // Run at once as a lambda so that the shared lock ends with it. Still holding it when the
        // same thread asks for the exclusive lock below would deadlock.
        auto p = [&] {
          std::shared_lock lock(files);
          return c.begin_turn(session, "x");
        }();
        if (!p) {
          failed(p.error());
          continue;
        }
        {
          std::unique_lock lock(files);
          // Each thread has its own file and writes a new number every round, so all of its turns
          // contain a change and none is dropped as empty.
          write(project_ / (session + ".txt"), std::to_string(i));
        }
        std::shared_lock lock(files);
        auto t = c.end_turn(*p);
        if (!t) failed(t.error());
      }
    });
  // All threads must be finished before first is read below without the mutex.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first;
  Checkpoints c(project_, data_);
  // Five rounds per session, each recorded: a turn lost to another session's write would show as a
  // smaller count.
  for (int n = 0; n < 4; ++n) EXPECT_EQ(c.turns("t" + std::to_string(n))->size(), 5u);
  // Real git checks the store after the concurrent writes. Unreachable objects are not reported,
  // since they are not damage.
  EXPECT_EQ(run_process({"/usr/bin/git", "--git-dir=" + c.repository_dir().string(), "fsck", "--no-dangling"}).exit_code,
            0);
}

TEST_F(CheckpointsTest, AFileAnotherProgramKeepsWritingDoesNotStopSnapshots) {
  // Fifty files of 20000 bytes give each snapshot enough to read for the writer to get in between.
  for (int i = 0; i < 50; ++i) write(project_ / ("f" + std::to_string(i) + ".txt"), std::string(20000, 'a' + i % 26));
  Checkpoints c(project_, data_);
  ASSERT_TRUE(c.begin_turn("s1", "first").ok());
  // Rewritten and grown over and over while the snapshots read it.
  pid_t writer = ::fork();
  // A process of its own takes no part in any locking here, like an unrelated program. It leaves
  // through _exit so that the test framework's clean-up, copied by the fork, does not run twice.
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    // A second limit besides the signal: the loop ends by itself after a minute.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      // Opening truncates the file first, so a reader may find it empty, partly written, or at any
      // of seven sizes from 50000 to 68000 bytes.
      std::ofstream(project_ / "busy.log", std::ios::binary) << std::string(50000 + (i % 7) * 3000, 'x');
      for (int j = 0; j < 50; ++j) write(project_ / ("f" + std::to_string(j) + ".txt"), std::to_string(i + j));
    }
    ::_exit(0);
  }
  ASSERT_GT(writer, 0);
  // Failures are counted and not asserted in the loop, because an assertion would leave the test
  // before the writer is killed and reaped.
  int failures = 0;
  std::string first;
  for (int i = 0; i < 20; ++i) {
    auto p = c.begin_turn("s1", "again");
    if (!p) {
      ++failures;
      if (first.empty()) first = p.error().message;
    }
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  EXPECT_EQ(failures, 0) << first;
}

TEST_F(CheckpointsTest, EditsMadeSinceTheLastSnapshotAreListedBeforeARestore) {
  write(project_ / "model.txt", "v1\n");
  write(project_ / "user.txt", "u1\n");
  Checkpoints c(project_, data_);
  ASSERT_TRUE(turn(c, "echo v2 > model.txt"));
  // Two edits after the turn ended: one to a file the turn changed, which undo would overwrite,
  // and one to a file it never touched.
  write(project_ / "model.txt", "the user's fix\n");
  write(project_ / "user.txt", "u2\n");
  auto plan = c.plan_undo("s1");
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  // A plan covers only what the turn changed, so user.txt is not in it even though it differs from
  // the last snapshot.
  EXPECT_EQ(plan->paths, std::vector<std::string>{"model.txt"});
  EXPECT_EQ(plan->edited, std::vector<std::string>{"model.txt"});
  // Asking again still lists it: planning does not count as having seen it.
  EXPECT_EQ(c.plan_undo("s1")->edited, std::vector<std::string>{"model.txt"});

  ASSERT_TRUE(c.undo("s1").ok());
  EXPECT_EQ(read(project_ / "model.txt"), "v1\n");
  EXPECT_EQ(read(project_ / "user.txt"), "u2\n");  // the turn never touched it
  // The state before the restore, the user's fix included, comes back with a redo.
  ASSERT_TRUE(c.redo("s1").ok());
  // Redo goes back to what was there just before the undo, not to the "v2" the turn itself had
  // written.
  EXPECT_EQ(read(project_ / "model.txt"), "the user's fix\n");
}

TEST_F(CheckpointsTest, RestoringBeforeAnEarlierTurnTakesBackAllLaterOnesAtOnce) {
  write(project_ / "f.txt", "0\n");
  Checkpoints c(project_, data_);
  const auto start = tree_of(project_);
  ASSERT_TRUE(turn(c, "echo 1 > f.txt && echo a > one.txt"));
  // The empty turn does not use up a number either: the next one gets id 2, as checked below.
  EXPECT_FALSE(turn(c, "true"));  // changes nothing: no record
  ASSERT_TRUE(turn(c, "echo 2 > f.txt && rm one.txt && mkdir d && echo b > d/two.txt"));
  const auto end = tree_of(project_);
  auto turns = c.turns("s1");
  ASSERT_TRUE(turns.ok());
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ(turns->at(0).id, 2);  // newest first
  EXPECT_EQ(turns->at(1).id, 1);

  auto plan = c.plan_restore_before("s1", 1);
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->turns, (std::vector<int>{2, 1}));
  // one.txt was made by turn 1 and removed by turn 2, so it is the same at both ends, absent, and
  // needs no restoring.
  EXPECT_EQ(plan->paths, (std::vector<std::string>{"d/two.txt", "f.txt"}));
  ASSERT_TRUE(c.restore_before("s1", 1).ok());
  EXPECT_EQ(tree_of(project_), start);
  // Both turns are now marked as undone, and the single redo that follows puts both back together.
  EXPECT_EQ(c.undo("s1").error().kind, Error::Kind::nothing);
  ASSERT_TRUE(c.redo("s1").ok());
  EXPECT_EQ(tree_of(project_), end);
  EXPECT_EQ(c.restore_before("s1", 7).error().kind, Error::Kind::not_found);
}

TEST_F(CheckpointsTest, ARestoreThatFailsHalfWayReportsEachFailedPathAndRestoresTheRest) {
  write(project_ / "d" / "x.txt", "x\n");
  write(project_ / "e.txt", "e1\n");
  Checkpoints c(project_, data_);
  ASSERT_TRUE(turn(c, "rm -r d && echo e2 > e.txt"));
  // A file now has the name of the folder that d/x.txt needs, so this path cannot be restored
  // without destroying what the user made.
  write(project_ / "d", "a file where the folder was\n");  // made by the user afterwards
  auto r = c.undo("s1");
  // The call still counts as successful: a path that cannot be restored is listed in failed and
  // does not stop the others.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->restored, std::vector<std::string>{"e.txt"});
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].path, "d/x.txt");
  EXPECT_EQ(r->failed[0].message, "d is not a folder");
  EXPECT_EQ(read(project_ / "e.txt"), "e1\n");
  EXPECT_EQ(read(project_ / "d"), "a file where the folder was\n");
}

TEST_F(CheckpointsTest, SessionsAreSeparateAndForgettingThemPrunesTheirObjects) {
  write(project_ / "f.txt", "base\n");
  Checkpoints c(project_, data_);
  const fs::path repo = c.repository_dir();
  // Looks at the store through the real git and returns only the exit code, which is the answer
  // for cat-file -e, rev-parse --verify and fsck.
  auto git = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/git", "--git-dir=" + repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv).exit_code;
  };
  // Computes the id without storing anything. echo adds the same newline here as in the scripts,
  // so the ids agree; the cut to 40 characters drops the newline git prints.
  auto blob_of = [&](const std::string& text) {
    return sh("echo " + text + " | git hash-object --stdin", project_).substr(0, 40);
  };

  ASSERT_TRUE(turn(c, "echo shared > f.txt", "one"));
  ASSERT_TRUE(turn(c, "echo two > g.txt", "two"));
  // Content only session "one" ever saw: made and taken back before "two" looks again.
  ASSERT_TRUE(turn(c, "echo solo-one > solo.txt", "one"));
  // Session "one" still reaches solo.txt through its undone turn, so the blob has to be there
  // until the session is forgotten.
  ASSERT_TRUE(c.undo("one").ok());
  EXPECT_EQ(c.turns("one")->size(), 2u);
  EXPECT_EQ(c.turns("two")->size(), 1u);
  EXPECT_TRUE(c.turns("three")->empty());
  EXPECT_EQ(c.latest_session().value(), "two");  // the newest turn not undone
  const std::string solo = blob_of("solo-one"), shared = blob_of("shared");
  ASSERT_EQ(git({"cat-file", "-e", solo}), 0);

  // The return value is an optional error, so having no value means success.
  EXPECT_FALSE(forget_session(data_, "one").has_value());
  EXPECT_TRUE(c.turns("one")->empty());
  EXPECT_FALSE(fs::exists(repo / "sessions" / "one.json"));
  EXPECT_NE(git({"rev-parse", "--verify", "-q", "refs/zelkor/sessions/one"}), 0);
  EXPECT_NE(git({"cat-file", "-e", solo}), 0);   // pruned
  // f.txt held "shared" when session "two" took its snapshots, so its history needs this blob as
  // well.
  EXPECT_EQ(git({"cat-file", "-e", shared}), 0);  // session two still holds it
  EXPECT_EQ(git({"fsck", "--no-dangling"}), 0);
  // Session two still undoes, and later snapshots still find what the index names.
  ASSERT_TRUE(c.undo("two").ok());
  EXPECT_FALSE(fs::exists(project_ / "g.txt"));
  ASSERT_TRUE(turn(c, "echo after > h.txt", "two"));
  EXPECT_EQ(git({"fsck", "--no-dangling"}), 0);

  // A project folder that is gone by now does not keep its checkpoints.
  fs::path other = base_ / "other";
  write(other / "x.txt", "x");
  // A second project in the same data folder with the same session names: forgetting a session has
  // to reach every project's store, even one whose folder has been deleted.
  Checkpoints gone(other, data_);
  ASSERT_TRUE(gone.begin_turn("two", "x").ok());
  ASSERT_TRUE(gone.begin_turn("one", "x").ok());
  fs::remove_all(other);
  EXPECT_FALSE(forget_session(data_, "one").has_value());
  EXPECT_TRUE(fs::exists(gone.repository_dir() / "sessions" / "two.json"));

  // Session "two" is the last one in both stores, so the stores themselves are removed and not
  // just its record.
  EXPECT_FALSE(forget_session(data_, "two").has_value());
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(gone.repository_dir()));
  // Forgetting an unknown session is not an error, while an id that would lead out of the sessions
  // folder is refused.
  EXPECT_FALSE(forget_session(data_, "never-seen").has_value());
  EXPECT_EQ(forget_session(data_, "../x")->kind, Error::Kind::invalid);
}

TEST_F(CheckpointsTest, UnchangedTreesMakeNoNewCommit) {
  write(project_ / "f.txt", "x\n");
  Checkpoints c(project_, data_);
  auto a = c.begin_turn("s1", "a");
  ASSERT_TRUE(a.ok());
  auto none = c.end_turn(*a);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto b = c.begin_turn("s1", "b");
  ASSERT_TRUE(b.ok());
  // The tree is the same, so the second turn starts from the very same commit as the first.
  EXPECT_EQ(a->before, b->before);
  std::string count = sh("git --git-dir='" + c.repository_dir().string() + "' rev-list --count refs/zelkor/sessions/s1",
                         project_);
  // Three snapshots were taken, at begin, end and begin again, but only the first made a commit.
  EXPECT_EQ(count, "1\n");
  EXPECT_EQ(c.begin_turn("bad/id", "x").error().kind, Error::Kind::invalid);
}

TEST_F(CheckpointsTest, AnUnwritableDataFolderIsAnErrorValueAndLosesNothing) {
  write(project_ / "f.txt", "x\n");
  fs::path data = data_;
  // Permission bits do not hold root back, so root needs another way to get a folder that cannot
  // be written to.
  if (::geteuid() != 0) {
    fs::permissions(data_, fs::perms::owner_read | fs::perms::owner_exec);
  } else if (::mount("tmpfs", data_.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0) {
    mounted_ = data_.string();  // a real read-only file system
  } else {
    write(data_ / "file", "");  // root writes anywhere: a folder below a file cannot be made
    data = data_ / "file" / "sub";
  }
  // Opening the store on such a folder does not fail; the error arrives as a value from
  // begin_turn.
  Checkpoints c(project_, data);
  auto p = c.begin_turn("s1", "x");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, Error::Kind::storage);
  EXPECT_NE(p.error().message, "");
  EXPECT_EQ(read(project_ / "f.txt"), "x\n");
}

TEST_F(CheckpointsTest, AFullDataFolderIsAnErrorValueAndLosesNothing) {
  // Mounting is tried only as root, since the first condition ends the test of the second.
  if (::geteuid() != 0 || ::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "needs a small file system of its own (root, mount)";
  mounted_ = data_.string();
  // Random bytes do not compress, so 800000 of them cannot fit into 262144 however the store packs
  // them.
  sh("for i in 1 2 3 4 5 6 7 8; do head -c 100000 /dev/urandom > f$i.bin; done", project_);
  const auto before = tree_of(project_);
  Checkpoints c(project_, data_);
  auto p = c.begin_turn("s1", "x");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, Error::Kind::storage);
  // Running out of space half-way through a snapshot must leave the project's files as they were.
  EXPECT_EQ(tree_of(project_), before);
}

}  // namespace
