// A headless application that shows one screen and keeps its result, for
// the screen tests.
#pragma once
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/app.h"

namespace zelkor::ui::testing {

struct ScreenHost {
  tui::App app;
  std::any result;
  bool closed = false;

  explicit ScreenHost(int width = 80, int height = 30) { app.start_headless(width, height); }

  template <class S>
  S* show(std::unique_ptr<S> screen) {
    S* raw = screen.get();
    app.push_screen(std::move(screen), [this](std::any r) {
      result = std::move(r);
      closed = true;
    });
    app.run_pending();
    return raw;
  }
  template <class R>
  R get() const {
    return std::any_cast<R>(result);
  }
  void keys(std::initializer_list<const char*> names) {
    for (const char* n : names) key(n);
  }
  void key(std::string_view name) {
    tui::Key k(name);
    tui::KeyEvent e{k.key, k.mods};
    app.feed(e);
    app.run_pending();
  }
  void type(std::string_view text) {
    app.feed_bytes(text);
    app.run_pending();
  }
  std::string screen_text() {
    std::string s;
    for (auto& l : app.snapshot()) s += l + "\n";
    return s;
  }
};

}  // namespace zelkor::ui::testing
