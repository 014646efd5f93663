/*
 * Runs a terminal user interface on one asio loop: decoded input goes to a stack of screens, and
 * what they hold is painted as frames. Impl keeps the shared state. Events reach widgets through
 * dispatch, changes ask for a frame through request_frame, and render_now composes the canvas and
 * writes it out. Timers, screen results and coroutine tasks complete on the same loop, so the
 * state has no locks. A run goes through mounting, a first frame, the loop and a stop sequence
 * with a deadline; headless use drives the loop by hand.
 */
#include "tui/app.h"

#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <map>

#include "core/debuglog.h"
#include "core/loop_thread.h"
#include "tui/renderer.h"
#include "tui/terminal.h"
#include "tui/text.h"

namespace zelkor::tui {

using Clock = std::chrono::steady_clock;

// Shared by a Timer handle and, weakly, by the wait pending on the loop, so that moving the handle
// does not disturb a running timer.
struct TimerState {
  explicit TimerState(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::function<void()> callback;
  std::chrono::nanoseconds interval{};
  bool repeating = false;
  bool active = false;
};

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

Timer::~Timer() { stop(); }

void Timer::stop() {
  if (!state_) return;
  // The flag goes down before the cancel because cancel() cannot recall a completion that is
  // already queued; arm's handler checks it. Dropping the callback also frees what it captured.
  state_->active = false;
  state_->callback = nullptr;
  state_->timer.cancel();
  state_.reset();
}

bool Timer::active() const { return state_ && state_->active; }

struct TaskState {
  std::string name, group;
  asio::cancellation_signal signal;
  bool finished = false;
};

void Worker::cancel() {
  if (state_ && !state_->finished) state_->signal.emit(asio::cancellation_type::all);
}
bool Worker::finished() const { return !state_ || state_->finished; }
const std::string& Worker::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

// Throws the same error code a cancelled asio operation gives, so run_worker's completion takes it
// for a cancellation and reports no failure.
void App::throw_aborted() { throw std::system_error(asio::error::operation_aborted); }

namespace {

struct Toast {
  uint64_t id;
  std::unique_ptr<Text> view;
  std::string message;
  Timer timer;
};

Color severity_color(Severity s) {
  switch (s) {
    case Severity::WARNING: return Color::theme(ThemeSlot::WARNING);
    case Severity::ERROR: return Color::theme(ThemeSlot::ERROR);
    default: return Color::theme(ThemeSlot::PRIMARY);
  }
}

}  // namespace

struct App::Impl {
  explicit Impl(App& a, AppOptions o) : app(a), options(o), frame_timer(io), escape_timer(io), paste_timer(io) {}

  App& app;
  AppOptions options;
  asio::io_context io;
  std::vector<std::unique_ptr<Screen>> screens;
  // Removed screens and widgets wait here until the next frame, since the handler that removed
  // them may still be running inside one of them.
  std::vector<std::unique_ptr<Widget>> graveyard;
  std::unique_ptr<Widget> bindings_holder = std::make_unique<Widget>();  // the app's bindings and actions
  std::vector<Theme> themes;
  size_t theme_index = 0;
  std::vector<BorderRule> border_rules;
  std::vector<Toast> toasts;
  uint64_t next_toast = 1;

  Terminal terminal;
  bool headless = false;
  // Passed through in this order. STOPPING still paints frames and listens for signals, but takes
  // no more input.
  enum class Phase { IDLE, RUNNING, STOPPING, STOPPED };
  Phase phase = Phase::IDLE;
  bool running = false;  ///< mounted and not yet stopped (RUNNING or STOPPING)
  bool exit_requested = false;
  bool unmounted = false;
  int exit_code = 0;
  int width = 80, height = 24;

  InputDecoder decoder;
  std::unique_ptr<asio::posix::stream_descriptor> input;
  std::unique_ptr<asio::signal_set> stop_signals, winch;
  // Lets go of the terminal's descriptor without closing it: the terminal
  // closes it, once. A second close would end whatever another thread has
  // opened under the same number meanwhile (a server's pipe).
  void release_input() {
    if (!input) return;
    std::error_code ec;
    input->cancel(ec);
    (void)input->release();
    input.reset();
  }
  std::array<char, 4096> read_buf{};

  Canvas canvas;
  Renderer renderer;
  // Also the stamp by which hit and dispatch_mouse tell a widget drawn in the latest frame from
  // one left out of it.
  uint64_t frames = 0;
  size_t last_bytes = 0;
  bool frame_pending = false;
  Clock::time_point last_frame{};
  asio::steady_timer frame_timer;
  asio::steady_timer escape_timer;
  asio::steady_timer paste_timer;
  std::vector<std::function<void()>> after_refresh;
  std::vector<std::shared_ptr<TaskState>> tasks;  ///< running
  std::map<std::string, std::shared_ptr<TaskState>, std::less<>> groups;
  std::unique_ptr<asio::steady_timer> tasks_done;  ///< cancelled when the last task ends during shutdown
  uint64_t next_serial = 1;
  std::string clipboard;

