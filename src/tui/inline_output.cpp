#include "tui/inline_output.h"

#include <cstdio>

#include "tui/canvas.h"
#include "tui/renderer.h"

namespace zelkor::tui {

InlineOutput::InlineOutput(ColorDepth depth, const Theme* theme, Writer write)
    : depth_(depth), theme_(theme), write_(std::move(write)) {
  if (!write_)
    write_ = [](std::string_view b) {
      std::fwrite(b.data(), 1, b.size(), stdout);
      std::fflush(stdout);
    };
}

std::string InlineOutput::encode(const Spans& line) const {
  // A canvas exactly as wide as the line: nothing is cut, no blanks added.
  Canvas canvas(std::max(1, line_width(line)), 1);
  canvas.set_theme(theme_);
  canvas.terminal_colors = true;
  canvas.clear();
  int x = draw_spans(canvas, 0, 0, line, Style{});
  if (x == 0) return {};
  return Renderer::row_bytes(canvas, 0, depth_);
}

void InlineOutput::print(const StyledLines& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += encode(l);
    out += "\r\n";
  }
  if (!out.empty()) write_(out);
}

void InlineOutput::show(const StyledLines& lines) { draw(lines, false); }

void InlineOutput::commit(const StyledLines& lines) {
  draw(lines, true);
  shown_.clear();
}

void InlineOutput::draw(const StyledLines& styled, bool final) {
  std::vector<std::string> lines;
  lines.reserve(styled.size());
  for (const auto& l : styled) lines.push_back(encode(l));
  // Rows that did not change stay; the region is rewritten from the first
  // one that did.
  size_t same = 0;
  while (same < lines.size() && same < shown_.size() && lines[same] == shown_[same]) ++same;
  if (!final && same == lines.size() && same == shown_.size()) return;
  std::string out = "\x1b[?2026h";  // begin synchronized update
  size_t from = 0;
  if (!shown_.empty()) {
    from = std::min(same, shown_.size() - 1);
    size_t up = shown_.size() - 1 - from;
    out += '\r';
    if (up > 0) out += "\x1b[" + std::to_string(up) + "A";  // cursor up
    out += "\x1b[J";  // erase from here to the end of the screen
  }
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\r\n";
    out += lines[i];
  }
  if (final && !lines.empty()) out += "\r\n";
  out += "\x1b[?2026l";  // end synchronized update
  write_(out);
  shown_ = std::move(lines);
}

}  // namespace zelkor::tui
