// The highlighting engine is a module loaded on first use. Each test runs in
// a fresh process (a re-executed test program), so nothing is loaded when it
// starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "text/highlight.h"
#include "text/highlight_support.h"
#include "tui/markdown.h"

using namespace zelkor;

namespace {

bool qt_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream s;
  s << maps.rdbuf();
  return s.str().find("libQt5Core") != std::string::npos;
}

// Runs `body` in a fresh process; it passes when `body` returns true.
template <class F>
void in_fresh_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST(HighlightModule, LoadedOnlyWhenCodeIsHighlighted) {
  in_fresh_process([] {
    if (qt_mapped()) return false;
    // Text and code without a language need no engine.
    auto lines = tui::render_markdown("# Title\n\nsome *text*\n\n```\nplain code\n```\n", 60);
    if (lines.empty() || text::highlighter_loaded() || qt_mapped()) return false;
    if (text::code_theme().background != text::CodeTheme{}.background) return false;
    auto code = text::highlight("x = 1  # c\n", "python");
    return text::highlighter_loaded() && qt_mapped() && code.size() == 1 && !code[0].runs.empty() &&
           text::resolve_language("py") == "Python";
  });
}

TEST(HighlightModule, MissingModuleGivesPlainCode) {
  in_fresh_process([] {
    setenv("ZELKOR_HIGHLIGHT_MODULE", "/nonexistent/libzelkor_highlight.so", 1);
    auto lines = text::highlight("int x;\r\n  y();\n", "cpp");
    text::CodeTheme defaults;
    auto theme = text::code_theme();
    return lines.size() == 2 && lines[0].text == "int x;" && lines[1].text == "  y();" && lines[0].runs.empty() &&
           lines[1].runs.empty() && text::resolve_language("cpp").empty() && !text::highlighter_loaded() &&
           theme.background == defaults.background && theme.foreground == defaults.foreground && !qt_mapped();
  });
}

TEST(HighlightModule, ModuleNamedByTheEnvironment) {
  in_fresh_process([] {
    setenv("ZELKOR_HIGHLIGHT_MODULE", ZELKOR_HIGHLIGHT_MODULE_FILE, 1);
    auto lines = text::highlight("fn main() {}\n", "rust");
    return lines.size() == 1 && !lines[0].runs.empty() && text::highlighter_loaded();
  });
}

namespace {

// What every module does the same way through the table, run against each
// module built here (in a fresh process each, the module named by the
// environment): dark and light colours over the same ranges, the engine's
// state carried from line to line, a grown text resumed as if highlighted
// whole, unknown languages plain, byte ranges inside their lines.
std::string check_module_contract() {
  using text::CodeColors;
  if (text::highlighter_engine().empty()) return "no engine";
  const std::string code = "x = 1  # note\ny = \"\"\"first\nsecond\"\"\"\nz = 'caf\u00e9 \U0001F600'\n";
  auto dark = text::highlight(code, "python", CodeColors::DARK);
  auto light = text::highlight(code, "python", CodeColors::LIGHT);
  if (dark.size() != 4 || light.size() != 4) return "four lines";
  size_t differing = 0;
  for (size_t i = 0; i < dark.size(); ++i) {
    if (dark[i].runs.size() != light[i].runs.size()) return "the same runs in both colours, line " + std::to_string(i);
    for (size_t k = 0; k < dark[i].runs.size(); ++k) {
      const auto &d = dark[i].runs[k], &l = light[i].runs[k];
      if (d.start != l.start || d.length != l.length) return "the same ranges in both colours";
      if (d.start + d.length > dark[i].text.size()) return "a run past its line";
      if (l.color != text::NO_COLOR && text::contrast_ratio(l.color, text::LIGHT_BACKGROUND_FLOOR) < 4.5)
        return "a light colour below 4.5:1";
      differing += d.color != l.color;
    }
  }
  if (differing == 0) return "light colours differ from dark ones";
  // The comment ends with its line; the string goes on to the next one.
  auto colour_at = [](const text::HighlightedLine& line, size_t byte) {
    for (const auto& r : line.runs)
      if (byte >= r.start && byte < r.start + r.length) return r.color;
    return text::NO_COLOR;
  };
  uint32_t comment = colour_at(dark[0], dark[0].text.find('#'));
  uint32_t string = colour_at(dark[1], dark[1].text.find("first"));
  if (comment == text::NO_COLOR || string == text::NO_COLOR) return "comment and string coloured";
  if (colour_at(dark[1], 0) == comment) return "the comment ended with its line";
  if (colour_at(dark[2], 0) != string) return "the string goes on to the next line";
  // Grown line by line: the same as the whole text.
  std::vector<text::HighlightedLine> grown;
  for (size_t n = 1; n <= code.size(); ++n) grown = text::highlight(code.substr(0, n), "python", CodeColors::DARK);
  for (size_t i = 0; i < grown.size(); ++i)
    for (size_t k = 0; k < grown[i].runs.size(); ++k)
      if (grown[i].runs[k].start != dark[i].runs[k].start || grown[i].runs[k].color != dark[i].runs[k].color)
        return "grown differs from whole at line " + std::to_string(i);
  auto unknown = text::highlight("a b\r\nc\n", "no-such-language", CodeColors::LIGHT);
  if (unknown.size() != 2 || unknown[0].text != "a b" || !unknown[0].runs.empty() || unknown[1].text != "c")
    return "unknown languages plain";
  if (text::resolve_language("py").empty() || !text::resolve_language("no-such-language").empty())
    return "languages resolved";
  return "";
}

}  // namespace

TEST(HighlightModule, EveryModuleKeepsTheTablesContract) {
  std::vector<std::string> modules = {ZELKOR_HIGHLIGHT_MODULE_FILE};
#ifdef ZELKOR_HIGHLIGHT_SRCHILITE_MODULE_FILE
  modules.push_back(ZELKOR_HIGHLIGHT_SRCHILITE_MODULE_FILE);
#endif
  for (const auto& module : modules) {
    SCOPED_TRACE(module);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          setenv("ZELKOR_HIGHLIGHT_MODULE", module.c_str(), 1);
          std::string failed = check_module_contract();
          if (!failed.empty()) std::fprintf(stderr, "contract: %s\n", failed.c_str());
          std::exit(failed.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}