  // --- frames ---
  void compose_frame() {
    canvas.resize(width, height);
    const Theme& th = themes[theme_index];
    canvas.set_theme(&th);
    canvas.clear(th.get(ThemeSlot::BACKGROUND), th.get(ThemeSlot::FOREGROUND));
    canvas.frame = ++frames;
    // Painting starts at the topmost screen that is not modal, as it covers everything below. With
    // main, a full screen and a dialog on the stack, start is 1 and main is skipped.
    size_t start = 0;
    for (size_t i = 0; i < screens.size(); ++i)
      if (!screens[i]->modal) start = i;
    Rect full{0, 0, width, height};
    for (size_t i = start; i < screens.size(); ++i) {
      Screen& s = *screens[i];
      if (s.modal) canvas.tint(full, s.backdrop);
      canvas.set_clip(full);
      s.render(canvas, full, Style{});
    }
    canvas.set_clip(full);
    int y = 1;
    for (auto& t : toasts) {
      int widest = 0;
      for (auto line : wrap_text(t.view->plain(), 1 << 20, false)) widest = std::max(widest, line.width);
      // At a width of 80, text of 20 columns gives tw = 23 and a left edge of 80 - 23 - 1 = 56;
      // long text is held to 50 columns and wraps.
      int tw = std::min(std::min(50, width - 2), widest + 3);
      int h = t.view->outer_height(tw, height);
      if (y + h > height) break;
      t.view->render(canvas, Rect{width - tw - 1, y, tw, h}, Style{});
      y += h + 1;
    }
    if (options.color_depth == ColorDepth::MONO) canvas.mark_without_colour();
  }

  void render_now() {
    frame_timer.cancel();
    frame_pending = false;
    graveyard.clear();
    compose_frame();
    last_frame = Clock::now();
    if (!headless && terminal.active()) {
      std::string out = renderer.render(canvas, options.color_depth);
      last_bytes = out.size();
      if (!out.empty()) terminal.write(out);
    }
    if (!after_refresh.empty()) {
      // The list is moved out first: a function that calls call_after_refresh again is queued for
      // the next frame, not added to the list being walked.
      auto fns = std::move(after_refresh);
      after_refresh.clear();
      asio::post(io, [fns = std::move(fns)] {
        for (auto& f : fns) {
          try {
            f();
          } catch (...) {
            log_exception("after_refresh");
          }
        }
      });
    }
  }

  void request_frame() {
    // One frame at most is outstanding, however many changes ask for it. Before mounting nothing
    // is scheduled; run and start_headless paint the first frame themselves.
    if (frame_pending || !(phase == Phase::RUNNING || phase == Phase::STOPPING)) return;
    frame_pending = true;
    auto since = Clock::now() - last_frame;
    auto interval = std::chrono::milliseconds(options.frame_interval_ms);
    // With an interval of 16 ms and the last frame 10 ms ago, the timer waits 6 ms; after a longer
    // pause the frame is only posted. Both handlers look at frame_pending again, as render_now may
    // have painted in between.
    if (since >= interval) {
      asio::post(io, [this] {
        if (frame_pending) render_now();
      });
    } else {
      frame_timer.expires_after(interval - since);
      frame_timer.async_wait([this](std::error_code ec) {
        if (!ec && frame_pending) render_now();
      });
    }
  }

  // --- routing ---
  Screen& top() { return *screens.back(); }

  // From the focused widget up to its screen, or just the screen when nothing has focus. The
  // pointers hold only as long as the tree is unchanged.
  std::vector<Widget*> focus_chain() {
    std::vector<Widget*> chain;
    Widget* f = top().focused_;
    for (Widget* w = f ? f : &top(); w; w = w->parent()) chain.push_back(w);
    return chain;
  }

  // A match counts only if its action ran. The action is looked up on the widget first and then on
  // the application, so a widget can bind a key to an application-wide action.
  bool try_bindings(Widget* w, const std::string& name, bool modal_only = false) {
    for (const auto& b : w->bindings())
      if (b.key == name && (!modal_only || b.in_modal)) {
        std::string action = b.action;  // the action may rebind
        if (w->run_action(action)) return true;
        if (w != bindings_holder.get() && bindings_holder->run_action(action)) return true;
      }
    return false;
  }

  // Raw key handlers get the key first, from the focus outward, then the bindings along the same
  // chain, then the application's bindings. A text field can thus consume a letter that is also
  // bound as a shortcut.
  void dispatch_key(const KeyEvent& k) {
    auto chain = focus_chain();
    for (Widget* w : chain)
      if (w->handle_key(k)) return;
    std::string name = Key::of(k).name();
    chain = focus_chain();  // a handler that declined may still have changed the tree
    for (Widget* w : chain)
      if (try_bindings(w, name)) return;
    // Under a modal screen the application's own keys (clear, open a picker)
    // would act on what the dialog hides: only those marked for it do.
    try_bindings(bindings_holder.get(), name, top().modal);
  }

