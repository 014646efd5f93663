// What project instructions add to a turn's start: the look at the files
// (one lstat each when unchanged) and the system message rebuilt with their
// blocks, with three AGENTS.md files (global, project root, sub-folder)
// against none, in the same run. The target: at most 0.1 ms added.
//
//   build/bench/bench/instructions_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "agents/instructions.h"

namespace fs = std::filesystem;
using namespace zelkor::agents;

namespace {

// A scratch home with a project three folders deep, as the fixture of the
// tests: global file, root file and the working directory's own.
struct Tree {
  fs::path root;
  fs::path home, project, cwd;
  explicit Tree(size_t file_bytes) {
    std::random_device rd;
    root = fs::temp_directory_path() / ("zelkor-instructions-bench-" + std::to_string(getpid()) + "-" +
                                        std::to_string(rd() % 100000));
    home = root / "home";
    project = home / "work" / "proj";
    cwd = project / "src" / "app";
    fs::create_directories(project / ".git");
    fs::create_directories(cwd);
    fs::create_directories(home / ".config" / "zelkor");
    if (file_bytes > 0) {
      write(home / ".config" / "zelkor" / "AGENTS.md", file_bytes);
      write(project / "AGENTS.md", file_bytes);
      write(cwd / "AGENTS.md", file_bytes);
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void write(const fs::path& p, size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) text += "- Rule " + std::to_string(i) + ": keep the build green.\n";
    text.resize(bytes);
    std::ofstream(p, std::ios::binary) << text;
  }
};

// A system message of the size the application sends: its prompt, then the
// environment block.
std::string system_message() {
  std::string prompt(6355, 'p');
  return prompt + "\n\n<env>\n  Working directory: /home/user/work/proj/src/app\n  Platform: linux\n"
                  "  Today's date: Mon Jan 04 2027\n  Zelkor version: 1.6.6\n  Model: test-model\n"
                  "  Available tools: apply_patch, bash, codeview, edit, glob, grep, memory, question, read, "
                  "set_title, task, todowrite, webfetch, websearch, write\n</env>";
}

// One turn's start: the files looked at, the system message given their
// blocks. The reader lives across turns, as in the application.
void turn_start(benchmark::State& state, size_t file_bytes) {
  Tree tree(file_bytes);
  InstructionReader reader;
  std::string system = system_message();
  size_t blocks = 0;
  for (auto _ : state) {
    Instructions ins = reader.read(tree.cwd);
    std::string updated = replace_instructions(system, ins.text);
    blocks = ins.paths.size();
    benchmark::DoNotOptimize(updated);
  }
  state.counters["files"] = static_cast<double>(blocks);
}

void BM_TurnStartWithoutInstructions(benchmark::State& state) { turn_start(state, 0); }
void BM_TurnStartWithThreeFiles(benchmark::State& state) { turn_start(state, 2 * 1024); }
void BM_TurnStartWithThreeLargeFiles(benchmark::State& state) { turn_start(state, 20 * 1024); }

}  // namespace

BENCHMARK(BM_TurnStartWithoutInstructions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnStartWithThreeFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnStartWithThreeLargeFiles)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
