// The one place that talks to KSyntaxHighlighting, built as the module
// libzelkor_highlight.so that text/highlight.cpp loads on first use. Qt types
// stay in this file; the rest of the program sees byte ranges and 0xRRGGBB
// colours.
#include "text/highlight_module.h"
#include "text/highlight_support.h"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <ksyntaxhighlighting_version.h>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cstring>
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
  // Must be in lower case without spaces at either end, because lookup_definition compares it with
  // a name already lowered and trimmed.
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
  // Call before run(): applyFormat reads both the theme and light_ for each range it turns into a
  // run.
  void set_colors(const ksh::Theme& theme, CodeColors colors) {
    setTheme(theme);
    light_ = colors == CodeColors::LIGHT;
  }
  // The engine calls applyFormat while highlightLine runs, so the map and the run list are only
  // borrowed for this call. The returned state must be passed in with the next line, or constructs
  // spanning lines, such as block comments, lose their colour.
  ksh::State run(const QString& line, const std::vector<uint32_t>& u16_to_byte, const ksh::State& state,
                 std::vector<HighlightRun>& out) {
    map_ = &u16_to_byte;
    out_ = &out;
    return highlightLine(QStringView(line), state);
  }

 protected:
  // The engine counts in UTF-16 units, while runs count bytes. For "é=1" the map is {0, 2, 3, 4},
  // so offset 2 with length 1 becomes start 3, length 1.
  void applyFormat(int offset, int length, const ksh::Format& format) override {
    if (length <= 0 || format.isDefaultTextStyle(theme())) return;
    const auto& map = *map_;
    auto last = static_cast<int>(map.size()) - 1;
    // The map has one entry more than the line has units, so `last` is the end of the line and a
    // range reaching it still finds its end byte.
    int a = std::clamp(offset, 0, last), b = std::clamp(offset + length, 0, last);
    if (b <= a) return;
    HighlightRun r;
    r.start = map[static_cast<size_t>(a)];
    r.length = map[static_cast<size_t>(b)] - r.start;
    // The mask drops the alpha byte, which also keeps opaque white (0xFFFFFF) distinct from
    // NO_COLOR.
    r.color = format.hasTextColor(theme()) ? (format.textColor(theme()).rgb() & 0xFFFFFFu) : NO_COLOR;
    if (light_) r.color = readable_on_light(r.color);
    r.bold = format.isBold(theme());
    r.italic = format.isItalic(theme());
    add_run(*out_, r);
  }

 private:
  const std::vector<uint32_t>* map_ = nullptr;
  std::vector<HighlightRun>* out_ = nullptr;
  bool light_ = false;
};

// The dark colours are the "Monokai" editor theme's; the light ones GitHub's
// light theme, each darkened where it falls short on a light panel.
struct Engine {
  // Declared first, so it is built before and destroyed after the themes, definitions and cached
  // states obtained from it.
  ksh::Repository repository;
  ksh::Theme themes[2];  // by CodeColors
  LineHighlighter highlighter;
  CodeTheme colors[2];
  HighlightCache<ksh::State> cache;
  // Invalid definitions are kept too, so an unknown name is not searched for again.
  std::unordered_map<std::string, ksh::Definition> definitions;  // by the name asked for

  // The index doubles as the CodeColors value, so the order of `wanted` must follow the enum: 0 is
  // DARK, 1 is LIGHT.
  Engine() {
    auto rgb = [](QRgb c) { return static_cast<uint32_t>(c) & 0xFFFFFFu; };
    const struct {
      QString name;
      ksh::Repository::DefaultTheme fallback;
    } wanted[2] = {{QStringLiteral("Monokai"), ksh::Repository::DarkTheme},
                   {QStringLiteral("GitHub Light"), ksh::Repository::LightTheme}};
    for (int i = 0; i < 2; ++i) {
      ksh::Theme& theme = themes[i];
      theme = repository.theme(wanted[i].name);
      if (!theme.isValid()) theme = repository.defaultTheme(wanted[i].fallback);
      // Set first, so the built-in colours remain when neither the named theme nor the default one
      // is valid.
      colors[i] = default_code_theme(static_cast<CodeColors>(i));
      if (theme.isValid()) {
        colors[i].background = rgb(theme.editorColor(ksh::Theme::BackgroundColor));
        colors[i].foreground = rgb(theme.textColor(ksh::Theme::Normal));
        colors[i].line_number = rgb(theme.editorColor(ksh::Theme::LineNumbers));
      }
    }
    colors[1].foreground = readable_on_light(colors[1].foreground);
    colors[1].line_number = readable_on_light(colors[1].line_number);
  }
};

// Guards the engine and everything in it, including the one highlighter and the cache. The table
// functions take it; the helpers below expect it held and must not lock it again.
std::mutex g_mutex;
std::unique_ptr<Engine> g_engine;  // guarded by g_mutex

