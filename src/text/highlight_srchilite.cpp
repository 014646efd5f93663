// A second highlighting module on GNU source-highlight, built as
// libzelkor_highlight_srchilite.so behind the same table as the main one. Its
// language definitions are text files read (and compiled to regular
// expressions) only when a block in that language is first highlighted, so
// its first block costs what that one language costs. It knows fewer
// languages than the main module; bench/markdown_bench measures the two side
// by side. Select it with ZELKOR_HIGHLIGHT_MODULE.
#include <srchilite/formatter.h>
#include <srchilite/formatterparams.h>
#include <srchilite/formattermanager.h>
#include <srchilite/instances.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlighter.h>

#include <cctype>
#include <exception>
#include <map>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "text/highlight_module.h"
#include "text/highlight_support.h"

namespace zelkor::text {
namespace {

// The colours of the engine's element names, in the main module's dark and
// light code themes ("Monokai" and GitHub's light one), so that both modules
// colour code alike.
struct ElementStyle {
  const char* element;
  uint32_t dark, light;
  bool bold = false, italic = false;
};
constexpr ElementStyle STYLES[] = {
    {"keyword", 0xF92672, 0xD73A49},     {"preproc", 0xF92672, 0xD73A49},    {"label", 0xF92672, 0xD73A49},
    {"tag", 0xF92672, 0xD73A49},         {"type", 0x66D9EF, 0xD73A49, false, true},
    {"predef_func", 0x66D9EF, 0xD73A49}, {"url", 0x66D9EF, 0x005CC5},        {"usertype", 0xA6E22E, 0x6F42C1},
    {"classname", 0xA6E22E, 0x6F42C1},   {"function", 0xA6E22E, 0x6F42C1},   {"attribute", 0xA6E22E, 0x6F42C1},
    {"property", 0xA6E22E, 0x6F42C1},    {"key", 0xA6E22E, 0x6F42C1},        {"string", 0xE6DB74, 0x032F62},
    {"regexp", 0xE6DB74, 0x032F62},      {"value", 0xE6DB74, 0x032F62},      {"specialchar", 0xAE81FF, 0x005CC5},
    {"number", 0xAE81FF, 0x005CC5},      {"predef_var", 0xAE81FF, 0x005CC5}, {"variable", NO_COLOR, 0xE36209},
    {"comment", 0x75715E, 0x6A737D},     {"todo", 0x75715E, 0x6A737D, true}, {"difflines", 0x75715E, 0x6A737D},
    {"oldfile", 0xF92672, 0xCF222E},     {"newfile", 0xA6E22E, 0x1A7F37},    {"section", 0xF92672, 0xD73A49, true},
};

// Names written after a code fence that the engine's language map does not
// know, mapped to its definition files.
struct Alias {
  std::string_view alias, file;
};
constexpr Alias ALIASES[] = {
    {"c++", "cpp.lang"},        {"py3", "python.lang"},   {"python3", "python.lang"}, {"ts", "javascript.lang"},
    {"typescript", "javascript.lang"}, {"tsx", "javascript.lang"}, {"jsx", "javascript.lang"},
    {"node", "javascript.lang"}, {"rs", "rust.lang"},     {"rust", "rust.lang"},      {"golang", "go.lang"},
    {"shell", "sh.lang"},       {"console", "sh.lang"},   {"bash", "sh.lang"},        {"patch", "diff.lang"},
    {"md", ""},                 {"text", ""},             {"txt", ""},                {"plain", ""},
    {"plaintext", ""},          {"none", ""},
};

// Collects the engine's output for one line as byte ranges: every piece of
// the line passes through one formatter, in order.
struct LineSink {
  std::vector<HighlightRun>* out = nullptr;
  uint32_t pos = 0;
  bool light = false;
};

class RunFormatter : public srchilite::Formatter {
 public:
  RunFormatter(LineSink* sink, const ElementStyle* style) : sink_(sink), style_(style) {}
  void format(const std::string& s, const srchilite::FormatterParams* = nullptr) override {
    auto n = static_cast<uint32_t>(s.size());
    if (style_ && sink_->out) {
      HighlightRun r;
      r.start = sink_->pos;
      r.length = n;
      r.color = sink_->light ? readable_on_light(style_->light) : style_->dark;
      r.bold = style_->bold;
      r.italic = style_->italic;
      add_run(*sink_->out, r);
    }
    sink_->pos += n;
  }

 private:
  LineSink* sink_;
  const ElementStyle* style_;  // null: text in the normal colour
};

// The engine's state between lines: the state it is in and the states it
// will return to.
struct LineState {
  srchilite::HighlightStatePtr current;
  srchilite::HighlightStateStackPtr stack;
};

struct Engine {
  std::string data_dir = srchilite::Settings::retrieveDataDir();
  LineSink sink;
  srchilite::FormatterManager formatters{srchilite::FormatterPtr(new RunFormatter(&sink, nullptr))};
  std::map<std::string, srchilite::HighlightStatePtr> languages;  // by definition file; null: unusable
  std::map<std::string, std::string> files;                        // by the name asked for
  HighlightCache<LineState> cache;

