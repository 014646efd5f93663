// The one place that talks to KSyntaxHighlighting, built as the module
// libzelkor_highlight.so that text/highlight.cpp loads on first use. Qt types
// stay in this file; the rest of the program sees byte ranges and 0xRRGGBB
// colours.
#include "text/highlight_module.h"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <unordered_map>
#include <memory>
#include <mutex>

namespace zelkor::text {
namespace {

namespace ksh = KSyntaxHighlighting;

// Short names people write after a code fence, mapped to the engine's
// definition names. Anything else is tried as a definition name and then as a
// file extension ("rs", "kt", "toml"...).
struct Alias {
  std::string_view alias;
  std::string_view name;
};
constexpr Alias ALIASES[] = {
    {"py", "Python"},         {"python3", "Python"},      {"py3", "Python"},       {"c++", "C++"},
    {"cpp", "C++"},           {"cxx", "C++"},             {"cc", "C++"},           {"hpp", "C++"},
    {"h", "C"},               {"js", "JavaScript"},       {"javascript", "JavaScript"}, {"node", "JavaScript"},
    {"jsx", "JavaScript React (JSX)"}, {"ts", "TypeScript"}, {"tsx", "TypeScript React (TSX)"},
    {"rs", "Rust"},           {"golang", "Go"},           {"sh", "Bash"},          {"shell", "Bash"},
    {"bash", "Bash"},         {"zsh", "Zsh"},             {"console", "Bash"},     {"shell-session", "Bash"},
    {"json", "JSON"},         {"jsonc", "JSON"},          {"yml", "YAML"},         {"md", "Markdown"},
    {"patch", "Diff"},        {"diff", "Diff"},           {"rb", "Ruby"},          {"kt", "Kotlin"},
    {"cs", "C#"},             {"csharp", "C#"},           {"html", "HTML"},        {"xml", "XML"},
    {"sql", "SQL"},           {"dockerfile", "Dockerfile"}, {"docker", "Dockerfile"}, {"make", "Makefile"},
    {"makefile", "Makefile"}, {"cmake", "CMake"},         {"ps1", "PowerShell"},   {"powershell", "PowerShell"},
    {"objc", "Objective-C"},  {"tex", "LaTeX"},           {"latex", "LaTeX"},      {"hs", "Haskell"},
    {"ex", "Elixir"},         {"exs", "Elixir"},          {"erl", "Erlang"},       {"pl", "Perl"},
    {"proto", "Protobuf"},    {"vue", "JavaScript"},      {"text", ""},            {"txt", ""},
    {"plain", ""},            {"plaintext", ""},          {"none", ""},
};

// Collects the formats the engine reports for one line as byte ranges.
class LineHighlighter : public ksh::AbstractHighlighter {
 public:
  ksh::State run(const QString& line, const std::vector<uint32_t>& u16_to_byte, const ksh::State& state,
                 std::vector<HighlightRun>& out) {
    map_ = &u16_to_byte;
    out_ = &out;
    return highlightLine(QStringView(line), state);
  }

 protected:
  void applyFormat(int offset, int length, const ksh::Format& format) override {
    if (length <= 0 || format.isDefaultTextStyle(theme())) return;
    const auto& map = *map_;
    auto last = static_cast<int>(map.size()) - 1;
    int a = std::clamp(offset, 0, last), b = std::clamp(offset + length, 0, last);
    if (b <= a) return;
    HighlightRun r;
    r.start = map[static_cast<size_t>(a)];
    r.length = map[static_cast<size_t>(b)] - r.start;
    r.color = format.hasTextColor(theme()) ? (format.textColor(theme()).rgb() & 0xFFFFFFu) : NO_COLOR;
    r.bold = format.isBold(theme());
    r.italic = format.isItalic(theme());
    if (r.length == 0) return;
    if (!out_->empty()) {
      auto& p = out_->back();
      if (p.start + p.length == r.start && p.color == r.color && p.bold == r.bold && p.italic == r.italic) {
        p.length += r.length;
        return;
      }
    }
    out_->push_back(r);
  }