  // Children are tried last to first because later ones are painted over earlier ones. Once a
  // child contains the point the search stays in it, and the deepest match is returned.
  Widget* hit(Widget* w, int x, int y) {
    for (auto it = w->children().rbegin(); it != w->children().rend(); ++it) {
      Widget* c = it->get();
      if (!c->box.visible || !c->painted_in(frames)) continue;
      if (c->region().contains(x, y))
        if (Widget* d = hit(c, x, y)) return d;
    }
    return w->region().contains(x, y) ? w : nullptr;
  }

  // A toast lies above every screen and swallows the mouse events over it; a press removes it.
  // Elsewhere a press with button 0 first moves the focus to the nearest focusable widget at or
  // above the target, then the event climbs from the target until a widget takes it.
  void dispatch_mouse(const MouseEvent& m) {
    for (auto it = toasts.begin(); it != toasts.end(); ++it)
      if (it->view->painted_in(frames) && it->view->region().contains(m.x, m.y)) {
        if (m.kind == MouseEvent::PRESS) toasts.erase(it);
        return;
      }
    Widget* target = hit(&top(), m.x, m.y);
    if (!target) target = &top();
    if (m.kind == MouseEvent::PRESS && m.button == 0) {
      for (Widget* w = target; w; w = w->parent())
        if (w->can_focus) {
          app.set_focus(w);
          break;
        }
    }
    for (Widget* w = target; w; w = w->parent())
      if (w->on_mouse(m)) return;
  }

  // An exception from a handler ends here, so that one failing widget neither stops the loop nor
  // loses the events that follow.
  void dispatch(const Event& e) {
    try {
      if (auto* k = std::get_if<KeyEvent>(&e)) {
        dispatch_key(*k);
      } else if (auto* p = std::get_if<PasteEvent>(&e)) {
        for (Widget* w : focus_chain())
          if (w->on_paste(p->text)) break;
      } else if (auto* m = std::get_if<MouseEvent>(&e)) {
        dispatch_mouse(*m);
      } else if (auto* r = std::get_if<ResizeEvent>(&e)) {
        width = std::max(1, r->width);
        height = std::max(1, r->height);
        renderer.invalidate();
        for (auto& s : screens) s->refresh(true);
      }
    } catch (...) {
      log_exception("event_handler");
    }
  }

  // --- terminal input ---
  void start_read() {
    input->async_read_some(asio::buffer(read_buf), [this](std::error_code ec, size_t n) {
      if (ec) {
        // An aborted read is our own doing, from begin_stop or release_input; any other error, end
        // of input included, ends the application.
        if (ec != asio::error::operation_aborted) app.exit(1);  // the terminal went away
        return;
      }
      auto events = decoder.feed(std::string_view(read_buf.data(), n));
      handle_events(events);
      // A started sequence may be complete as it stands, as a lone Escape key is. If nothing more
      // arrives within escape_delay_ms, the decoder has to decide on what it holds.
      escape_timer.cancel();
      if (decoder.waiting()) {
        escape_timer.expires_after(std::chrono::milliseconds(options.escape_delay_ms));
        escape_timer.async_wait([this](std::error_code ec2) {
          if (ec2) return;
          auto late = decoder.timeout();
          handle_events(late);
        });
      }
      paste_timer.cancel();
      if (decoder.in_paste()) {
        paste_timer.expires_after(std::chrono::milliseconds(options.paste_stall_ms));
        paste_timer.async_wait([this](std::error_code ec2) {
          if (ec2) return;
          handle_events(decoder.end_stalled_paste());
        });
      }
      if (phase == Phase::RUNNING) start_read();
    });
  }

  void handle_events(const std::vector<Event>& events) {
    if (events.empty()) return;
    for (const auto& e : events) {
      if (phase != Phase::RUNNING) return;
      dispatch(e);
    }
    // One frame for the whole batch, painted at once rather than through request_frame, so typing
    // shows without the frame interval's delay.
    if (phase == Phase::RUNNING) render_now();
  }

  void watch_signals() {
    // One wait delivers one signal, so it is renewed each time. It stays armed while STOPPING,
    // because the second signal is what cuts the waiting short.
    stop_signals->async_wait([this](std::error_code ec, int sig) {
      if (ec) return;
      app.deliver_signal(sig);
      if (phase == Phase::RUNNING || phase == Phase::STOPPING) watch_signals();
    });
  }

  void watch_resize() {
    winch->async_wait([this](std::error_code ec, int) {
      if (ec) return;
      int w, h;
      terminal.size(&w, &h);
      dispatch(ResizeEvent{w, h});
      render_now();
      watch_resize();
    });
  }

  // The widgets are composed before the screen is attached, and the phase changes before on_mount
  // runs: while IDLE, request_frame does nothing and exit() is only noted, so on_mount could use
  // neither properly.
  void mount_main() {
    Screen& main = *screens.front();
    app.compose(main);
    main.attach(&app);
    phase = Phase::RUNNING;
    running = true;
    app.on_mount();
  }

  /// After the first frame: the start hook as a task, and an exit asked for
  /// while mounting.
  void started() {
    if (phase != Phase::RUNNING) return;
    app.run_worker(app.on_start(), {}, "on_start");
    if (exit_requested) begin_stop();
  }

