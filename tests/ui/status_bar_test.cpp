#include "ui/widgets/status_bar.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/version.h"
#include "tui/app.h"
#include "text/lines.h"
#include "tui/unicode.h"
#include "ui/theme.h"
#include "ui/widgets/spans.h"

namespace zelkor::ui {
namespace {

std::string plain(const tui::Spans& spans) { return plain_text(spans); }
int columns(const tui::Spans& spans) { return spans_width(spans); }

// The first span whose text contains `text`.
const tui::Span* span_with(const tui::Spans& spans, std::string_view text) {
  for (const auto& s : spans)
    if (s.text.find(text) != std::string::npos) return &s;
  return nullptr;
}

// The bar's colours name the theme's slots (the default theme holds the
// palette's values in them: see the theme tests).
tui::Color palette(std::string_view key) { return theme_color(key); }

const std::string V = std::string("v") + ZELKOR_VERSION;
const std::string HINTS = "F1 help \u00b7 Mouse select \u00b7 Ctrl+Q quit \u00b7 " + V;

// A bar in an application of the given width, as the user sees it.
class BarApp : public tui::App {
 public:
  void compose(tui::Screen& main) override {
    bar = main.mount(std::make_unique<StatusBar>());
    bar->unicode = true;
    bar->context_tokens = [this] {
      ++counts;
      if (fail_count) throw std::runtime_error("no conversation");
      return tokens;
    };
    bar->context_window = [] { return 128000LL; };
  }
  StatusBar* bar = nullptr;
  long long tokens = 12500;
  int counts = 0;
  bool fail_count = false;
};

std::string first_row(BarApp& app) {
  auto rows = app.snapshot();
  return rows.empty() ? "" : rows[0];
}

TEST(StatusBar, ShowsWhatFitsAt120And80And40Columns) {
  struct Case {
    int width;
    std::string model;
    std::string row;  // trailing blanks removed, as the snapshot gives it
  };
  const Case cases[] = {
      // Everything, the figure at the right edge (one column of padding each side).
      {120, "gpt-test", "  build    gpt-test   " + HINTS + std::string(120 - 2 - 66 - 13, ' ') + "  12K (11%)"},
      // Fits exactly at 80 with a short name...
      {80, "m-5", "  build    m-5   " + HINTS + std::string(78 - 61 - 13, ' ') + "  12K (11%)"},
      // ...a longer one pushes out the figure and the hints.
      {80, "gpt-test-model-free", "  build  \u00b7 " + V},
      {40, "gpt-test", "  build  \u00b7 " + V},
  };
  for (const auto& c : cases) {
    BarApp app;
    app.start_headless(c.width, 3);
    app.bar->set_model_name(c.model);
    EXPECT_EQ(first_row(app), c.row) << c.width << " " << c.model;
    EXPECT_EQ(columns(app.bar->line()), c.width - 2) << c.width << " " << c.model;
  }
}

TEST(StatusBar, ResizeLaysTheLineOutAgain) {
  BarApp app;
  app.start_headless(120, 3);
  app.bar->set_model_name("gpt-test");
  EXPECT_NE(first_row(app).find("12K"), std::string::npos);
  app.feed(tui::ResizeEvent{40, 3});
  EXPECT_EQ(first_row(app), "  build  \u00b7 " + V);
}

TEST(StatusBar, CountsOnMountAndOnEachChangeAndFailedCountsShowZero) {
  BarApp app;
  app.start_headless(120, 3);
  EXPECT_EQ(app.counts, 1);
  app.bar->set_model_name("a");
  app.bar->set_model_name("a");  // unchanged: nothing to redraw
  app.bar->set_mode_name("plan");
  app.bar->set_session_name("s1");
  EXPECT_EQ(app.counts, 4);
  app.fail_count = true;
  app.bar->update_render();
  EXPECT_NE(first_row(app).find("  0K (0%)"), std::string::npos) << first_row(app);
}

TEST(StatusBar, RecountsEveryTwoSecondsWhileMounted) {
  BarApp app;
  app.start_headless(120, 3);
  app.tokens = 100000;
  app.run_for(StatusBar::REFRESH_SECONDS + 0.1);
  EXPECT_EQ(app.counts, 2);
  EXPECT_NE(first_row(app).find("100K (90%)"), std::string::npos) << first_row(app);
}

TEST(StatusBar, WithoutAnApplicationAssumes80Columns) {
  StatusBar bar;
  bar.set_model_name("gpt-test");
  EXPECT_EQ(columns(bar.line()), 80);
}

TEST(StatusLine, BadgeColoursByMode) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"build", "success"}, {"plan", "accent"}, {"chat", "warning"}, {"review", "success"}};
  for (const auto& [mode, colour] : cases) {
    StatusLineInput in;
    in.mode_name = mode;
    in.model_name = "m";
    auto line = build_status_line(in);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line[0].text, " " + mode + " ");
    EXPECT_EQ(line[0].style.bg, palette(colour)) << mode;
    EXPECT_EQ(line[0].style.fg, palette("bg")) << mode;
  }
}

