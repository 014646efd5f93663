#pragma once
// The banner above an empty conversation: the name in large letters, how to
// run the program, its three modes and the credits.
#include <array>
#include <string_view>
#include <vector>

#include "tui/text.h"
#include "tui/widget.h"

namespace zelkor::ui {

/// The name in a stroke font, three rows of equal width. The rows are cut
/// into three colour bands, one per pair of letters, at LOGO_CUTS.
inline constexpr std::array<std::string_view, 3> LOGO = {
    R"( _____  ____   _      _   _  ___    ___   )",
    R"(   //  ||==   ||     ||_//  (   )  ||__)  )",
    R"(  //__ ||___  ||___  || \\  (___)  || \\  )",
};
inline constexpr std::array<size_t, 2> LOGO_CUTS = {14, 28};

/// The banner (id "logo-area"). Stateless: it draws the block on every
/// render, centred in its width. The application shows it over a new or
/// cleared conversation and hides it when one starts or a session loads.
class LogoWidget : public tui::Widget {
 public:
  explicit LogoWidget(std::string id = "logo-area");
  std::string_view type_name() const override { return "LogoWidget"; }
  bool is_type(std::string_view t) const override { return t == "LogoWidget" || Widget::is_type(t); }

  /// The banner's lines, each already centred within the block width.
  static std::vector<tui::Spans> banner_lines();
  /// The block width: the widest of the art rows and the text lines.
  static int banner_width();

  int content_height(int content_width) override;
  void render_content(tui::Canvas& canvas, tui::Rect content, const tui::Style& text_style) override;
};

}  // namespace zelkor::ui
