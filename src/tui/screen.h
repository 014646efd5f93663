#pragma once
// Screens: the root of a widget tree. The application shows a stack of them;
// a modal screen lets the screens below show through a translucent backdrop,
// takes all input while it is on top, and ends with a result.
#include <any>
#include <functional>

#include "tui/widget.h"

namespace zelkor::tui {

class Screen : public Widget {
 public:
  explicit Screen(std::string id = {});
  std::string_view type_name() const override { return "Screen"; }
  bool is_type(std::string_view t) const override { return t == "Screen" || Widget::is_type(t); }

  /// True for screens drawn over the ones below (dialogs, pickers).
  bool modal = false;
  /// What covers the screens below a modal one: the background at 90 %.
  Color backdrop = Color::theme(ThemeSlot::BACKGROUND, 0.9);

  /// The widget that had the focus while this screen was on top.
  Widget* focused_widget() const { return focused_; }

  /// Closes the screen (it must be on top) and hands `result` to whoever
  /// pushed it. A second call does nothing.
  void dismiss_any(std::any result);
  bool dismissed() const { return dismissed_; }

 private:
  friend class App;
  Widget* focused_ = nullptr;
  std::function<void(std::any)> on_dismiss_;
  bool dismissed_ = false;
  uint64_t serial_ = 0;  ///< set when pushed; names the screen without touching it
};

/// A modal screen with a result of type R (often std::optional<...>). Its
/// content is centred; dismiss() returns the result to the awaiting caller.
template <class R>
class ModalScreen : public Screen {
 public:
  using Result = R;
  explicit ModalScreen(std::string id = {}) : Screen(std::move(id)) {
    modal = true;
    box.background = Color{};
    box.align_h = Align::CENTER;
    box.align_v = Align::CENTER;
  }
  void dismiss(R result) { dismiss_any(std::any(std::move(result))); }
};

}  // namespace zelkor::tui
