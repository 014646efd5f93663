#pragma once
// The table of functions the highlighting module (libzelkor_highlight.so)
// hands to the program that loads it. Both sides are built from this tree
// with the same compiler, so standard library types may cross.
#include <cstdint>

#include "text/highlight.h"

namespace zelkor::text {

/// Lines of `code` at "\n", without a "\r" before it; no empty line after a
/// final line feed. Both sides split code this way, so plain and highlighted
/// code have the same lines.
inline std::vector<std::string_view> split_code_lines(std::string_view code) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < code.size()) {
    size_t nl = code.find('\n', pos);
    size_t end = nl == std::string_view::npos ? code.size() : nl;
    std::string_view line = code.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

/// Raised whenever the table or the types it carries change.
inline constexpr uint32_t HIGHLIGHT_MODULE_VERSION = 2;

struct HighlightModule {
  uint32_t version;
  uint32_t size;  ///< sizeof(HighlightModule) as the module was built
  std::string (*resolve_language)(std::string_view language);
  std::vector<HighlightedLine> (*highlight)(std::string_view code, std::string_view language, CodeColors colors);
  CodeTheme (*code_theme)(CodeColors colors);
  bool (*loaded)();
  void (*preload)();
  /// The engine's name and version, for logs and measurements.
  const char* (*engine)();
};

}  // namespace zelkor::text

/// The module's one exported symbol.
#define ZELKOR_HIGHLIGHT_MODULE_ENTRY "zelkor_highlight_module"
extern "C" const zelkor::text::HighlightModule* zelkor_highlight_module();