TEST(StatusLine, ModelNameDropsFreeAndShowsConnectingWhileEmpty) {
  StatusLineInput in;
  in.width = 118;
  in.model_name = "llama-free";
  auto line = build_status_line(in);
  ASSERT_NE(span_with(line, " llama "), nullptr);
  EXPECT_EQ(span_with(line, " llama ")->style.fg, palette("primary"));
  EXPECT_EQ(plain(line).find("-free"), std::string::npos);

  in.model_name = "free-model";  // only a trailing "-free" goes
  EXPECT_NE(plain(build_status_line(in)).find(" free-model "), std::string::npos);

  in.model_name = "";
  line = build_status_line(in);
  ASSERT_NE(span_with(line, " connecting... "), nullptr);
  EXPECT_EQ(span_with(line, " connecting... ")->style.fg, palette("warning"));
}

TEST(StatusLine, ContextFigureRoundsHalfToEvenAndWarnsAbove80Percent) {
  struct Case {
    long long tokens, window, max_output;
    std::string text;
    bool warning;
  };
  const Case cases[] = {
      {12500, 128000, 16384, "12K (11%)", false},   // 12.5 goes to the even 12
      {13500, 128000, 16384, "14K (12%)", false},   // 13.5 goes to the even 14
      {100000, 128000, 16384, "100K (90%)", true},  // usable 111,616
      {89000, 128000, 16384, "89K (80%)", false},   // 79.7 rounds to 80: not above it
      {500, 116384, 16384, "0K (0%)", false},       // 0.5 % goes to 0
      {1500, 116384, 16384, "2K (2%)", false},      // 1.5 % goes to 2
      {100000, 128000, 32000, "100K (93%)", true},  // at most 20,000 set aside
      {0, 0, 16384, "0K (0%)", false},              // unknown window: usable is 1
      {499, 128000, 16384, "0K (0%)", false},
  };
  for (const auto& c : cases) {
    ContextFigure f = context_figure(c.tokens, c.window, c.max_output);
    EXPECT_EQ(f.text(), c.text) << c.tokens << "/" << c.window;
    EXPECT_EQ(f.warning, c.warning) << c.tokens << "/" << c.window;

    StatusLineInput in;
    in.width = 200;
    in.model_name = "m";
    in.tokens = c.tokens;
    in.context_window = c.window;
    in.max_output = c.max_output;
    auto line = build_status_line(in);
    const tui::Span* fig = span_with(line, c.text);
    ASSERT_NE(fig, nullptr) << plain(line);
    EXPECT_EQ(fig->style.fg, palette(c.warning ? "warning" : "text_muted"));
  }
}

TEST(StatusLine, NarrowFallbacks) {
  struct Case {
    int width;
    std::string model;
    bool unicode;
    std::string text;
  };
  const Case cases[] = {
      // Too narrow for the badge, dot and version (16): the badge and the name.
      {15, "ab", true, " build    ab   "},
      // A name that must be cut overflows that form, so the line goes blank...
      {15, "gpt-test", true, std::string(15, ' ')},
      // ...or, without Unicode, keeps the badge and a cut name.
      {15, "gpt-test", false, " build  gp...  "},
      {14, "gpt-test", false, " build  g...  "},
      {12, "", false, " build      "},
  };
  for (const auto& c : cases) {
    StatusLineInput in;
    in.width = c.width;
    in.model_name = c.model;
    in.unicode = c.unicode;
    EXPECT_EQ(plain(build_status_line(in)), c.text) << c.width << " " << c.model << " " << c.unicode;
  }
}

TEST(StatusLine, WideAndCombinedNamesNeverOverflowOrSplitACharacter) {
  // Columns, not code points or bytes: CJK takes two columns, an emoji
  // sequence is one character of two columns, a combining mark none.
  const std::string names[] = {
      "\u6a21\u578b\u540d\u5b57\u5f88\u957f\u7684\u6a21\u578b-free",
      "\U0001F469\u200D\U0001F4BB-coder-\U0001F680\U0001F680\U0001F680",
      "mode\u0301le\u0301-a\u0300-combine\u0301",
      "\u6a21\u578b\u540d\u5b57\u5f88\u957f\u7684\u6a21\u578b\u540d\u5b57\u5f88\u957f\u7684\u6a21\u578b",
      "model\x1b[2J\x07-from-a-hostile-endpoint",  // controls are shown as symbols, and measured so
  };
  for (const auto& name : names) {
    for (bool unicode : {true, false}) {
      for (int width = 12; width <= 130; ++width) {
        StatusLineInput in;
        in.width = width;
        in.model_name = name;
        in.unicode = unicode;
        in.tokens = 50000;
        in.context_window = 200000;
        auto line = build_status_line(in);
        EXPECT_LE(columns(line), width) << name << " at " << width;
        if (!line.empty()) {
          EXPECT_EQ(columns(line), width) << name << " at " << width;
        }
        // A shown name is the start of the (visible form of the) real one in
        // whole characters.
        const std::string visible = tui::sanitize(name);
        for (const auto& s : line) {
          for (char ch : s.text) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << name;
          if (s.style.fg != palette("primary")) continue;
          std::string shown(text::strip(s.text));
          if (shown.ends_with("...")) shown.resize(shown.size() - 3);
          EXPECT_EQ(visible.rfind(shown, 0), 0u) << shown;
          EXPECT_EQ(tui::fit_width(visible, tui::display_width(shown)), shown) << name << " at " << width;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelkor::ui
