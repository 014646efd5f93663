#include "ui/widgets/status_bar.h"

#include <gtest/gtest.h>

#include "core/version.h"
#include "tui/app.h"
#include "tui/unicode.h"
#include "ui/theme.h"

namespace zelkor::ui {
namespace {

std::string plain(const tui::Spans& spans) {
  std::string s;
  for (const auto& sp : spans) s += sp.text;
  return s;
}

int columns(const tui::Spans& spans) { return tui::display_width(plain(spans)); }

// The span that holds `text`, for its colours.
const tui::Span* span_with(const tui::Spans& spans, std::string_view text) {
  for (const auto& s : spans)
    if (s.text.find(text) != std::string::npos) return &s;
  return nullptr;
}

tui::Color palette(std::string_view key) { return COLORS->color(key); }

const std::string VERSION = std::string("v") + ZELKOR_VERSION;

StatusLineInput bar(int width, std::string model = "gpt-test", std::string mode = "build") {
  StatusLineInput in;
  in.width = width;
  in.model_name = std::move(model);
  in.mode_name = std::move(mode);
  in.tokens = 12500;
  in.context_window = 128000;
  return in;
}

TEST(StatusLine, FullWidthShowsEverythingAndFillsTheGap) {
  auto line = build_status_line(bar(118));
  std::string text = plain(line);
  EXPECT_EQ(text.rfind(" build    gpt-test   F1 help \u00b7 Mouse select \u00b7 Ctrl+Q quit \u00b7 " + VERSION, 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with("  12K (11%)  ")) << text;
  EXPECT_EQ(columns(line), 118);
}

}  // namespace
}  // namespace zelkor::ui
