#include "ui/widgets/logo.h"

#include <gtest/gtest.h>

#include "tui/unicode.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"
#include "ui/widgets/spans.h"

namespace zelkor::ui {
namespace {

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Logo, ArtRowsAreEqualAndCutIntoThreeBands) {
  for (auto row : LOGO) EXPECT_EQ(row.size(), LOGO[0].size());
  auto lines = LogoWidget::banner_lines();
  const int pad = (LogoWidget::banner_width() - static_cast<int>(LOGO[0].size())) / 2;
  const tui::Color bands[] = {COLORS->color("success"), COLORS->color("warning"), COLORS->color("primary")};
  for (size_t r = 0; r < LOGO.size(); ++r) {
    const auto& l = lines[r];
    ASSERT_EQ(l.size(), 4u);  // the centring blanks and three bands
    EXPECT_EQ(l[0].text, std::string(static_cast<size_t>(pad), ' '));
    EXPECT_EQ(l[1].text + l[2].text + l[3].text, LOGO[r]);
    EXPECT_EQ(l[1].text.size(), LOGO_CUTS[0]);
    EXPECT_EQ(l[2].text.size(), LOGO_CUTS[1] - LOGO_CUTS[0]);
    // The colours follow the theme in force; the default theme draws them in
    // the palette's values.
    for (int b = 0; b < 3; ++b) EXPECT_EQ(QUORVANE_DARK->resolve(l[static_cast<size_t>(b) + 1].style.fg), bands[b]);
  }
}

TEST(Logo, BannerTextAtTheUsageLinesWidth) {
  // The usage line is the widest piece, so the block is 50 columns wide.
  EXPECT_EQ(LogoWidget::banner_width(), 50);
  auto lines = LogoWidget::banner_lines();
  std::vector<std::string> text;
  for (const auto& l : lines) text.push_back(rtrim(plain_text(l)));
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += get_chars().box_horizontal;
  ASSERT_GE(text.size(), 14u);
  EXPECT_EQ(text[3], rule);
  EXPECT_EQ(text[4], "zelkor run \"prompt\"  \u00b7  zelkor web  \u00b7  zelkor help");
  EXPECT_EQ(text[5], "");
  EXPECT_EQ(text[6], "             Modes (Ctrl+B to switch)");
  EXPECT_EQ(text[7], "      build \u00b7 full tools: edit, run, explore");
  EXPECT_EQ(text[8], "       plan \u00b7 read-only research & planning");
  EXPECT_EQ(text[9], "         chat \u00b7 conversation + web search");
  EXPECT_EQ(text[10], "");
  EXPECT_EQ(text[11].substr(text[11].find("by ")), "by the Zelkor developers");
  // Mode names in their colours, in bold.
  EXPECT_EQ(QUORVANE_DARK->resolve(lines[7][1].style.fg), COLORS->color("success"));
  EXPECT_TRUE(lines[7][1].style.attrs & tui::attr::BOLD);
  EXPECT_EQ(QUORVANE_DARK->resolve(lines[8][1].style.fg), COLORS->color("warning"));
  EXPECT_EQ(QUORVANE_DARK->resolve(lines[9][1].style.fg), COLORS->color("primary"));
}

TEST(Logo, TheBlockIsCentredInTheWidget) {
  LogoWidget logo;
  auto wide = tui::render_lines(logo, 90, 20);
  auto narrow = tui::render_lines(logo, 50, 20);
  ASSERT_EQ(wide.size(), narrow.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    if (narrow[i].empty()) continue;
    EXPECT_EQ(wide[i], std::string(20, ' ') + narrow[i]) << i;
  }
  EXPECT_EQ(logo.content_height(90), 14);
}

TEST(Logo, NarrowScreensGetTheWholeBannerInTheirWidth) {
  // Below the block's 50 columns down to the widest mode line (a phone's 40
  // among them) nothing is cut: the usage line comes in three pieces, the
  // art keeps its ink or gives way to the name.
  LogoWidget logo;
  for (int width : {49, 40, 39, 38}) {
    auto lines = tui::render_lines(logo, width, 30);
    std::string all;
    for (const auto& l : lines) {
      EXPECT_LE(tui::display_width(l), width) << width << ": " << l;
      all += rtrim(l) + "\n";
    }
    EXPECT_NE(all.find("zelkor run \"prompt\"\n"), std::string::npos) << all;
    EXPECT_NE(all.find("zelkor web\n"), std::string::npos) << all;
    EXPECT_NE(all.find("zelkor help\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Modes (Ctrl+B to switch)"), std::string::npos) << all;
    EXPECT_NE(all.find("build \u00b7 full tools: edit, run, explore"), std::string::npos) << width << "\n" << all;
    bool art = width >= 39;
    EXPECT_EQ(all.find("_____  ____") != std::string::npos, art) << all;
    EXPECT_EQ(all.find("ZELKOR") != std::string::npos, !art) << all;
    // The height asked for is the height drawn: the last line (the contact
    // address) is the last row of the content, below one row of padding.
    int last = 0;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i)
      if (!rtrim(lines[static_cast<size_t>(i)]).empty()) last = i;
    EXPECT_EQ(last, logo.content_height(width)) << all;
  }
}

}  // namespace
}  // namespace zelkor::ui