  // --- screens ---
  /// Takes `s` off the stack (any position but the main screen's). Its
  /// dismiss callback gets `result` (an empty std::any: no result) on the
  /// loop, unless `notify` is false. False when `s` is not on the stack.
  bool remove_screen(Screen* s, std::any result, bool notify) {
    auto it = std::find_if(screens.begin(), screens.end(), [s](auto& p) { return p.get() == s; });
    if (it == screens.end() || it == screens.begin()) return false;
    bool was_top = it + 1 == screens.end();
    auto cb = std::move(s->on_dismiss_);
    s->on_dismiss_ = nullptr;
    s->dismissed_ = true;
    std::unique_ptr<Screen> owned = std::move(*it);
    screens.erase(it);
    owned->detach();
    graveyard.push_back(std::move(owned));
    if (was_top)
      if (Widget* f = top().focused_) f->on_focus();
    request_frame();
    // Posted, so the callback runs after the current handler has returned and may push or dismiss
    // screens itself.
    if (notify && cb)
      asio::post(io, [cb = std::move(cb), r = std::move(result)]() mutable {
        try {
          cb(std::move(r));
        } catch (...) {
          log_exception("screen_result");
        }
      });
    return true;
  }

  // Looks a screen up by number because a pointer could belong to a new screen at the address of a
  // destroyed one.
  Screen* screen_by_serial(uint64_t serial) {
    for (auto& s : screens)
      if (s->serial_ == serial) return s.get();
    return nullptr;
  }

  // --- tasks ---
  void task_finished(const std::shared_ptr<TaskState>& st) {
    st->finished = true;
    tasks.erase(std::remove(tasks.begin(), tasks.end(), st), tasks.end());
    // A replaced task may end after its successor has taken the group; the entry is dropped only
    // if it still means this task.
    if (!st->group.empty())
      if (auto it = groups.find(st->group); it != groups.end() && it->second == st) groups.erase(it);
    if (tasks.empty() && tasks_done) tasks_done->cancel();
  }

  // --- shutdown ---
  void begin_stop() {
    if (phase != Phase::RUNNING) return;
    phase = Phase::STOPPING;
    if (input) {
      std::error_code ec;
      input->cancel(ec);
    }
    escape_timer.cancel();
    paste_timer.cancel();
    asio::co_spawn(io, stop_sequence(), [](std::exception_ptr e) {
      if (e) debuglog::report_detached_failure(e, "shutdown");
    });
  }

  asio::awaitable<void> stop_sequence() {
    using namespace asio::experimental::awaitable_operators;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(0.0, options.shutdown_timeout)));
    // Every task stops at what it awaits; its catch blocks and destructors
    // run on the loop, which keeps running until they are done.
    for (auto& t : std::vector(tasks)) t->signal.emit(asio::cancellation_type::all);
    try {
      asio::steady_timer limit(io, deadline);
      // Whichever ends first cancels the other. The deadline is shared with the wait below: of 5
      // s, a hook that takes 2 s leaves 3 s for the tasks.
      co_await (app.on_shutdown() || limit.async_wait(asio::use_awaitable));
    } catch (...) {
      log_exception("on_shutdown");
    }
    // Without a task left nobody would cancel this timer, and the stop would sit out the whole
    // deadline.
    if (!tasks.empty() && Clock::now() < deadline) {
      tasks_done = std::make_unique<asio::steady_timer>(io, deadline);
      std::error_code ec;  // cancelled when the last task ends: not a failure
      co_await tasks_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      tasks_done.reset();
    }
    finish_stop();
  }

  void finish_stop() {
    if (phase == Phase::STOPPED) return;
    phase = Phase::STOPPED;
    running = false;
    unmount();
    frame_timer.cancel();
    frame_pending = false;
    if (!headless) io.stop();
  }

  void unmount() {
    if (unmounted) return;
    unmounted = true;
    try {
      app.on_unmount();
    } catch (...) {
      log_exception("on_unmount");
    }
  }

  void shutdown() {
    unmount();
    phase = Phase::STOPPED;
    running = false;
    for (auto it = screens.rbegin(); it != screens.rend(); ++it) (*it)->detach();
    toasts.clear();
    frame_timer.cancel();
    escape_timer.cancel();
    paste_timer.cancel();
    for (auto& t : std::vector(tasks)) t->signal.emit(asio::cancellation_type::all);
  }
};

asio::awaitable<void> App::on_start() { co_return; }
asio::awaitable<void> App::on_shutdown() { co_return; }

// One theme and one screen exist from here on, and neither list is emptied while running: theme(),
// top() and main_screen() index them unchecked. The four default keys are marked for modal
// screens, so quitting and moving the focus also work under a dialog.
App::App(AppOptions options) : impl_(std::make_unique<Impl>(*this, options)) {
  impl_->themes.push_back(default_theme());
  impl_->screens.push_back(std::make_unique<Screen>("_default"));
  define_action("quit", [this] { exit(0); });
  define_action("focus_next", [this] { focus_next(1); });
  define_action("focus_previous", [this] { focus_next(-1); });
  bind("ctrl+q", "quit", "Quit", true, true);
  bind("ctrl+c", "quit", "Quit", false, true);
  bind("tab", "focus_next", "", false, true);
  bind("shift+tab", "focus_previous", "", false, true);
}