// Builds the engine on the first call. If construction throws, g_engine stays null and the next
// call tries again.
Engine& engine() {
  if (!g_engine) g_engine = std::make_unique<Engine>();
  return *g_engine;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tries the alias table, then the definition name, then the name as a file extension. " RS " is
// lowered and trimmed to "rs", which the table turns into "Rust".
ksh::Definition lookup_definition(Engine& e, std::string_view language) {
  std::string name = lower(language);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
  if (name.empty()) return {};
  for (const auto& a : ALIASES) {
    if (a.alias == name) {
      // An alias with an empty name asks for plain text, so the search ends here instead of going
      // on to try "txt" as an extension.
      if (a.name.empty()) return {};
      auto d = e.repository.definitionForName(QString::fromUtf8(a.name.data(), static_cast<int>(a.name.size())));
      if (d.isValid()) return d;
      // The engine may lack the alias's definition; the search then goes on with the alias itself,
      // so "jsx" can still be matched as "file.jsx".
      break;
    }
  }
  QString q = QString::fromStdString(name);
  auto d = e.repository.definitionForName(q);
  if (d.isValid()) return d;
  // Definition names are matched without regard to case.
  for (const auto& def : e.repository.definitions())
    if (def.name().compare(q, Qt::CaseInsensitive) == 0) return def;
  // With a slash the made-up file name would read as a path rather than as a name with that
  // extension.
  if (name.find('/') == std::string::npos) {
    d = e.repository.definitionForFileName(QStringLiteral("file.") + q);
    if (d.isValid()) return d;
  }
  return {};
}

// Keyed by the exact spelling asked for, so "Py" and "py" take separate entries.
ksh::Definition find_definition(Engine& e, std::string_view language) {
  std::string asked(language);
  if (auto it = e.definitions.find(asked); it != e.definitions.end()) return it->second;
  auto d = lookup_definition(e, language);
  // The limit bounds memory when many different names arrive; beyond it, new names are looked up
  // each time.
  if (e.definitions.size() < 1024) e.definitions.emplace(std::move(asked), d);
  return d;
}

// Code units of `line` (as UTF-16) mapped to byte offsets in its UTF-8 form.
// Invalid UTF-8 bytes become one U+FFFD each, as QString::fromUtf8 makes them.
void build_map(std::string_view line, QString& q, std::vector<uint32_t>& map) {
  q = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
  // Every entry starts as the line's byte length, which gives the extra last entry its value and
  // sends units the loop doesn't reach to the end of the line.
  map.assign(static_cast<size_t>(q.size()) + 1, static_cast<uint32_t>(line.size()));
  size_t byte = 0;
  int unit = 0;
  while (byte < line.size() && unit < q.size()) {
    auto b = static_cast<unsigned char>(line[byte]);
    // The lead byte gives the sequence length: 0xC3 gives 2. A stray continuation byte counts as
    // 1.
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    bool valid = byte + len <= line.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(line[byte + k]) & 0xC0) == 0x80;
    // A sequence cut off by the end of the line or broken by a wrong byte advances one byte only,
    // so the bytes after it are examined afresh.
    if (!valid) len = 1;
    map[static_cast<size_t>(unit)] = static_cast<uint32_t>(byte);
    int units = QChar::isHighSurrogate(q[unit].unicode()) ? 2 : 1;
    // Both halves of a surrogate pair point to the character's first byte: "a😀b" gives {0, 1, 1,
    // 5, 6}. A range covering only the first half thus has zero length, and add_run drops it.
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

std::vector<HighlightedLine> module_highlight(std::string_view code, std::string_view language, CodeColors colors) {
  std::lock_guard lock(g_mutex);
  Engine& e = engine();
  auto def = find_definition(e, language);
  if (!def.isValid()) {
    std::vector<HighlightedLine> plain;
    for (auto l : split_code_lines(code)) plain.push_back({std::string(l), {}});
    return plain;
  }
  int which = colors == CodeColors::LIGHT ? 1 : 0;
  // One highlighter serves all languages and both colour sets, so theme and definition are set
  // again on each call, before any line is run.
  e.highlighter.set_colors(e.themes[which], colors);
  e.highlighter.setDefinition(def);
  QString q;
  std::vector<uint32_t> map;
  // Keyed by the definition's own name, so "py" and "python3" share entries. The lambda runs only
  // for lines that can't be reused: when "a\nb" grows to "a\nb\nc", line a is kept, while b, which
  // had no line feed yet, is highlighted again with c.
  return e.cache.highlight(def.name().toStdString(), colors, code, ksh::State(),
                           [&](std::string_view line, const ksh::State& state, std::vector<HighlightRun>& runs) {
                             build_map(line, q, map);
                             return e.highlighter.run(q, map, state, runs);
                           });
}

// Reads g_engine directly rather than through engine(), so asking for colours never builds the
// engine.
CodeTheme module_code_theme(CodeColors colors) {
  std::lock_guard lock(g_mutex);
  return g_engine ? g_engine->colors[colors == CodeColors::LIGHT ? 1 : 0] : default_code_theme(colors);
}

bool module_loaded() {
  std::lock_guard lock(g_mutex);
  return g_engine != nullptr;
}

void module_preload() {
  std::lock_guard lock(g_mutex);
  engine();
}

const char* module_engine() { return "KSyntaxHighlighting " SyntaxHighlighting_VERSION_STRING; }

// Filled by position, so the order must match the fields of HighlightModule.
const HighlightModule MODULE = {
    HIGHLIGHT_MODULE_VERSION, sizeof(HighlightModule), module_resolve_language, module_highlight,
    module_code_theme,        module_loaded,           module_preload,          module_engine,
};

}  // namespace
}  // namespace zelkor::text

// C linkage keeps the symbol name unmangled; it must stay equal to ZELKOR_HIGHLIGHT_MODULE_ENTRY.
// The table is static data of the module, so the pointer is valid only while the module stays
// loaded.
extern "C" __attribute__((visibility("default"))) const zelkor::text::HighlightModule* zelkor_highlight_module() {
  return &zelkor::text::MODULE;
}
