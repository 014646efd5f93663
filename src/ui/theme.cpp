/*
 * Holds two fixed palettes and turns the one that suits the detected colour depth into the default
 * toolkit theme. COLORS picks the palette on first use and QUORVANE_DARK builds its theme from
 * that, each keeping its result in a static, so the depth is settled before either is read.
 * Colours can be had as palette values by key, or through theme_color as references to a theme
 * slot. Separate rules replace borders where only ASCII is drawn.
 */
#include "ui/theme.h"

namespace zelkor::ui {

// The values are positional, in the order Palette declares its fields, here and in PALETTE_16;
// swapping two would compile and only show as wrong colours.
const Palette FULL_PALETTE{"#0a0a0a", "#141414", "#1e1e1e", "#282828", "#484848", "#606060", "#eeeeee", "#808080",
                           "#fab283", "#5c9cf5", "#9d7cd8", "#e06c75", "#f5a742", "#7fd88f", "#56b6c2", "#e5c07b"};

const Palette PALETTE_16{"#000000", "#1c1c1c", "#262626", "#303030", "#585858", "#808080", "#ffffff", "#a8a8a8",
                         "#ffaf5f", "#5f87d7", "#af87d7", "#ff5f5f", "#ffaf00", "#87af5f", "#5fafaf", "#d7d787"};

std::string_view Palette::get(std::string_view key) const {
  struct Entry {
    std::string_view key;
    std::string_view Palette::*field;
  };
  // Each key is paired with a pointer to its member, so one table serves every Palette object; a
  // new colour needs a line here to be found by name.
  static constexpr Entry ENTRIES[] = {
      {"bg", &Palette::bg}, {"bg_panel", &Palette::bg_panel}, {"bg_element", &Palette::bg_element},
      {"bg_boost", &Palette::bg_boost}, {"border", &Palette::border}, {"border_active", &Palette::border_active},
      {"text", &Palette::text}, {"text_muted", &Palette::text_muted}, {"primary", &Palette::primary},
      {"secondary", &Palette::secondary}, {"accent", &Palette::accent}, {"error", &Palette::error},
      {"warning", &Palette::warning}, {"success", &Palette::success}, {"info", &Palette::info},
      {"yellow", &Palette::yellow},
  };
  for (const auto& e : ENTRIES)
    if (e.key == key) return this->*e.field;
  return {};
}

const Palette& palette_for_depth(ColorDepth d) {
  return (d == ColorDepth::COLOR_16 || d == ColorDepth::COLOR_8 || d == ColorDepth::MONO) ? PALETTE_16
                                                                                        : FULL_PALETTE;
}

const Palette* ColorsRef::operator->() const {
  // The choice is made once, on the first access through COLORS, and every later access returns
  // the same palette.
  static const Palette* const in_force = &palette_for_depth(get_color_depth());
  return in_force;
}

const Palette& get_theme_colors() {
  ColorDepth d = get_color_depth();
  if (d == ColorDepth::COLOR_16 || d == ColorDepth::COLOR_8 || d == ColorDepth::MONO) return PALETTE_16;
  return *COLORS;
}

// The slots set below overwrite what make() put there, so they must come after it. The palette's
// yellow is not used in the theme.
tui::Theme make_quorvane_dark(const Palette& p) {
  tui::Theme t = tui::Theme::make("quorvane-dark", p.primary, p.secondary, p.accent, p.error, p.warning, p.success,
                                  p.text, p.bg, p.bg_panel, p.bg_element, p.bg_boost, true);
  // The toolkit derives its border and muted-text variables from foreground
  // and background; the palette has its own, so those are used instead.
  t.colors[static_cast<size_t>(tui::ThemeSlot::BORDER)] = tui::Color::parse(p.border);
  t.colors[static_cast<size_t>(tui::ThemeSlot::TEXT_MUTED)] = tui::Color::parse(p.text_muted);
  t.colors[static_cast<size_t>(tui::ThemeSlot::BORDER_ACTIVE)] = tui::Color::parse(p.border_active);
  t.colors[static_cast<size_t>(tui::ThemeSlot::INFO)] = tui::Color::parse(p.info);
  return t;
}

tui::Color theme_color(std::string_view key) {
  using tui::ThemeSlot;
  struct Entry {
    std::string_view key;
    ThemeSlot slot;
  };
  // "yellow" has no slot of its own and shares WARNING, so both keys draw alike.
  static constexpr Entry SLOTS[] = {
      {"bg", ThemeSlot::BACKGROUND},     {"bg_panel", ThemeSlot::SURFACE},
      {"bg_element", ThemeSlot::PANEL},  {"bg_boost", ThemeSlot::BOOST},
      {"border", ThemeSlot::BORDER},     {"border_active", ThemeSlot::BORDER_ACTIVE},
      {"text", ThemeSlot::FOREGROUND},   {"text_muted", ThemeSlot::TEXT_MUTED},
      {"primary", ThemeSlot::PRIMARY},   {"secondary", ThemeSlot::SECONDARY},
      {"accent", ThemeSlot::ACCENT},     {"error", ThemeSlot::ERROR},
      {"warning", ThemeSlot::WARNING},   {"success", ThemeSlot::SUCCESS},
      {"info", ThemeSlot::INFO},         {"yellow", ThemeSlot::WARNING},
  };
  for (const Entry& e : SLOTS)
    if (e.key == key) return tui::Color::theme(e.slot);
  return {};
}

const tui::Theme& ThemeRef::get() const {
  static const tui::Theme theme = make_quorvane_dark(*COLORS);
  return theme;
}

std::vector<tui::BorderRule> get_border_rules(bool unicode) {
  // Borders turn ASCII where the characters do; the screen itself gets no
  // frame, so every terminal lays the screen out alike.
  if (unicode) return {};
  using tui::Color;
  using tui::ThemeSlot;
  const Color border = Color::theme(ThemeSlot::BORDER);
  const Color primary = Color::theme(ThemeSlot::PRIMARY);
  std::vector<tui::BorderRule> rules;
  // The chat input keeps the same border colour with and without focus, unlike the provider and
  // question fields below, which turn to the primary colour.
  for (const char* s : {"#chat-input", "#chat-input:focus", "#theme-search", "#file-search", "#cmd-search",
                        "#theme-dialog", "#model-dialog", "#copy-dialog", "#session-dialog", "#file-dialog",
                        "#cmd-dialog", "#provider-dialog", "#error-dialog", "#help-dialog", "#question-body"})
    rules.push_back({s, border});
  // This selector is also in the list above; the rules apply in order, so the error colour must be
  // added after the general one.
  rules.push_back({"#error-dialog", Color::theme(ThemeSlot::ERROR)});
  for (const char* s : {"#provider-endpoint", "#provider-key", "#question-input"}) rules.push_back({s, border});
  for (const char* s : {"#provider-endpoint:focus", "#provider-key:focus", "#question-input:focus"})
    rules.push_back({s, primary});
  // Only the left side is ruled, and in a fixed grey, the full palette's border value, which does
  // not change with the theme.
  rules.push_back({"ToolWidget.block", Color::parse("#484848"), tui::side::LEFT});
  return rules;
}

std::vector<tui::BorderRule> get_border_rules() { return get_border_rules(supports_unicode()); }

}  // namespace zelkor::ui
