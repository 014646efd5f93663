/*
 * Checks how environment variables, a terminal flag and a Windows flag become a colour depth, and
 * how the character set, palette and Unicode flag follow from it. Detection reads its environment
 * through a callback, so the tests hand it small maps instead of the process's own variables. Two
 * table-driven tests cover the decisions; the others pin the contents of the character sets, the
 * theme, the terminfo colour counts and the border rules. The terminfo counts come from the
 * system's database, so those expectations depend on the entries installed on the machine.
 */
#include "ui/terminal_compat.h"

#include <gtest/gtest.h>

#include <map>

#include "tui/text.h"
#include "ui/theme.h"

namespace zelkor::ui {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lambda captures its own copy of the map, so the reader stays valid after the caller's map,
// often a temporary, is gone. A missing variable reads as an empty string, which makes unset and
// set-to-empty look the same to detection.
EnvReader reader(const Env& env) {
  return [env](std::string_view name) {
    // The map's transparent std::less<> lets find take the string_view directly, without building
    // a std::string key.
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// Many rows set variables that disagree, so swapping two rules breaks a row. The web driver is
// tested before the pipe check, and COLORTERM beats TERM: vt100 alone is MONO, but with
// COLORTERM=truecolor it is TRUECOLOR. A TERM containing 256color beats TERM_PROGRAM, so
// xterm-256color in ghostty stays COLOR_256. ConEmuANSI must be exactly ON, while COLORTERM
// matches in any case.
TEST(ColorDepthDetection, FollowsTheRulesInOrder) {
  struct Case {
    const char* what;
    Env env;
    bool tty, windows;
    ColorDepth want;
  } cases[] = {
      {"web driver wins over a pipe", {{"ZELKOR_TUI_DRIVER", "zelkor.web_driver:WebDriver"}}, false, false,
       ColorDepth::TRUECOLOR},
      {"web driver value must end right", {{"ZELKOR_TUI_DRIVER", "web_driver:WebDriverX"}}, false, false,
       ColorDepth::MONO},
      {"pipe", {{"COLORTERM", "truecolor"}}, false, false, ColorDepth::MONO},
      {"windows terminal", {{"WT_SESSION", "1"}}, true, true, ColorDepth::TRUECOLOR},
      {"conemu", {{"ConEmuANSI", "ON"}}, true, true, ColorDepth::TRUECOLOR},
      {"conemu off", {{"ConEmuANSI", "on"}}, true, true, ColorDepth::COLOR_16},
      {"ansicon", {{"ANSICON", "x"}}, true, true, ColorDepth::TRUECOLOR},
      {"plain windows", {{"TERM", "xterm-256color"}}, true, true, ColorDepth::COLOR_16},
      {"colorterm truecolor", {{"COLORTERM", "truecolor"}, {"TERM", "dumb"}}, true, false, ColorDepth::TRUECOLOR},
      {"colorterm 24bit any case", {{"COLORTERM", "24BIT"}, {"TERM", "linux"}}, true, false, ColorDepth::TRUECOLOR},
      {"256color", {{"TERM", "xterm-256color"}, {"TERM_PROGRAM", "ghostty"}}, true, false, ColorDepth::COLOR_256},
      {"color", {{"TERM", "xterm-color"}}, true, false, ColorDepth::COLOR_16},
      {"xterm", {{"TERM", "xterm"}}, true, false, ColorDepth::COLOR_16},
      {"dumb", {{"TERM", "dumb"}}, true, false, ColorDepth::MONO},
      {"unknown term in ghostty", {{"TERM", "xterm-ghostty"}, {"TERM_PROGRAM", "ghostty"}}, true, false,
       ColorDepth::TRUECOLOR},
      {"program lower-cased", {{"TERM", "foo"}, {"TERM_PROGRAM", "iTerm.app"}}, true, false, ColorDepth::TRUECOLOR},
      {"unknown term alone", {{"TERM", "xterm-ghostty"}}, true, false, ColorDepth::COLOR_256},
      {"linux console", {{"TERM", "linux"}}, true, false, ColorDepth::COLOR_16},
      {"screen in tmux with version", {{"TERM", "screen"}, {"TMUX_VERSION", "3.3"}}, true, false,
       ColorDepth::TRUECOLOR},
      {"screen without version", {{"TERM", "screen"}}, true, false, ColorDepth::COLOR_256},
      {"tmux term", {{"TERM", "tmux"}}, true, false, ColorDepth::COLOR_256},
      {"no TERM at all", {}, true, false, ColorDepth::COLOR_256},
      // terminfo entries without colours (the system's database, from ncurses-base)
      {"vt100", {{"TERM", "vt100"}}, true, false, ColorDepth::MONO},
      {"vt220", {{"TERM", "vt220"}}, true, false, ColorDepth::MONO},
      {"xterm-mono", {{"TERM", "xterm-mono"}}, true, false, ColorDepth::MONO},
      {"vt100 told truecolor", {{"TERM", "vt100"}, {"COLORTERM", "truecolor"}}, true, false, ColorDepth::TRUECOLOR},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_color_depth(reader(c.env), c.tty, c.windows), c.want) << c.what;
}

// The locale rows fix the precedence: LC_ALL=POSIX overrides a UTF-8 LANG and gives ASCII, while
// LC_CTYPE=C.utf8 overrides LANG=C and keeps Unicode. With no locale variable set, Unicode is
// assumed. The web driver row ignores both LANG=C and the missing terminal.
TEST(TerminalInfo, DerivesCharactersPaletteAndFlags) {
  struct Case {
    Env env;
    bool tty;
    const CharCapability* chars;
    const Palette* palette;
    bool unicode, truecolor;
  } cases[] = {
      {{{"TERM", "xterm-256color"}}, true, &BASIC_UNICODE_CHARS, &FULL_PALETTE, true, false},
      // 16 colours still draw Unicode: the same layout as with more colours
      {{{"TERM", "xterm"}}, true, &BASIC_UNICODE_CHARS, &PALETTE_16, true, false},
      {{{"COLORTERM", "truecolor"}}, true, &FULL_CHARS, &FULL_PALETTE, true, true},
      {{{"TERM", "xterm-256color"}}, false, &ASCII_CHARS, &PALETTE_16, false, false},
      // no colour asked for: Unicode stays
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, true, &BASIC_UNICODE_CHARS, &PALETTE_16, true, false},
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, true, &BASIC_UNICODE_CHARS, &FULL_PALETTE, true, false},
      // a terminal without colours, or a locale that is not UTF-8: ASCII
      {{{"TERM", "vt100"}}, true, &ASCII_CHARS, &PALETTE_16, false, false},
      {{{"TERM", "dumb"}, {"NO_COLOR", "1"}}, true, &ASCII_CHARS, &PALETTE_16, false, false},
      {{{"COLORTERM", "truecolor"}, {"LANG", "C"}}, true, &ASCII_CHARS, &FULL_PALETTE, false, true},
      {{{"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"}, {"LC_ALL", "POSIX"}}, true, &ASCII_CHARS, &FULL_PALETTE,
       false, false},
      {{{"TERM", "xterm-256color"}, {"LANG", "C"}, {"LC_CTYPE", "C.utf8"}}, true, &BASIC_UNICODE_CHARS,
       &FULL_PALETTE, true, false},
      // the web page: true colour and Unicode, with marks its own font has
      {{{"ZELKOR_TUI_DRIVER", "x.web_driver:WebDriver"}, {"LANG", "C"}}, false, &WEB_CHARS, &FULL_PALETTE, true,
       true},
  };
  for (const auto& c : cases) {
    TerminalInfo info = detect_terminal_info(reader(c.env), c.tty, false);
    // Pointers are compared, so detection must return the shared set itself and not an equal copy.
    // The failure label is the value of the alphabetically first variable, so each row needs at
    // least one: begin() of an empty map cannot be dereferenced.
    EXPECT_EQ(info.chars, c.chars) << c.env.begin()->second;
    // The palette is looked up from the detected depth alone, so NO_COLOR has to lower the depth
    // itself to reach PALETTE_16, while the character set stays as it was.
    EXPECT_EQ(&palette_for_depth(info.color_depth), c.palette);
    EXPECT_EQ(info.supports_unicode, c.unicode);
    EXPECT_EQ(info.supports_truecolor, c.truecolor);
    EXPECT_EQ(info.color_depth_value, static_cast<int>(info.color_depth));
  }
  // TERM and TERM_PROGRAM are kept in lower case, so later comparisons can use lower-case names.
  TerminalInfo info = detect_terminal_info(reader({{"TERM", "XTERM-256Color"}, {"TERM_PROGRAM", "WezTerm"}}), true, false);
  EXPECT_EQ(info.term, "xterm-256color");
  EXPECT_EQ(info.term_program, "wezterm");
}

TEST(CharacterSets, DifferWhereTheTableSays) {
  EXPECT_EQ(FULL_CHARS.spinner_frames.size(), 10u);
  EXPECT_EQ(FULL_CHARS.spinner_frames[0], "\u280b");
  EXPECT_EQ(BASIC_UNICODE_CHARS.spinner_frames, (std::vector<std::string>{"|", "/", "-", "\\", "|", "/", "-", "\\"}));
  EXPECT_EQ(FULL_CHARS.folder_icon, "\U0001F4C1");
  EXPECT_EQ(BASIC_UNICODE_CHARS.folder_icon, "[D]");
  EXPECT_EQ(WEB_CHARS.folder_icon, "\u25b8");
  EXPECT_EQ(WEB_CHARS.file_icon, "\u25ab");
  EXPECT_EQ(WEB_CHARS.box_horizontal, FULL_CHARS.box_horizontal);
  EXPECT_EQ(BASIC_UNICODE_CHARS.box_horizontal, FULL_CHARS.box_horizontal);
  EXPECT_EQ(BASIC_UNICODE_CHARS.cog_icon, "\u2699");
  // ASCII marks can be wider than one column, two here and three for the cross, so a layout cannot
  // count one cell per mark.
  EXPECT_EQ(ASCII_CHARS.box_double_v, "||");
  EXPECT_EQ(ASCII_CHARS.cross, "[ ]");
  EXPECT_EQ(ASCII_CHARS.arrow_double_h, "<->");
  EXPECT_EQ(ASCII_CHARS.ellipsis, "...");
  // Everything the ASCII set draws is ASCII.
  auto all = [](const CharCapability& c) {
    // The marks are listed by hand, so a new member of CharCapability must be added here and in
    // EverySetHasEveryMark to be checked.
    std::vector<std::string> v = {c.box_horizontal, c.box_vertical, c.box_down_right, c.box_down_left,
                                  c.box_up_right, c.box_up_left, c.box_double_h, c.box_double_v, c.bullet,
                                  c.checkmark, c.cross, c.arrow_right, c.arrow_left, c.arrow_double_h,
                                  c.diamond, c.ellipsis, c.middle_dot, c.folder_icon, c.file_icon, c.cog_icon,
                                  c.search_icon};
    v.insert(v.end(), c.spinner_frames.begin(), c.spinner_frames.end());
    return v;
  };
  for (const auto& s : all(ASCII_CHARS))
    for (unsigned char ch : s) EXPECT_LT(ch, 0x80) << s;
}

TEST(Palettes, KeysAndTheme) {
  EXPECT_EQ(FULL_PALETTE.get("primary"), "#fab283");
  EXPECT_EQ(PALETTE_16.get("bg_boost"), "#303030");
  EXPECT_EQ(FULL_PALETTE.get("yellow"), "#e5c07b");
  // An unknown key yields an empty string instead of an error.
  EXPECT_EQ(FULL_PALETTE.get("nope"), "");
  tui::Theme t = make_quorvane_dark(FULL_PALETTE);
  EXPECT_EQ(t.name, "quorvane-dark");
  EXPECT_TRUE(t.dark);
  using S = tui::ThemeSlot;
  EXPECT_EQ(t.get(S::PRIMARY).hex(), "#fab283");
  EXPECT_EQ(t.get(S::FOREGROUND).hex(), "#eeeeee");
  EXPECT_EQ(t.get(S::BACKGROUND).hex(), "#0a0a0a");
  EXPECT_EQ(t.get(S::SURFACE).hex(), "#141414");
  EXPECT_EQ(t.get(S::PANEL).hex(), "#1e1e1e");
  EXPECT_EQ(t.get(S::BOOST).hex(), "#282828");
  EXPECT_EQ(t.get(S::BORDER).hex(), "#484848");
  // The surface follows the palette passed in: #141414 from the full one above, #1c1c1c from this
  // one.
  EXPECT_EQ(make_quorvane_dark(PALETTE_16).get(S::SURFACE).hex(), "#1c1c1c");
}

// Three answers are kept apart: a count, -1 for an entry that exists but has no colours, and
// nullopt when no entry is found.
TEST(TerminfoDatabase, ColourCountsAsTheSystemEntriesSayThem) {
  EXPECT_EQ(system_terminfo_colors("xterm-256color"), 256);
  EXPECT_EQ(system_terminfo_colors("xterm"), 8);
  EXPECT_EQ(system_terminfo_colors("vt100"), -1);
  EXPECT_EQ(system_terminfo_colors("no-such-terminal"), std::nullopt);
  EXPECT_EQ(system_terminfo_colors("../../etc/passwd"), std::nullopt);
  EXPECT_EQ(system_terminfo_colors(""), std::nullopt);
}

TEST(BorderRules, OnlyWithAsciiCharactersAndInOrder) {
  EXPECT_TRUE(get_border_rules(true).empty());
  {
    auto rules = get_border_rules(false);
    // Must be an ASSERT, because front() and back() below are undefined on an empty list.
    ASSERT_FALSE(rules.empty());
    // No frame around the whole screen: every depth lays it out alike.
    for (const auto& r : rules) EXPECT_NE(r.selector, "Screen");
    EXPECT_EQ(rules.front().selector, "#chat-input");
    EXPECT_EQ(rules.back().selector, "ToolWidget.block");
    EXPECT_EQ(rules.back().sides, tui::side::LEFT);
    EXPECT_EQ(rules.back().color.hex(), "#484848");
    // The error dialog's own rule comes after the general one, so it wins.
    int general = -1, error = -1;
    // The first match sets general and later ones overwrite error. With matches at 3 and 7,
    // general is 3 and error is 7; with a single match error stays -1 and the assertion below
    // fails.
    for (size_t i = 0; i < rules.size(); ++i)
      if (rules[i].selector == "#error-dialog")
        (general < 0 ? general : error) = static_cast<int>(i);
    ASSERT_GE(error, 0);
    EXPECT_EQ(rules[static_cast<size_t>(error)].color.slot, tui::ThemeSlot::ERROR);
  }
}

// A set written without one of its marks compiles (the members are plain
// strings) and draws nothing where the mark belongs.
TEST(CharacterSets, EverySetHasEveryMark) {
  // std::pair deduces const char* for the names, so the four pairs share one type, as the braced
  // list requires.
  for (const auto& [name, set] : {std::pair{"full", &FULL_CHARS}, std::pair{"basic", &BASIC_UNICODE_CHARS},
                                  std::pair{"ascii", &ASCII_CHARS}, std::pair{"web", &WEB_CHARS}}) {
    const std::string* marks[] = {&set->box_horizontal, &set->box_vertical, &set->box_down_right, &set->box_down_left,
                                  &set->box_up_right,   &set->box_up_left,  &set->box_double_h,   &set->box_double_v,
                                  &set->bullet,         &set->checkmark,    &set->cross,          &set->arrow_right,
                                  &set->arrow_left,     &set->arrow_double_h, &set->diamond,      &set->ellipsis,
                                  &set->middle_dot,     &set->folder_icon,  &set->file_icon,      &set->cog_icon,
                                  &set->search_icon};
    // The index in the message counts from zero in the order above, so "mark 17" is folder_icon.
    for (size_t i = 0; i < std::size(marks); ++i) EXPECT_FALSE(marks[i]->empty()) << name << " mark " << i;
    EXPECT_FALSE(set->spinner_frames.empty()) << name;
  }
}

}  // namespace
}  // namespace zelkor::ui