App::~App() {
  // Screens and widgets go before the loop, whose timers they may own.
  impl_->toasts.clear();
  impl_->screens.clear();
  impl_->graveyard.clear();
  impl_->release_input();
  impl_->terminal.leave();
}

asio::io_context& App::io() { return impl_->io; }
bool App::running() const { return impl_->running; }
bool App::exiting() const { return impl_->phase == Impl::Phase::STOPPING; }
int App::exit_code() const { return impl_->exit_code; }

// The first signal goes to on_signal. One that arrives during the stop ends it at once with the
// shell's usual code: SIGTERM, 15, gives 143.
void App::deliver_signal(int sig) {
  Impl& d = *impl_;
  if (d.phase == Impl::Phase::STOPPING) {
    // Asked twice: the user (or the system) will not wait any longer.
    d.exit_code = 128 + sig;
    d.finish_stop();
    return;
  }
  if (d.phase != Impl::Phase::RUNNING) return;
  try {
    on_signal(sig);
  } catch (...) {
    log_exception("on_signal");
    exit(0);
  }
}

int App::run() {
  Impl& d = *impl_;
  std::string err;
  if (!d.terminal.enter(d.options.mouse, &err)) {
    std::fprintf(stderr, "Cannot start the terminal interface: %s\n", err.c_str());
    return 1;
  }
  int code = 0;
  // Lay clusters out the way this terminal measures them.
  if (auto widths = d.terminal.cluster_widths()) set_cluster_widths(*widths);
  try {
    d.terminal.size(&d.width, &d.height);
    d.input = std::make_unique<asio::posix::stream_descriptor>(d.io, d.terminal.input_fd());
    d.stop_signals = std::make_unique<asio::signal_set>(d.io, SIGTERM, SIGHUP, SIGINT);
    d.winch = std::make_unique<asio::signal_set>(d.io, SIGWINCH);
    d.watch_signals();
    d.watch_resize();
    d.mount_main();
    d.render_now();
    // Keys typed while the terminal was probed come first.
    if (std::string early = d.terminal.take_early_input(); !early.empty()) d.handle_events(d.decoder.feed(early));
    d.start_read();
    d.started();
    // An exit during mounting leaves the phase at STOPPING, and the loop is still needed then to
    // run the stop sequence.
    if (d.phase != Impl::Phase::STOPPED) {
      LoopThreadScope loop_thread;
      d.io.run();
    }
    d.shutdown();
    code = d.exit_code;
  } catch (...) {
    // The terminal is restored before the exception travels on, so that a message printed by the
    // caller lands on the normal screen.
    d.release_input();
    d.terminal.leave();
    log_exception("app_run");
    throw;
  }
  d.release_input();
  d.stop_signals.reset();
  d.winch.reset();
  d.terminal.leave();
  return code;
}

// The code is stored even when a stop is under way, so the last call wins. While IDLE, as during
// compose, the request is only noted and started() acts on it; from on_mount on the phase is
// RUNNING and the stop begins directly.
void App::exit(int code) {
  Impl& d = *impl_;
  d.exit_code = code;
  if (d.phase == Impl::Phase::IDLE) {
    d.exit_requested = true;  // from on_mount: stop once started
    return;
  }
  if (d.phase == Impl::Phase::RUNNING && d.running) d.begin_stop();
}

void App::start_headless(int w, int h) {
  Impl& d = *impl_;
  d.headless = true;
  d.width = w;
  d.height = h;
  d.mount_main();
  d.render_now();
  d.started();
}

void App::feed(const Event& e) {
  if (impl_->phase != Impl::Phase::RUNNING) return;
  impl_->dispatch(e);
  run_pending();
  if (impl_->running) impl_->render_now();
}

void App::feed_bytes(std::string_view bytes) {
  auto events = impl_->decoder.feed(bytes);
  // Taking the bytes as complete, it asks for the timeout decision right away: a trailing Escape
  // is settled without waiting for the timer.
  auto late = impl_->decoder.timeout();
  events.insert(events.end(), late.begin(), late.end());
  for (auto& e : events) feed(e);
}

void App::run_pending() {
  // An io_context that ran out of work stays stopped, and poll would return without running
  // anything until it is restarted.
  impl_->io.restart();
  LoopThreadScope loop_thread;
  impl_->io.poll();
}