 private:
  const std::vector<uint32_t>* map_ = nullptr;
  std::vector<HighlightRun>* out_ = nullptr;
};

// A highlighted text kept for reuse: the same code again (the transcript
// redraws, a re-rendered answer) costs a lookup, and code that grew at its end
// (a block still streaming) resumes from the state after its last whole line.
struct CacheEntry {
  std::string language;
  std::string code;
  std::vector<HighlightedLine> lines;
  std::vector<ksh::State> states;  ///< state after each line
};

// Enough for every code block of a long conversation; bounded in bytes too.
constexpr size_t CACHE_ENTRIES = 4096;
constexpr size_t CACHE_BYTES = 16u << 20;
// A block that grows is one of the last few highlighted.
constexpr size_t GROWTH_CANDIDATES = 8;

struct Engine {
  ksh::Repository repository;
  ksh::Theme theme;
  LineHighlighter highlighter;
  CodeTheme colors;
  std::list<CacheEntry> cache;  // most recently used first
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> index;  // language, NUL, code
  size_t cache_bytes = 0;
  std::unordered_map<std::string, ksh::Definition> definitions;  // by the name asked for

  static std::string key(const std::string& language, std::string_view code) {
    std::string k = language;
    k += '\0';
    k += code;
    return k;
  }
  void erase(std::list<CacheEntry>::iterator it) {
    cache_bytes -= it->code.size();
    index.erase(key(it->language, it->code));
    cache.erase(it);
  }

