// Rendering a long Markdown answer to terminal lines, highlighting included,
// against parsing the same text to HTML with cmark-gfm alone (the reference).
//
// First it compares the highlighting modules side by side, each in fresh
// processes of this program: no module (plain code), the main one
// (KSyntaxHighlighting) and the one on GNU source-highlight. For each: what
// opening the module, starting its engine and the first C++ block cost (time
// and resident memory), the second language, a resumed conversation of 200
// messages with code rendered whole, and how many of the usual fence names
// it highlights. Then, with the main module, what loading the highlighter
// costs and what the first blocks add, split by kind of page (a library's
// clean pages are shared with other processes; dirty ones are this one's).
#include <benchmark/benchmark.h>
#include <cmark-gfm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "markdown_answer.h"
#include "text/highlight.h"
#include "tui/markdown.h"

namespace {

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Pages {
  long rss = 0, pss = 0, private_dirty = 0, shared_clean = 0;
};

Pages pages() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kb = 0;
  std::string unit;
  Pages p;
  while (in >> key) {
    if (key.back() != ':' || !(in >> kb >> unit)) {
      in.clear();
      in.ignore(4096, '\n');
      continue;
    }
    if (key == "Rss:") p.rss = kb;
    if (key == "Pss:") p.pss = kb;
    if (key == "Private_Dirty:") p.private_dirty = kb;
    if (key == "Shared_Clean:") p.shared_clean = kb;
  }
  return p;
}

// Runs `step` and prints its time and what it added to each kind of page.
template <class F>
void measure(const char* what, F&& step) {
  Pages a = pages();
  auto t0 = std::chrono::steady_clock::now();
  step();
  auto t1 = std::chrono::steady_clock::now();
  Pages b = pages();
  std::printf("%-22s %6.1f ms  Rss %+6ld KB  Pss %+6ld KB  private dirty %+6ld KB  shared clean %+6ld KB\n", what,
              std::chrono::duration<double, std::milli>(t1 - t0).count(), b.rss - a.rss, b.pss - a.pss,
              b.private_dirty - a.private_dirty, b.shared_clean - a.shared_clean);
}

// About 50 KB: prose, lists, a table and ten code blocks in five languages.
std::string answer(int salt = 0) { return zelkor::bench::markdown_answer({.salt = salt}); }

void BM_Render50K(benchmark::State& state) {
  std::string md = answer();
  zelkor::tui::render_markdown(md, 100);
  for (auto _ : state) benchmark::DoNotOptimize(zelkor::tui::render_markdown(md, 100));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
  state.counters["bytes"] = static_cast<double>(md.size());
}
BENCHMARK(BM_Render50K)->Unit(benchmark::kMillisecond);

// Every iteration has code never seen before: the highlighter does all the work.
void BM_Render50KFreshCode(benchmark::State& state) {
  int salt = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    std::string md = answer(salt++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(zelkor::tui::render_markdown(md, 100));
  }
}
BENCHMARK(BM_Render50KFreshCode)->Unit(benchmark::kMillisecond);

// The live answer grows by 256 characters (inside its last code block) and
// is rendered again.
void BM_RerenderAfter256(benchmark::State& state) {
  std::string md = answer();
  md.resize(md.size() - 8);  // inside the last code block
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string grown = md;
    for (int k = 0; k < 256; k += 32) grown += "x" + std::to_string(n++ % 10) + " = 1 // added here\n" + std::string(32 - 19 - 2, ' ');
    zelkor::tui::render_markdown(md, 100);
    state.ResumeTiming();
    benchmark::DoNotOptimize(zelkor::tui::render_markdown(grown, 100));
  }
}
BENCHMARK(BM_RerenderAfter256)->Unit(benchmark::kMillisecond);

void BM_Reference_CmarkToHtml(benchmark::State& state) {
  std::string md = answer();
  for (auto _ : state) {
    char* html = cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_DEFAULT);
    benchmark::DoNotOptimize(html);
    free(html);
  }
}
BENCHMARK(BM_Reference_CmarkToHtml)->Unit(benchmark::kMillisecond);

