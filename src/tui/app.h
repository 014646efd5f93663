#pragma once
// The application frame: a stack of screens on one event loop, key and mouse
// routing, bindings to named actions, timers, background tasks with exclusive
// groups, notifications, and the terminal services (mouse switch, clipboard).
// The loop's machinery stays in app.cpp; only the coroutine type shows here.
#include <any>
#include <functional>
#include <memory>
#include <optional>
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
  /// How long a paste whose end marker has not come may go without a byte
  /// before the bytes after its start are taken as typed keys.
  int paste_stall_ms = 1000;
  /// Shortest time between two frames caused by timers and tasks; input
  /// always gets its frame at once.
  int frame_interval_ms = 16;
  /// How long exit() waits for on_shutdown() and the cancelled tasks before
  /// it stops the loop anyway.
  double shutdown_timeout = 1.0;
};

struct TaskState;

/// A handle to a task started with App::run_worker. It does not own the
/// task (dropping it changes nothing); an empty handle counts as finished.
class Worker {
 public:
  Worker() = default;
  explicit Worker(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  /// Asks the task to stop: the operation it awaits completes with
  /// operation_aborted (a modal screen it waits for is closed).
  void cancel();
  /// True once the coroutine has returned or thrown.
  bool finished() const;
  const std::string& name() const;

 private:
  std::shared_ptr<TaskState> state_;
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
  /// Runs as a task right after the first frame, so start-up work that
  /// waits (the network, files) never holds the first frame back.
  virtual asio::awaitable<void> on_start();
  /// Runs on the still-running loop when exit() is called, after every task
  /// has been cancelled, within AppOptions::shutdown_timeout: stop the work,
  /// close connections, save. The terminal is still in full-screen mode.
  virtual asio::awaitable<void> on_shutdown();
  /// When the application ends, after on_shutdown and before the screens are
  /// taken down.
  virtual void on_unmount() {}
  /// SIGTERM or SIGHUP (a closed terminal, a closed browser connection),
  /// or SIGINT sent by another process (Ctrl+C itself is a key), handled on
  /// the loop. The default ends the application gracefully with status 0.
  /// A second signal while shutting down stops at once with 128 + signal.
  virtual void on_signal(int signal) { exit(0); }

  /// Runs in the terminal until exit(); returns the exit code. Failures to
  /// take over the terminal are written to stderr and give 1.
  int run();
  /// Ends the application: cancels every task, runs on_shutdown (bounded),
  /// then on_unmount, stops the loop and restores the terminal. Returns at
  /// once; the rest happens on the loop. Later calls only change the code.
  void exit(int code = 0);
  /// From mounting until the shutdown has finished.
  bool running() const;
  /// Between exit() and the end of the shutdown; input is ignored then.
  bool exiting() const;
  /// The code run() returns: what exit() was last given.
  int exit_code() const;
  /// What the loop does when one of the signals above arrives (for tests,
  /// and for drivers that receive signals their own way).
  void deliver_signal(int signal);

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
  /// Shows `screen` over the current one; `on_dismiss` gets its result, or
  /// an empty std::any when the screen leaves without one (pop_screen).
  Screen* push_screen(std::unique_ptr<Screen> screen, std::function<void(std::any)> on_dismiss = {});
  /// Removes the top screen (not the main one) without a result.
  void pop_screen();
  /// Shows a modal screen and waits for its result. S is a ModalScreen<R>;
  /// the result has its type R. When the screen leaves without a result
  /// (pop_screen), an optional R is empty and any other R throws
  /// operation_aborted. When the waiting task is cancelled, the screen is
  /// closed and the wait throws operation_aborted.
  template <class S>
  asio::awaitable<typename S::Result> push_screen_wait(std::unique_ptr<S> screen) {
    using R = typename S::Result;
    std::any v = co_await wait_screen(std::unique_ptr<Screen>(std::move(screen)));
    if (!v.has_value()) {
      if constexpr (is_optional<R>::value)
        co_return R{};
      else
        throw_aborted();
    }
    co_return std::any_cast<R>(std::move(v));
  }
  /// The untyped form: an empty std::any when the screen left without a result.
  asio::awaitable<std::any> wait_screen(std::unique_ptr<Screen> screen);

  // Focus.
  Widget* focused() const;
  void set_focus(Widget* widget);
  void focus_next(int direction = 1);

  // Bindings and actions of the application ("quit", "focus_next" and
  // "focus_previous" exist from the start; ctrl+q and ctrl+c quit, tab and
  // shift+tab move the focus).
  /// `in_modal`: the binding also acts while a modal screen is on top (the
  /// others wait until it is gone, so the main screen's keys never act
  /// under a dialog). "quit" and the focus keys are bound that way.
  void bind(const Key& key, std::string action, std::string label = {}, bool show = true, bool in_modal = false);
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
  /// group cancels the group's previous task. Failures are logged;
  /// cancellation (operation_aborted) is not a failure.
  Worker run_worker(asio::awaitable<void> task, std::string_view exclusive_group = {}, std::string_view name = {});
  /// Cancels the group's task, if one runs.
  void cancel_group(std::string_view group);
  /// Whether the group's last task is still running.
  bool group_running(std::string_view group) const;
  /// Tasks started and not yet finished.
  size_t worker_count() const;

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
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};
  [[noreturn]] static void throw_aborted();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkor::tui