void App::run_for(double seconds) {
  impl_->io.restart();
  LoopThreadScope loop_thread;
  impl_->io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::vector<std::string> App::snapshot() {
  // Composes on its own, so the picture is current without a pending frame; call_after_refresh
  // functions are not run by it, but frame_count does rise.
  impl_->compose_frame();
  return canvas_lines(impl_->canvas);
}

std::vector<std::string> App::styled_snapshot() {
  impl_->compose_frame();
  return canvas_styled_lines(impl_->canvas);
}

Screen& App::main_screen() { return *impl_->screens.front(); }
Screen& App::top_screen() { return impl_->top(); }
size_t App::screen_count() const { return impl_->screens.size(); }

Screen* App::push_screen(std::unique_ptr<Screen> s, std::function<void(std::any)> on_dismiss) {
  Impl& d = *impl_;
  Screen* raw = s.get();
  raw->on_dismiss_ = std::move(on_dismiss);
  raw->serial_ = d.next_serial++;
  d.screens.push_back(std::move(s));
  raw->attach(this);
  if (!raw->focused_) {
    // Focus the first focusable widget, as a dialog's filter field expects.
    std::function<Widget*(Widget*)> first = [&](Widget* w) -> Widget* {
      if (w->can_focus && w->box.visible) return w;
      for (auto& c : w->children())
        if (Widget* f = first(c.get())) return f;
      return nullptr;
    };
    if (Widget* f = first(raw)) set_focus(f);
  }
  request_frame();
  return raw;
}

void App::pop_screen() {
  Impl& d = *impl_;
  if (d.screens.size() <= 1) return;
  d.remove_screen(d.screens.back().get(), std::any{}, true);
}

void Screen::dismiss_any(std::any result) {
  if (dismissed_) return;
  dismissed_ = true;
  if (App* a = app()) a->dismiss_screen(this, std::move(result));
}

Screen::Screen(std::string id) : Widget(std::move(id)) { box.background = Color::theme(ThemeSlot::BACKGROUND); }

void App::dismiss_screen(Screen* s, std::any result) { impl_->remove_screen(s, std::move(result), true); }

asio::awaitable<std::any> App::wait_screen(std::unique_ptr<Screen> screen) {
  // Turns the callback style of push_screen into something a task can co_await: the screen's
  // result completes it normally, a cancellation with operation_aborted, which use_awaitable
  // throws in the waiting task.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, std::any)>(
      [this](auto handler, std::unique_ptr<Screen> s) {
        using Handler = decltype(handler);
        // One completion, whichever comes first: the screen's result (or its
        // leaving without one) or the waiting task's cancellation.
        struct Wait {
          explicit Wait(Handler h) : handler(std::move(h)) {}
          Handler handler;
          bool done = false;
        };
        auto w = std::make_shared<Wait>(std::move(handler));
        auto finish = [](const std::shared_ptr<Wait>& w, std::error_code ec, std::any v) {
          if (w->done) return;
          w->done = true;
          // The slot is cleared and the handler moved out before the call, because resuming the
          // coroutine may destroy what they belong to or start another wait on the same slot.
          auto slot = asio::get_associated_cancellation_slot(w->handler);
          if (slot.is_connected()) slot.clear();
          auto h = std::move(w->handler);
          std::move(h)(ec, std::move(v));
        };
        // The screen's callback owns the wait; the cancellation handler only
        // refers to it (it lives in the waiting coroutine's own state).
        Screen* raw = push_screen(std::move(s), [w, finish](std::any v) { finish(w, {}, std::move(v)); });
        uint64_t serial = raw->serial_;
        auto slot = asio::get_associated_cancellation_slot(w->handler);
        if (slot.is_connected())
          slot.assign([this, serial, weak = std::weak_ptr<Wait>(w), finish](asio::cancellation_type) {
            auto w = weak.lock();
            if (!w || w->done) return;
            // Removed without notifying, so its callback does not complete the wait. If the screen
            // has already left the stack, its result is queued ahead of the abort below, and the
            // done flag makes the first one count.
            if (Screen* on_stack = impl_->screen_by_serial(serial)) impl_->remove_screen(on_stack, {}, false);
            // Completed from the loop, never inside the signal's own handler.
            asio::post(impl_->io, [w, finish] { finish(w, asio::error::operation_aborted, {}); });
          });
      },
      asio::use_awaitable, std::move(screen));
}

Widget* App::focused() const {
  Widget* f = impl_->screens.back()->focused_;
  return f;
}

void App::set_focus(Widget* w) {
  Screen& s = impl_->top();
  if (w && w->screen() != &s) {
    // Focus on a screen that is not on top is kept for when it is back on top.
    if (Screen* other = w->screen()) other->focused_ = w;
    return;
  }
  Widget* old = s.focused_;
  if (old == w) return;
  s.focused_ = w;
  if (old) {
    old->on_blur();
    old->refresh();
  }
  if (w) {
    w->on_focus();
    w->refresh();
  }
  request_frame();
}