// --- the modules side by side -------------------------------------------------

const std::string CPP_BLOCK =
    "#include <vector>\nint main() {\n  std::vector<int> v{1, 2, 3};\n  for (int x : v) return x;  // one\n}\n";

// One figure of a child: a step's time and what it added to the resident set.
struct Figure {
  double ms = 0;
  long rss_kb = 0, private_dirty_kb = 0;
};

template <class F>
Figure timed(F&& step) {
  Pages a = pages();
  auto t0 = std::chrono::steady_clock::now();
  step();
  auto t1 = std::chrono::steady_clock::now();
  Pages b = pages();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), b.rss - a.rss,
          b.private_dirty - a.private_dirty};
}

void report(const char* name, Figure f) {
  std::printf("%s %.3f %ld %ld\n", name, f.ms, f.rss_kb, f.private_dirty_kb);
}

// A resumed conversation: 200 messages, prompts and answers, every answer
// with prose and a 12-line code block in one of eight languages, rendered
// whole at 100 columns as the transcript does when a session is opened.
std::vector<std::string> conversation() {
  const char* langs[] = {"python", "cpp", "js", "rust", "go", "bash", "json", "java"};
  std::vector<std::string> out;
  for (int m = 0; m < 200; ++m) {
    if (m % 2 == 0) {
      out.push_back("Please change step " + std::to_string(m) + " so that it reads the file once.");
      continue;
    }
    std::string md = "Here is the change for step " + std::to_string(m) +
                     ": it reads the file **once** and keeps `data` for the loop below.\n\n```" +
                     langs[(m / 2) % 8] + "\n";
    for (int l = 0; l < 12; ++l)
      md += "let value_" + std::to_string(m * 100 + l) + " = compute(\"text\", " + std::to_string(l) + "); // note\n";
    md += "```\n\nThat keeps the rest as it was.\n";
    out.push_back(md);
  }
  return out;
}

// Fence names models write most; each either highlighted (more than one
// colour) or not.
constexpr const char* COMMON_FENCES[] = {
    "python", "js", "ts", "tsx", "jsx", "bash", "sh", "json", "yaml", "toml", "rust", "go", "cpp", "c", "java",
    "kotlin", "swift", "csharp", "ruby", "php", "sql", "html", "css", "scss", "xml", "markdown", "diff",
    "dockerfile", "makefile", "cmake", "lua", "haskell", "scala", "r", "perl", "powershell", "ini", "graphql",
    "protobuf", "elixir",
};

struct Sample {
  const char* language;
  const char* code;
};
const Sample QUALITY_SAMPLES[] = {
    {"python",
     "import os\n\n@dataclass\nclass Item:\n    name: str\n    count: int = 0  # how many\n\n"
     "def load(path: str) -> list[Item]:\n    \"\"\"Reads the items.\"\"\"\n    with open(path) as f:\n"
     "        return [Item(*l.split(',')) for l in f if l.strip()]\n"},
    {"cpp",
     "#include <string>\n\nnamespace app {\ntemplate <class T>\nclass Cache {\n public:\n"
     "  std::string get(const T& key) const { return map_.at(key); }  // throws\n private:\n"
     "  std::unordered_map<T, std::string> map_;\n  static constexpr int LIMIT = 0x40;\n};\n}  // namespace app\n"},
    {"ts",
     "export interface User {\n  id: number;\n  name?: string;\n}\n\nexport async function fetchUser(id: number): "
     "Promise<User> {\n  const res = await fetch(`/api/users/${id}`);\n  if (!res.ok) throw new Error('failed');\n"
     "  return (await res.json()) as User; // typed\n}\n"},
    {"rust",
     "use std::collections::HashMap;\n\n#[derive(Debug, Clone)]\npub struct Config {\n    pub name: String,\n"
     "    retries: u32,\n}\n\nimpl Config {\n    pub fn new(name: &str) -> Self {\n        Self { name: "
     "name.to_string(), retries: 3 } // default\n    }\n}\n"},
    {"go",
     "package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n\nfunc main() {\n\tif len(os.Args) < 2 {\n"
     "\t\tfmt.Fprintln(os.Stderr, \"usage: tool FILE\") // say how\n\t\tos.Exit(2)\n\t}\n}\n"},
    {"bash",
     "#!/usr/bin/env bash\nset -euo pipefail\nfor f in \"$@\"; do\n  if [[ -f $f ]]; then\n"
     "    echo \"size of $f: $(wc -c < \"$f\")\"  # bytes\n  fi\ndone\n"},
    {"yaml",
     "name: build\non:\n  push:\n    branches: [main]\njobs:\n  test:\n    runs-on: ubuntu-latest  # any\n"
     "    steps:\n      - uses: actions/checkout@v4\n      - run: make test\n"},
    {"json", "{\n  \"name\": \"app\",\n  \"version\": 3,\n  \"private\": true,\n  \"tags\": [\"a\", null]\n}\n"},
};

