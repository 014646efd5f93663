#pragma once
// A small git project for the tests that take changes back: three committed
// files in a repository of their own, the shell to change them with, and a
// fingerprint of everything a restore must bring back.
#include <filesystem>
#include <string>

namespace zelkor::testing {

/// Runs `script` with /bin/sh in `cwd`; a failure fails the test. Returns the
/// standard output.
std::string sh(const std::string& script, const std::filesystem::path& cwd);

/// Writes `text` to `path`, making the folders it needs.
void write_file(const std::filesystem::path& path, const std::string& text);

/// Makes `project` a git repository holding a.txt ("alpha\nbeta\n"),
/// gone.txt and s.txt ("x = 1\n") in one commit, settled so that only a later
/// change can rewrite the repository's own files.
void make_git_project(const std::filesystem::path& project);

/// The project's entries (without .git) with their modes, its files with
/// their contents, the files of its own repository, and what git reports
/// about it (without the index refresh a plain status would write after files
/// were rewritten).
std::string project_state(const std::filesystem::path& project);

}  // namespace zelkor::testing