  Engine() {
    for (const auto& s : STYLES) formatters.addFormatter(s.element, srchilite::FormatterPtr(new RunFormatter(&sink, &s)));
  }
};

std::mutex g_mutex;
std::unique_ptr<Engine> g_engine;  // guarded by g_mutex

Engine& engine() {
  if (!g_engine) g_engine = std::make_unique<Engine>();
  return *g_engine;
}

std::string trimmed_lower(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The definition file for a language name ("" when none).
std::string definition_file(Engine& e, std::string_view language) {
  std::string asked(language);
  if (auto it = e.files.find(asked); it != e.files.end()) return it->second;
  std::string name = trimmed_lower(language), file;
  bool aliased = false;
  for (const auto& a : ALIASES)
    if (a.alias == name) {
      file = a.file;
      aliased = true;
    }
  if (!aliased && !name.empty() && name.find('/') == std::string::npos) {
    try {
      file = srchilite::Instances::getLangMap()->getMappedFileName(name);
    } catch (const std::exception&) {
      file.clear();  // no language map: nothing is highlighted
    }
  }
  if (e.files.size() < 1024) e.files.emplace(std::move(asked), file);
  return file;
}

srchilite::HighlightStatePtr language_state(Engine& e, const std::string& file) {
  if (auto it = e.languages.find(file); it != e.languages.end()) return it->second;
  srchilite::HighlightStatePtr state;
  try {
    state = srchilite::Instances::getLangDefManager()->getHighlightState(e.data_dir, file);
  } catch (const std::exception&) {
    state.reset();  // a definition that does not build is shown plain
  }
  e.languages.emplace(file, state);
  return state;
}

std::vector<HighlightedLine> plain(std::string_view code) {
  std::vector<HighlightedLine> lines;
  for (auto l : split_code_lines(code)) lines.push_back({std::string(l), {}});
  return lines;
}

std::string module_resolve_language(std::string_view language) {
  std::lock_guard lock(g_mutex);
  Engine& e = engine();
  std::string file = definition_file(e, language);
  if (file.empty() || !language_state(e, file)) return {};
  return file.substr(0, file.rfind(".lang"));
}

std::vector<HighlightedLine> module_highlight(std::string_view code, std::string_view language, CodeColors colors) {
  std::lock_guard lock(g_mutex);
  Engine& e = engine();
  std::string file = definition_file(e, language);
  if (file.empty()) return plain(code);
  auto main_state = language_state(e, file);
  if (!main_state) return plain(code);
  srchilite::SourceHighlighter highlighter(main_state);
  highlighter.setFormatterManager(&e.formatters);
  highlighter.setOptimize(false);
  e.sink.light = colors == CodeColors::LIGHT;
  LineState initial{main_state, srchilite::HighlightStateStackPtr(new srchilite::HighlightStateStack())};
  try {
    return e.cache.highlight(file, colors, code, initial,
                             [&](std::string_view line, const LineState& before, std::vector<HighlightRun>& runs) {
                               highlighter.setCurrentState(before.current);
                               highlighter.setStateStack(srchilite::HighlightStateStackPtr(new srchilite::HighlightStateStack(*before.stack)));
                               e.sink.out = &runs;
                               e.sink.pos = 0;
                               highlighter.highlightParagraph(std::string(line));
                               e.sink.out = nullptr;
                               // Pieces that do not add up to the line: no colours rather than wrong ones.
                               if (e.sink.pos != line.size()) runs.clear();
                               return LineState{highlighter.getCurrentState(), highlighter.getStateStack()};
                             });
  } catch (const std::exception&) {
    e.sink.out = nullptr;
    return plain(code);
  }
}

CodeTheme module_code_theme(CodeColors colors) {
  CodeTheme t = default_code_theme(colors);
  if (colors == CodeColors::LIGHT) t.line_number = readable_on_light(t.line_number);
  return t;
}

bool module_loaded() {
  std::lock_guard lock(g_mutex);
  return g_engine != nullptr;
}

void module_preload() {
  std::lock_guard lock(g_mutex);
  engine();
}

const char* module_engine() { return "GNU source-highlight"; }

const HighlightModule MODULE = {
    HIGHLIGHT_MODULE_VERSION, sizeof(HighlightModule), module_resolve_language, module_highlight,
    module_code_theme,        module_loaded,           module_preload,          module_engine,
};

}  // namespace
}  // namespace zelkor::text

extern "C" __attribute__((visibility("default"))) const zelkor::text::HighlightModule* zelkor_highlight_module() {
  return &zelkor::text::MODULE;
}