  Engine() {
    theme = repository.theme(QStringLiteral("Monokai"));
    if (!theme.isValid()) theme = repository.defaultTheme(ksh::Repository::DarkTheme);
    highlighter.setTheme(theme);
    auto rgb = [](QRgb c) { return static_cast<uint32_t>(c) & 0xFFFFFFu; };
    if (theme.isValid()) {
      colors.background = rgb(theme.editorColor(ksh::Theme::BackgroundColor));
      colors.foreground = rgb(theme.textColor(ksh::Theme::Normal));
      colors.line_number = rgb(theme.editorColor(ksh::Theme::LineNumbers));
    }
  }
};

std::mutex g_mutex;
std::unique_ptr<Engine> g_engine;  // guarded by g_mutex

Engine& engine() {
  if (!g_engine) g_engine = std::make_unique<Engine>();
  return *g_engine;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ksh::Definition lookup_definition(Engine& e, std::string_view language) {
  std::string name = lower(language);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
  if (name.empty()) return {};
  for (const auto& a : ALIASES) {
    if (a.alias == name) {
      if (a.name.empty()) return {};
      auto d = e.repository.definitionForName(QString::fromUtf8(a.name.data(), static_cast<int>(a.name.size())));
      if (d.isValid()) return d;
      break;
    }
  }
  QString q = QString::fromStdString(name);
  auto d = e.repository.definitionForName(q);
  if (d.isValid()) return d;
  // Definition names are matched without regard to case.
  for (const auto& def : e.repository.definitions())
    if (def.name().compare(q, Qt::CaseInsensitive) == 0) return def;
  if (name.find('/') == std::string::npos) {
    d = e.repository.definitionForFileName(QStringLiteral("file.") + q);
    if (d.isValid()) return d;
  }
  return {};
}

ksh::Definition find_definition(Engine& e, std::string_view language) {
  std::string asked(language);
  if (auto it = e.definitions.find(asked); it != e.definitions.end()) return it->second;
  auto d = lookup_definition(e, language);
  if (e.definitions.size() < 1024) e.definitions.emplace(std::move(asked), d);
  return d;
}

// Code units of `line` (as UTF-16) mapped to byte offsets in its UTF-8 form.
// Invalid UTF-8 bytes become one U+FFFD each, as QString::fromUtf8 makes them.
void build_map(std::string_view line, QString& q, std::vector<uint32_t>& map) {
  q = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
  map.assign(static_cast<size_t>(q.size()) + 1, static_cast<uint32_t>(line.size()));
  size_t byte = 0;
  int unit = 0;
  while (byte < line.size() && unit < q.size()) {
    auto b = static_cast<unsigned char>(line[byte]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    bool valid = byte + len <= line.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(line[byte + k]) & 0xC0) == 0x80;
    if (!valid) len = 1;
    map[static_cast<size_t>(unit)] = static_cast<uint32_t>(byte);
    int units = QChar::isHighSurrogate(q[unit].unicode()) ? 2 : 1;
    if (units == 2 && unit + 1 < q.size()) map[static_cast<size_t>(unit) + 1] = static_cast<uint32_t>(byte);
    unit += units;
    byte += len;
  }
}

std::string module_resolve_language(std::string_view language) {
  std::lock_guard lock(g_mutex);
  auto d = find_definition(engine(), language);
  return d.isValid() ? d.name().toStdString() : std::string();
}

std::vector<HighlightedLine> module_highlight(std::string_view code, std::string_view language) {
  auto lines = split_code_lines(code);
  std::lock_guard lock(g_mutex);
  Engine& e = engine();
  auto def = find_definition(e, language);
  if (!def.isValid()) {
    std::vector<HighlightedLine> plain;
    plain.reserve(lines.size());
    for (auto l : lines) plain.push_back({std::string(l), {}});
    return plain;
  }
  std::string lang = def.name().toStdString();

  if (auto hit = e.index.find(Engine::key(lang, code)); hit != e.index.end()) {
    e.cache.splice(e.cache.begin(), e.cache, hit->second);
    return e.cache.front().lines;
  }
  // Of the texts highlighted last, the one that shares the most whole lines
  // with this one.
  auto best = e.cache.end();
  size_t best_lines = 0, looked = 0;
  for (auto it = e.cache.begin(); it != e.cache.end() && looked < GROWTH_CANDIDATES; ++it, ++looked) {
    if (it->language != lang) continue;
    size_t n = std::min(it->code.size(), code.size());
    size_t same = static_cast<size_t>(std::mismatch(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(n),
                                                    it->code.begin()).first - code.begin());
    // Whole lines both texts share, the line feed after them included.
    size_t whole = 0, pos = 0;
    while (true) {
      size_t nl = code.find('\n', pos);
      if (nl == std::string_view::npos || nl >= same) break;
      ++whole;
      pos = nl + 1;
    }
    whole = std::min(whole, it->lines.size());
    if (whole > best_lines) {
      best_lines = whole;
      best = it;
    }
  }

  CacheEntry entry;
  entry.language = lang;
  entry.code = std::string(code);
  entry.lines.reserve(lines.size());
  entry.states.reserve(lines.size());
  ksh::State state;
  if (best != e.cache.end()) {
    entry.lines.assign(best->lines.begin(), best->lines.begin() + static_cast<std::ptrdiff_t>(best_lines));
    entry.states.assign(best->states.begin(), best->states.begin() + static_cast<std::ptrdiff_t>(best_lines));
    state = entry.states.back();
  }
  e.highlighter.setDefinition(def);
  QString q;
  std::vector<uint32_t> map;
  for (size_t i = entry.lines.size(); i < lines.size(); ++i) {
    HighlightedLine hl;
    hl.text = std::string(lines[i]);
    build_map(lines[i], q, map);
    state = e.highlighter.run(q, map, state, hl.runs);
    entry.lines.push_back(std::move(hl));
    entry.states.push_back(state);
  }
  std::vector<HighlightedLine> result = entry.lines;
  // A text that grew replaces the one it grew from.
  if (best != e.cache.end() && code.size() > best->code.size() && code.starts_with(best->code)) e.erase(best);
  e.cache_bytes += entry.code.size();
  e.cache.push_front(std::move(entry));
  e.index[Engine::key(lang, code)] = e.cache.begin();
  while (e.cache.size() > 1 && (e.cache.size() > CACHE_ENTRIES || e.cache_bytes > CACHE_BYTES))
    e.erase(std::prev(e.cache.end()));
  return result;
}

CodeTheme module_code_theme() {
  std::lock_guard lock(g_mutex);
  return g_engine ? g_engine->colors : CodeTheme{};
}

bool module_loaded() {
  std::lock_guard lock(g_mutex);
  return g_engine != nullptr;
}

void module_preload() {
  std::lock_guard lock(g_mutex);
  engine();
}

const HighlightModule MODULE = {
    HIGHLIGHT_MODULE_VERSION, sizeof(HighlightModule), module_resolve_language, module_highlight,
    module_code_theme,        module_loaded,           module_preload,
};

}  // namespace
}  // namespace zelkor::text

extern "C" __attribute__((visibility("default"))) const zelkor::text::HighlightModule* zelkor_highlight_module() {
  return &zelkor::text::MODULE;
}
