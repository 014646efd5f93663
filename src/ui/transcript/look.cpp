/*
 * Supplies the characters and colours the transcript draws with, for the detected terminal or for
 * a given colour depth. Colour requests give theme colours when themed is set and parsed fixed
 * values otherwise, so callers ask the same way in both cases. A look only points to its character
 * set and palette, which must outlive it.
 */
#include "ui/transcript/look.h"

namespace zelkor::ui {

TranscriptLook TranscriptLook::detected() {
  // Read once, as the transcript is first shown: the terminal's answers never
  // change while the process runs.
  static const TranscriptLook look{&get_chars(), &*COLORS, supports_unicode(), true};
  return look;
}

TranscriptLook TranscriptLook::for_depth(ColorDepth depth) {
  return TranscriptLook{&chars_for_depth(depth), &palette_for_depth(depth), static_cast<int>(depth) >= 2};
}

tui::Color TranscriptLook::color(std::string_view Palette::*key) const {
  if (themed) {
    using P = Palette;
    struct Entry {
      std::string_view P::*field;
      std::string_view name;
    };
    // A Palette field without a row here takes its palette value even when themed, so a new field
    // that should follow the theme needs one.
    static constexpr Entry NAMES[] = {
        {&P::bg, "bg"},         {&P::bg_panel, "bg_panel"},   {&P::bg_element, "bg_element"},
        {&P::bg_boost, "bg_boost"}, {&P::border, "border"},   {&P::border_active, "border_active"},
        {&P::text, "text"},     {&P::text_muted, "text_muted"}, {&P::primary, "primary"},
        {&P::secondary, "secondary"}, {&P::accent, "accent"}, {&P::error, "error"},
        {&P::warning, "warning"}, {&P::success, "success"},   {&P::info, "info"},
        {&P::yellow, "yellow"},
    };
    for (const Entry& e : NAMES)
      if (e.field == key) return theme_color(e.name);
  }
  return tui::Color::parse(palette->*key);
}

tui::Color TranscriptLook::block_background() const {
  return themed ? tui::Color::theme(tui::ThemeSlot::SURFACE) : tui::Color::parse("#141414");
}

tui::Color TranscriptLook::block_bar() const {
  return themed ? tui::Color::theme(tui::ThemeSlot::BORDER) : tui::Color::parse("#484848");
}

const std::string& TranscriptLook::spinner_frame(long ticks) const {
  static const std::string none;
  const auto& frames = chars->spinner_frames;
  if (frames.empty()) return none;
  auto n = static_cast<long>(frames.size());
  // The second remainder keeps negative ticks in range: with 4 frames, -1 gives -1, then 3, so the
  // last frame.
  return frames[static_cast<size_t>(((ticks % n) + n) % n)];
}

}  // namespace zelkor::ui