// In a child: one measurement, printed as "name ms kb" lines.
int measure_child(const std::string& what) {
  using namespace zelkor;
  if (what == "first") {
    report("open", timed([] { benchmark::DoNotOptimize(text::highlighter_engine()); }));
    report("engine", timed([] { text::preload_highlighter(); }));
    report("first_block", timed([] { benchmark::DoNotOptimize(tui::render_markdown("```cpp\n" + CPP_BLOCK + "```\n", 100)); }));
    report("second_language", timed([] {
             benchmark::DoNotOptimize(tui::render_markdown("```python\ndef f(x):\n    return x + 1  # one\n```\n", 100));
           }));
    return 0;
  }
  if (what == "resume") {
    auto messages = conversation();
    report("resume", timed([&] {
             for (const auto& m : messages) benchmark::DoNotOptimize(tui::render_markdown(m, 100));
           }));
    return 0;
  }
  if (what == "languages") {
    int highlighted = 0;
    for (const char* fence : COMMON_FENCES) {
      auto lines = text::highlight("x = \"a\" + 1  // c\nif (x) { return 2; } # d\n", fence);
      bool coloured = false;
      for (const auto& l : lines) coloured = coloured || !l.runs.empty();
      highlighted += coloured;
    }
    std::printf("languages %d %zu\n", highlighted, std::size(COMMON_FENCES));
    // How much of real code each language gets coloured, and in how many
    // colours: the measure of the highlighting beside the count above.
    for (const auto& q : QUALITY_SAMPLES) {
      auto lines = text::highlight(q.code, q.language);
      std::set<uint32_t> colours;
      size_t coloured = 0, visible = 0;
      for (const auto& l : lines) {
        for (char c : l.text) visible += c != ' ';
        for (const auto& r : l.runs) {
          if (r.color == text::NO_COLOR) continue;
          colours.insert(r.color);
          for (size_t i = r.start; i < r.start + r.length; ++i) coloured += l.text[i] != ' ';
        }
      }
      std::printf("quality_%s %zu %.1f\n", q.language, colours.size(), 100.0 * static_cast<double>(coloured) /
                                                                           static_cast<double>(std::max<size_t>(1, visible)));
    }
    return 0;
  }
  return 2;
}

// Runs this program with `--child WHAT` and the module `module` ("" for none)
// and reads its figures.
std::map<std::string, std::vector<double>> run_child(const std::string& what, const std::string& module) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv("ZELKOR_HIGHLIGHT_MODULE", module.empty() ? "/nonexistent/no-module.so" : module.c_str(), 1);
    execl("/proc/self/exe", "markdown_bench", "--child", what.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::map<std::string, std::vector<double>> figures;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string name;
    l >> name;
    for (double v; l >> v;) figures[name].push_back(v);
  }
  return figures;
}

