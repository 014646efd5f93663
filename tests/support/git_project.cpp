/*
 * Sets up a committed repository through shell commands and reduces a project to one text, so a
 * test can compare project_state results from before and after a change. Both go through sh, which
 * reports a failing script to gtest.
 */
#include "support/git_project.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"
#include "support/tmux.h"

namespace zelkor::testing {

namespace fs = std::filesystem;

std::string sh(const std::string& script, const fs::path& cwd) {
  auto r = run_process({"/bin/sh", "-c", "cd " + shell_quote(cwd.string()) + " && " + script});
  // Records the failure without stopping, so the caller still receives whatever was printed.
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.err;
  return r.out;
}

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void make_git_project(const fs::path& project) {
  fs::create_directories(project);
  sh("git init -q . && git config user.email t@example.com && git config user.name t", project);
  write_file(project / "a.txt", "alpha\nbeta\n");
  write_file(project / "gone.txt", "to be removed\n");
  write_file(project / "s.txt", "x = 1\n");
  // git status rewrites its index while entries are as new as the index
  // (same second); a second later it settles, and only our changes could
  // change the repository's files.
  sh("git add -A && git commit -q -m init && sleep 1.1 && git status >/dev/null", project);
}

std::string project_state(const fs::path& project) {
  // NUL separators keep names with spaces whole, and the C locale fixes the order. Timestamps are
  // left out. The final true is needed because sha1sum fails on the folders inside .git.
  std::string files = sh("find . -path ./.git -prune -o -print0 | LC_ALL=C sort -z | xargs -0 ls -ld --time-style=+ "
                         "| awk '{print $1, $NF}'; "
                         "find . -path ./.git -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha1sum; "
                         "find .git -print0 | LC_ALL=C sort -z | xargs -0 sha1sum 2>/dev/null; true",
                         project);
  return files + sh("git --no-optional-locks status --porcelain --untracked-files=all", project);
}

}  // namespace zelkor::testing