void App::focus_next(int dir) {
  std::vector<Widget*> all;
  std::function<void(Widget*)> walk = [&](Widget* w) {
    if (!w->box.visible) return;
    if (w->can_focus) all.push_back(w);
    for (auto& c : w->children()) walk(c.get());
  };
  walk(&impl_->top());
  if (all.empty()) return;
  auto it = std::find(all.begin(), all.end(), focused());
  // Without a focus, i is picked so that forward lands on the first widget and backward on the
  // last. With three widgets, 2 + 1 wraps to 0, and 0 - 1 gives -1 % 3 + 3 = 2; the added n is
  // there because % keeps the sign.
  long i = it == all.end() ? (dir > 0 ? -1 : 0) : static_cast<long>(it - all.begin());
  long n = static_cast<long>(all.size());
  set_focus(all[static_cast<size_t>(((i + dir) % n + n) % n)]);
}

// Covers every screen, as one below the top keeps its focused_ too; a pointer left behind would
// dangle once the widget is destroyed.
void App::widget_detached(Widget* w) {
  for (auto& s : impl_->screens)
    if (s->focused_ == w) s->focused_ = nullptr;
}

void App::dispose(std::unique_ptr<Widget> w) { impl_->graveyard.push_back(std::move(w)); }

void App::bind(const Key& key, std::string action, std::string label, bool show, bool in_modal) {
  impl_->bindings_holder->bind(key, std::move(action), std::move(label), show, in_modal);
}
void App::define_action(std::string name, std::function<void()> fn) {
  impl_->bindings_holder->define_action(std::move(name), std::move(fn));
}
bool App::run_action(std::string_view name) { return impl_->bindings_holder->run_action(name); }
const std::vector<Binding>& App::bindings() const { return impl_->bindings_holder->bindings(); }

void App::register_theme(Theme t) {
  // Replaced in place, which keeps theme_index valid and gives the active theme its new colours at
  // the next frame. Adding one can move the list, so a reference from theme() must not be held
  // across this call.
  for (auto& existing : impl_->themes)
    if (existing.name == t.name) {
      existing = std::move(t);
      return;
    }
  impl_->themes.push_back(std::move(t));
}

bool App::set_theme(std::string_view name) {
  for (size_t i = 0; i < impl_->themes.size(); ++i)
    if (impl_->themes[i].name == name) {
      impl_->theme_index = i;
      request_frame();
      return true;
    }
  return false;
}

const Theme& App::theme() const { return impl_->themes[impl_->theme_index]; }

std::vector<std::string> App::theme_names() const {
  std::vector<std::string> out;
  for (auto& t : impl_->themes) out.push_back(t.name);
  return out;
}

ColorDepth App::color_depth() const { return impl_->options.color_depth; }
void App::set_color_depth(ColorDepth d) {
  impl_->options.color_depth = d;
  impl_->renderer.invalidate();
  request_frame();
}

namespace {
// Understands "#id", "Type" and "Type.class": "Input.wide" means a widget of type Input with the
// class wide. The split is at the first dot, so a second dot becomes part of the class name.
bool selector_matches(std::string_view sel, const Widget& w) {
  if (!sel.empty() && sel[0] == '#') return w.id == sel.substr(1);
  size_t dot = sel.find('.');
  if (dot == std::string_view::npos) return w.is_type(sel);
  return w.is_type(sel.substr(0, dot)) && w.has_class(sel.substr(dot + 1));
}
}  // namespace

void App::set_border_rules(std::vector<BorderRule> rules) {
  impl_->border_rules = std::move(rules);
  for (auto& s : impl_->screens) apply_border_rules(*s, true);
  request_frame();
}

void App::apply_border_rules(Widget& w, bool recursive) {
  std::optional<Border> b;
  std::optional<Color> focus;
  // Later rules overwrite earlier ones, so the order of the list decides, separately for the plain
  // and the focus colour.
  for (const auto& r : impl_->border_rules) {
    std::string_view sel = r.selector;
    bool on_focus = false;
    constexpr std::string_view FOCUS = ":focus";
    if (sel.size() > FOCUS.size() && sel.substr(sel.size() - FOCUS.size()) == FOCUS) {
      sel.remove_suffix(FOCUS.size());
      on_focus = true;
    }
    if (!selector_matches(sel, w)) continue;
    if (on_focus)
      focus = r.color;
    else
      b = Border{BorderKind::ASCII, r.color, std::nullopt, r.sides};
  }
  if (focus && !b) {
    // A focus rule alone still makes the border ASCII.
    Border base = w.box.border;
    base.kind = BorderKind::ASCII;
    b = base;
  }
  bool changed = b.has_value() != w.border_override.has_value() ||
                 (b && (b->sides != w.border_override->sides || !(b->color == w.border_override->color)));
  w.border_override = b;
  w.border_override_focus = focus;
  if (changed) w.refresh(true);
  if (recursive)
    for (auto& c : w.children()) apply_border_rules(*c, true);
}

