#pragma once
// The application frame: a stack of screens on one event loop, key and mouse
// routing, bindings to named actions, timers, background tasks with exclusive
// groups, notifications, and the terminal services (mouse switch, clipboard).
// The loop's machinery stays in app.cpp; only the coroutine type shows here.
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tui/screen.h"
#include "tui/style.h"
#include "tui/timer.h"
#include "tui/widget.h"

namespace asio {
class io_context;
}

namespace zelkor::tui {

enum class Severity { INFORMATION, WARNING, ERROR };

struct AppOptions {
  ColorDepth color_depth = ColorDepth::TRUECOLOR;
  bool mouse = true;
  /// How long a lone Escape byte waits for the rest of a sequence.
  int escape_delay_ms = 50;
  /// Shortest time between two frames caused by timers and tasks; input
  /// always gets its frame at once.
  int frame_interval_ms = 16;
};

class App {
 public:
  explicit App(AppOptions options = {});
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  /// Builds the main screen's widgets.
  virtual void compose(Screen& main) {}
  /// After the main screen is mounted and before the first frame.
  virtual void on_mount() {}
  /// When the application ends, before the screens are taken down.
  virtual void on_unmount() {}

  /// Runs in the terminal until exit(); returns the exit code. Failures to
  /// take over the terminal are written to stderr and give 1.
  int run();
  /// Ends the application (after the handler that calls it returns).
  void exit(int code = 0);
  bool running() const;

  /// Runs without a terminal at the given size: for tests, which then feed
  /// events and read the screen as text.
  void start_headless(int width, int height);
  /// Handles one event as if read from the terminal, then draws a frame.
  void feed(const Event& event);
  /// Decodes terminal bytes and handles the events (the Escape wait is
  /// resolved at once).
  void feed_bytes(std::string_view bytes);
  /// Runs the work that is ready on the loop (posted callbacks, tasks).
  void run_pending();
  /// Runs the loop for a while (timers fire).
  void run_for(double seconds);
  /// Draws the screen stack and returns it as text lines / with style marks.
  std::vector<std::string> snapshot();
  std::vector<std::string> styled_snapshot();

  asio::io_context& io();

  // Screens.
  Screen& main_screen();
  Screen& top_screen();
  size_t screen_count() const;
  /// Shows `screen` over the current one; `on_dismiss` gets its result.
  Screen* push_screen(std::unique_ptr<Screen> screen, std::function<void(std::any)> on_dismiss = {});
  /// Removes the top screen (not the main one) without a result.
  void pop_screen();
  /// Shows a modal screen and waits for its result.
  /// S is a ModalScreen<R>; the result has its type R.
  template <class S>
  asio::awaitable<typename S::Result> push_screen_wait(std::unique_ptr<S> screen) {
    std::any v = co_await wait_screen(std::unique_ptr<Screen>(std::move(screen)));
    co_return std::any_cast<typename S::Result>(std::move(v));
  }
  asio::awaitable<std::any> wait_screen(std::unique_ptr<Screen> screen);

  // Focus.
  Widget* focused() const;
  void set_focus(Widget* widget);
  void focus_next(int direction = 1);

  // Bindings and actions of the application ("quit", "focus_next" and
  // "focus_previous" exist from the start; ctrl+q and ctrl+c quit, tab and
  // shift+tab move the focus).
  void bind(std::string key, std::string action, std::string label = {}, bool show = true);
  void define_action(std::string name, std::function<void()> fn);
  /// Runs an action of the application; false when none has the name.
  bool run_action(std::string_view name);
  const std::vector<Binding>& bindings() const;

  // Themes.
  void register_theme(Theme theme);
  /// Switches to a registered theme; false when the name is unknown.
  bool set_theme(std::string_view name);
  const Theme& theme() const;
  std::vector<std::string> theme_names() const;

  ColorDepth color_depth() const;
  void set_color_depth(ColorDepth depth);

  /// Border overrides that win over every widget's own border, applied to
  /// each widget as it is mounted (and to all mounted ones now).
  void set_border_rules(std::vector<BorderRule> rules);
  void apply_border_rules(Widget& widget, bool recursive);

  // Notifications: stacked at the top right, each for `timeout` seconds.
  void notify(std::string message, Severity severity = Severity::INFORMATION, double timeout = 5.0,
              std::string title = {});
  /// Messages of the notifications on screen, oldest first.
  std::vector<std::string> notifications() const;

  // Terminal services.
  int width() const;
  int height() const;
  /// Whether the terminal driver can switch mouse reporting (headless: no).
  bool mouse_reporting_available() const;
  /// Switches mouse reporting; false when unavailable or it failed.
  bool set_mouse_reporting(bool on);
  /// Copies to the system clipboard through the terminal (OSC 52).
  bool copy_to_clipboard(std::string_view text);
  /// The last text given to copy_to_clipboard (for tests).
  const std::string& last_clipboard() const;

  // Timers and tasks.
  Timer set_timer(double seconds, std::function<void()> callback);
  Timer set_interval(double seconds, std::function<void()> callback);
  /// Runs `fn` on the loop soon, outside the current handler.
  void call_later(std::function<void()> fn);
  /// Runs `fn` after the next frame has been drawn.
  void call_after_refresh(std::function<void()> fn);
  /// Starts a background task. Starting a task in a non-empty exclusive
  /// group cancels the group's previous task. Failures are logged.
  void run_worker(asio::awaitable<void> task, std::string_view exclusive_group = {}, std::string_view name = {});

  /// Asks for a frame: at once if none was drawn in the last frame interval,
  /// else when it has passed. Several requests give one frame.
  void request_frame();
  /// Number of frames drawn so far.
  uint64_t frame_count() const;
  /// Bytes written to the terminal by the last frame.
  size_t last_frame_bytes() const;

  // Used by widgets.
  void widget_detached(Widget* widget);
  void dispose(std::unique_ptr<Widget> widget);
  void dismiss_screen(Screen* screen, std::any result);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkor::tui
