#pragma once
// What every highlighting module does the same way, whatever its engine: the
// cache of highlighted texts (which lets a block that grows at its end resume
// from its last whole line) and the light colours made readable.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/highlight_module.h"

namespace zelkor::text {

/// WCAG relative luminance of 0xRRGGBB.
inline double relative_luminance(uint32_t rgb) {
  auto lin = [](uint32_t v) {
    double s = static_cast<double>(v & 0xFFu) / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(rgb >> 16) + 0.7152 * lin(rgb >> 8) + 0.0722 * lin(rgb);
}

inline double contrast_ratio(uint32_t a, uint32_t b) {
  double la = relative_luminance(a), lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// `rgb` darkened (its hue and saturation kept, its channels scaled down)
/// just far enough to read at 4.5:1 on LIGHT_BACKGROUND_FLOOR. A light theme's
/// code colours go through this, so that every token, comments included, is
/// readable text on any light panel.
inline uint32_t readable_on_light(uint32_t rgb) {
  if (rgb == NO_COLOR || contrast_ratio(rgb, LIGHT_BACKGROUND_FLOOR) >= 4.5) return rgb;
  double r = (rgb >> 16) & 0xFFu, g = (rgb >> 8) & 0xFFu, b = rgb & 0xFFu;
  for (double k = 0.98; k > 0; k -= 0.02) {
    auto c = [k](double v) { return static_cast<uint32_t>(std::lround(v * k)); };
    uint32_t out = (c(r) << 16) | (c(g) << 8) | c(b);
    if (contrast_ratio(out, LIGHT_BACKGROUND_FLOOR) >= 4.5) return out;
  }
  return 0x000000;
}

/// Highlighted texts kept for reuse: the same code again (the transcript
/// redraws, a re-rendered answer) costs a lookup, and code that grew at its
/// end (a block still streaming) resumes from the engine's state after its
/// last whole line. Texts are keyed by language, colours and code. `State` is
/// the engine's state between lines.
template <class State>
class HighlightCache {
 public:
  /// `code` as `language` in `colors`: from the cache, or highlighted by
  /// `step(line, state_before, runs) -> state_after` from the first line no
  /// recent text shares, starting from `initial`.
  template <class Step>
  std::vector<HighlightedLine> highlight(const std::string& language, CodeColors colors, std::string_view code,
                                         const State& initial, Step&& step) {
    std::string k = key(language, colors, code);
    if (auto hit = index_.find(k); hit != index_.end()) {
      entries_.splice(entries_.begin(), entries_, hit->second);
      return entries_.front().lines;
    }
    // Of the texts highlighted last, the one that shares the most whole
    // lines with this one.
    auto best = entries_.end();
    size_t best_lines = 0, looked = 0;
    for (auto it = entries_.begin(); it != entries_.end() && looked < GROWTH_CANDIDATES; ++it, ++looked) {
      if (it->language != language || it->colors != colors) continue;
      size_t n = std::min(it->code.size(), code.size());
      size_t same = static_cast<size_t>(
          std::mismatch(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(n), it->code.begin()).first -
          code.begin());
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

    auto lines = split_code_lines(code);
    Entry entry;
    entry.language = language;
    entry.colors = colors;
    entry.code = std::string(code);
    entry.lines.reserve(lines.size());
    entry.states.reserve(lines.size());
    State state = initial;
    if (best != entries_.end()) {
      auto n = static_cast<std::ptrdiff_t>(best_lines);
      entry.lines.assign(best->lines.begin(), best->lines.begin() + n);
      entry.states.assign(best->states.begin(), best->states.begin() + n);
      state = entry.states.back();
    }
    for (size_t i = entry.lines.size(); i < lines.size(); ++i) {
      HighlightedLine hl;
      hl.text = std::string(lines[i]);
      state = step(lines[i], state, hl.runs);
      entry.lines.push_back(std::move(hl));
      entry.states.push_back(state);
    }
    std::vector<HighlightedLine> result = entry.lines;
    // A text that grew replaces the one it grew from.
    if (best != entries_.end() && code.size() > best->code.size() && code.starts_with(best->code)) erase(best);
    bytes_ += entry.code.size();
    entries_.push_front(std::move(entry));
    index_[std::move(k)] = entries_.begin();
    while (entries_.size() > 1 && (entries_.size() > ENTRIES || bytes_ > BYTES)) erase(std::prev(entries_.end()));
    return result;
  }

 private:
  struct Entry {
    std::string language;
    CodeColors colors = CodeColors::DARK;
    std::string code;
    std::vector<HighlightedLine> lines;
    std::vector<State> states;  ///< state after each line
  };
  // Enough for every code block of a long conversation; bounded in bytes too.
  static constexpr size_t ENTRIES = 4096;
  static constexpr size_t BYTES = 16u << 20;
  // A block that grows is one of the last few highlighted.
  static constexpr size_t GROWTH_CANDIDATES = 8;

  static std::string key(const std::string& language, CodeColors colors, std::string_view code) {
    std::string k = language;
    k += '\0';
    k += static_cast<char>('0' + static_cast<int>(colors));
    k += code;
    return k;
  }
  void erase(typename std::list<Entry>::iterator it) {
    bytes_ -= it->code.size();
    index_.erase(key(it->language, it->colors, it->code));
    entries_.erase(it);
  }

  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

/// Adds `run` to `out`, merged into the run before it when it continues it
/// in the same style. Empty runs are dropped.
inline void add_run(std::vector<HighlightRun>& out, const HighlightRun& run) {
  if (run.length == 0) return;
  if (!out.empty()) {
    auto& p = out.back();
    if (p.start + p.length == run.start && p.color == run.color && p.bold == run.bold && p.italic == run.italic) {
      p.length += run.length;
      return;
    }
  }
  out.push_back(run);
}

}  // namespace zelkor::text