void compare_modules() {
  struct Module {
    const char* name;
    std::string path;
  };
  std::vector<Module> modules = {{"none (plain code)", ""}, {"KSyntaxHighlighting", ZELKOR_HIGHLIGHT_MAIN_MODULE}};
#ifdef ZELKOR_HIGHLIGHT_SRCHILITE_MODULE
  modules.push_back({"GNU source-highlight", ZELKOR_HIGHLIGHT_SRCHILITE_MODULE});
#endif
  constexpr int RUNS = 5;  // fresh processes per figure; the medians are shown
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("Highlighting modules side by side (medians of %d fresh processes; ms, resident KB added):\n", RUNS);
  std::printf("%-22s %17s %17s %17s %17s %17s %19s %10s\n", "module", "open", "engine", "first C++ block",
              "first total", "2nd language", "200-message resume", "languages");
  std::map<std::string, std::map<std::string, std::pair<double, double>>> all;
  for (const auto& m : modules) {
    std::map<std::string, std::vector<double>> ms, kb, dirty;
    for (int r = 0; r < RUNS; ++r) {
      auto f = run_child("first", m.path);
      std::vector<double> total(3, 0.0);
      for (const char* k : {"open", "engine", "first_block"})
        for (size_t i = 0; i < 3 && f[k].size() == 3; ++i) total[i] += f[k][i];
      f["first_total"] = total;
      auto g = run_child("resume", m.path);
      for (auto* src : {&f, &g})
        for (auto& [k, v] : *src)
          if (v.size() == 3) {
            ms[k].push_back(v[0]);
            kb[k].push_back(v[1]);
            dirty[k].push_back(v[2]);
          }
    }
    auto langs = run_child("languages", m.path)["languages"];
    std::printf("%-22s", m.name);
    for (const char* k : {"open", "engine", "first_block", "first_total", "second_language", "resume"}) {
      all[m.name][k] = {median(ms[k]), median(kb[k])};
      std::printf(" %7.2f ms %+6.0f", median(ms[k]), median(kb[k]));
    }
    std::printf("  %4.0f / %-3.0f\n", langs.size() == 2 ? langs[0] : 0, langs.size() == 2 ? langs[1] : 0);
    auto quality = run_child("languages", m.path);
    std::printf("%-22s coloured (colours, %% of visible characters):", "");
    for (const auto& q : QUALITY_SAMPLES) {
      const auto& v = quality[std::string("quality_") + q.language];
      if (v.size() == 2) std::printf(" %s %.0f/%.0f%%", q.language, v[0], v[1]);
    }
    std::printf("\n");
    std::printf("%-22s of which private dirty: first total %+6.0f KB, resume %+6.0f KB\n", "", median(dirty["first_total"]),
                median(dirty["resume"]));
  }
  if (all.count("GNU source-highlight")) {
    auto& a = all["GNU source-highlight"];
    auto& b = all["KSyntaxHighlighting"];
    auto& p = all["none (plain code)"];
    std::printf("source-highlight / KSyntaxHighlighting: first block (all of it) %.2fx the time, %.2fx the memory; "
                "resume (beyond plain code) %.2fx the time, %.2fx the memory\n",
                a["first_total"].first / b["first_total"].first, a["first_total"].second / b["first_total"].second,
                (a["resume"].first - p["resume"].first) / (b["resume"].first - p["resume"].first),
                (a["resume"].second - p["resume"].second) / (b["resume"].second - p["resume"].second));
  }
  std::printf("target for the first highlighted block: <= 5 ms, <= 4096 KB\n\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return measure_child(argv[2]);
  compare_modules();
  long before = rss_kb();
  auto t0 = std::chrono::steady_clock::now();
  zelkor::text::preload_highlighter();
  auto t1 = std::chrono::steady_clock::now();
  long after = rss_kb();
  std::printf("highlighter load: %.1f ms, resident memory +%ld KB (from %ld KB)\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), after - before, before);
  const std::string& cpp = CPP_BLOCK;
  measure("first block (C++)", [&] { benchmark::DoNotOptimize(zelkor::text::highlight(cpp, "cpp")); });
  measure("next language (Python)",
          [] { benchmark::DoNotOptimize(zelkor::text::highlight("def f(x):\n    return x + 1  # one\n", "python")); });
  measure("same language again", [&] { benchmark::DoNotOptimize(zelkor::text::highlight(cpp + "int y;\n", "cpp")); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