void App::notify(std::string message, Severity severity, double timeout, std::string title) {
  Impl& d = *impl_;
  Toast t;
  t.id = d.next_toast++;
  t.message = message;
  Spans spans;
  if (!title.empty()) spans.push_back({title + "\n", Style{}.bold()});
  spans.push_back({std::move(message), {}});
  t.view = std::make_unique<Text>(std::move(spans));
  t.view->box.background = Color::theme(ThemeSlot::PANEL);
  t.view->box.border = Border::solid(severity_color(severity), side::LEFT);
  t.view->box.padding = Edges{0, 1, 0, 1};
  uint64_t id = t.id;
  // Captures the id, not the toast, as toasts move within the vector. The callback destroys its
  // own timer by erasing the toast; arm runs a copy of the callback, which makes that possible.
  t.timer = set_timer(timeout, [this, id] {
    auto& ts = impl_->toasts;
    ts.erase(std::remove_if(ts.begin(), ts.end(), [id](auto& x) { return x.id == id; }), ts.end());
    request_frame();
  });
  d.toasts.push_back(std::move(t));
  request_frame();
}

std::vector<std::string> App::notifications() const {
  std::vector<std::string> out;
  for (auto& t : impl_->toasts) out.push_back(t.message);
  return out;
}

int App::width() const { return impl_->width; }
int App::height() const { return impl_->height; }

bool App::mouse_reporting_available() const { return !impl_->headless && impl_->terminal.active(); }

bool App::set_mouse_reporting(bool on) {
  if (!mouse_reporting_available()) return false;
  return impl_->terminal.set_mouse(on);
}

bool App::copy_to_clipboard(std::string_view text) {
  impl_->clipboard = std::string(text);
  if (impl_->headless) return true;
  return impl_->terminal.copy_to_clipboard(text);
}

const std::string& App::last_clipboard() const { return impl_->clipboard; }

namespace {
void arm(const std::shared_ptr<TimerState>& st) {
  st->timer.expires_after(st->interval);
  // The wait holds the state weakly: once the handle is gone the handler finds nothing to run.
  std::weak_ptr<TimerState> weak = st;
  st->timer.async_wait([weak](std::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || !s->active) return;
    auto cb = s->callback;  // the callback may stop or replace its own timer
    // Armed again before the callback runs, so a stop() inside it cancels the next round as well.
    // A single timer is inactive by then, and the callback can see that. The interval counts from
    // here, so a late tick is not caught up.
    if (s->repeating)
      arm(s);
    else
      s->active = false;
    try {
      if (cb) cb();
    } catch (...) {
      log_exception("timer");
    }
  });
}

// The caller must keep the returned handle: its destructor stops the timer. A negative delay
// counts as zero, which still fires from the loop and never inside this call.
Timer make_timer(asio::io_context& io, double seconds, std::function<void()> cb, bool repeating) {
  auto st = std::make_shared<TimerState>(io);
  st->callback = std::move(cb);
  st->interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(0.0, seconds)));
  st->repeating = repeating;
  st->active = true;
  arm(st);
  return Timer(st);
}
}  // namespace

Timer App::set_timer(double seconds, std::function<void()> cb) {
  return make_timer(impl_->io, seconds, std::move(cb), false);
}

Timer App::set_interval(double seconds, std::function<void()> cb) {
  return make_timer(impl_->io, seconds, std::move(cb), true);
}

void App::call_later(std::function<void()> fn) {
  asio::post(impl_->io, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log_exception("call_later");
    }
  });
}

void App::call_after_refresh(std::function<void()> fn) {
  impl_->after_refresh.push_back(std::move(fn));
  request_frame();
}

Worker App::run_worker(asio::awaitable<void> task, std::string_view group, std::string_view name) {
  Impl& d = *impl_;
  auto st = std::make_shared<TaskState>();
  st->name = std::string(name);
  st->group = std::string(group);
  // A group holds one current task: the old one is told to stop and the entry passes to the new
  // one at once, though the old may still be winding down. An empty group name sets no such limit.
  if (!group.empty()) {
    auto it = d.groups.find(group);
    if (it != d.groups.end()) {
      it->second->signal.emit(asio::cancellation_type::all);
      it->second = st;
    } else {
      d.groups.emplace(std::string(group), st);
    }
  }
  d.tasks.push_back(st);
  // The completion handler runs on the loop when the coroutine ends, normally or not; its copy of
  // st keeps the signal alive until then.
  asio::co_spawn(d.io, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [&d, st](std::exception_ptr e) {
                   d.task_finished(st);
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::system_error& se) {
                     if (se.code() == asio::error::operation_aborted) return;  // cancelled: not a failure
                     debuglog::report_detached_failure(e, st->name);
                   } catch (...) {
                     debuglog::report_detached_failure(e, st->name);
                   }
                 }));
  return Worker(st);
}

void App::cancel_group(std::string_view group) {
  // Only asks: the entry stays until the task has really ended, and group_running says true
  // meanwhile.
  if (auto it = impl_->groups.find(group); it != impl_->groups.end()) it->second->signal.emit(asio::cancellation_type::all);
}

bool App::group_running(std::string_view group) const {
  auto it = impl_->groups.find(group);
  return it != impl_->groups.end() && !it->second->finished;
}

size_t App::worker_count() const { return impl_->tasks.size(); }

void App::request_frame() { impl_->request_frame(); }
uint64_t App::frame_count() const { return impl_->frames; }
size_t App::last_frame_bytes() const { return impl_->last_bytes; }

}  // namespace zelkor::tui
