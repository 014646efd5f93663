// The highlighting engine is a module loaded on first use. Each test runs in
// a fresh process (a re-executed test program), so nothing is loaded when it
// starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "text/highlight.h"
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
