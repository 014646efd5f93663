#include "tui/app.h"

#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <map>

#include "core/debuglog.h"
#include "tui/renderer.h"
#include "tui/terminal.h"
#include "tui/text.h"

namespace zelkor::tui {

using Clock = std::chrono::steady_clock;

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
  state_->active = false;
  state_->callback = nullptr;
  state_->timer.cancel();
  state_.reset();
}

bool Timer::active() const { return state_ && state_->active; }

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
  explicit Impl(App& a, AppOptions o) : app(a), options(o), frame_timer(io), escape_timer(io) {}

  App& app;
  AppOptions options;
  asio::io_context io;
  std::vector<std::unique_ptr<Screen>> screens;
  std::vector<std::unique_ptr<Widget>> graveyard;
  std::unique_ptr<Widget> bindings_holder = std::make_unique<Widget>();  // the app's bindings and actions
  std::vector<Theme> themes;
  size_t theme_index = 0;
  std::vector<BorderRule> border_rules;
  std::vector<Toast> toasts;
  uint64_t next_toast = 1;

  Terminal terminal;
  bool headless = false;
  bool running = false;
  int exit_code = 0;
  int width = 80, height = 24;

  InputDecoder decoder;
  std::unique_ptr<asio::posix::stream_descriptor> input;
  std::unique_ptr<asio::signal_set> stop_signals, winch;
  std::array<char, 4096> read_buf{};

  Canvas canvas;
  Renderer renderer;
  uint64_t frames = 0;
  size_t last_bytes = 0;
  bool frame_pending = false;
  Clock::time_point last_frame{};
  asio::steady_timer frame_timer;
  asio::steady_timer escape_timer;
  std::vector<std::function<void()>> after_refresh;
  std::map<std::string, std::shared_ptr<asio::cancellation_signal>, std::less<>> groups;
  std::string clipboard;

  // --- frames ---
  void compose_frame() {
    canvas.resize(width, height);
    const Theme& th = themes[theme_index];
    canvas.set_theme(&th);
    canvas.clear(th.get(ThemeSlot::BACKGROUND), th.get(ThemeSlot::FOREGROUND));
    canvas.frame = ++frames;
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
      int tw = std::min(std::min(50, width - 2), widest + 3);
      int h = t.view->outer_height(tw, height);
      if (y + h > height) break;
      t.view->render(canvas, Rect{width - tw - 1, y, tw, h}, Style{});
      y += h + 1;
    }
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
    if (frame_pending || !running) return;
    frame_pending = true;
    auto since = Clock::now() - last_frame;
    auto interval = std::chrono::milliseconds(options.frame_interval_ms);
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

  std::vector<Widget*> focus_chain() {
    std::vector<Widget*> chain;
    Widget* f = top().focused_;
    for (Widget* w = f ? f : &top(); w; w = w->parent()) chain.push_back(w);
    return chain;
  }

  bool try_bindings(Widget* w, const std::string& name) {
    for (const auto& b : w->bindings())
      if (b.key == name) {
        if (w->run_action(b.action)) return true;
        if (w != bindings_holder.get() && bindings_holder->run_action(b.action)) return true;
      }
    return false;
  }

  void dispatch_key(const KeyEvent& k) {
    auto chain = focus_chain();
    for (Widget* w : chain)
      if (w->on_key(k)) return;
    std::string name = k.name();
    for (Widget* w : chain)
      if (try_bindings(w, name)) return;
    try_bindings(bindings_holder.get(), name);
  }

  Widget* hit(Widget* w, int x, int y) {
    for (auto it = w->children().rbegin(); it != w->children().rend(); ++it) {
      Widget* c = it->get();
      if (!c->box.visible || !c->painted_in(frames)) continue;
      if (c->region().contains(x, y))
        if (Widget* d = hit(c, x, y)) return d;
    }
    return w->region().contains(x, y) ? w : nullptr;
  }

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
        if (ec != asio::error::operation_aborted) app.exit(1);  // the terminal went away
        return;
      }
      auto events = decoder.feed(std::string_view(read_buf.data(), n));
      handle_events(events);
      escape_timer.cancel();
      if (decoder.waiting()) {
        escape_timer.expires_after(std::chrono::milliseconds(options.escape_delay_ms));
        escape_timer.async_wait([this](std::error_code ec2) {
          if (ec2) return;
          auto late = decoder.timeout();
          handle_events(late);
        });
      }
      if (running) start_read();
    });
  }

  void handle_events(const std::vector<Event>& events) {
    if (events.empty()) return;
    for (const auto& e : events) {
      dispatch(e);
      if (!running) return;
    }
    render_now();
  }

  void watch_signals() {
    stop_signals->async_wait([this](std::error_code ec, int sig) {
      if (ec) return;
      app.exit(128 + sig);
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

  void mount_main() {
    Screen& main = *screens.front();
    app.compose(main);
    main.attach(&app);
    app.on_mount();
    running = true;
  }

  void shutdown() {
    try {
      app.on_unmount();
    } catch (...) {
      log_exception("on_unmount");
    }
    for (auto it = screens.rbegin(); it != screens.rend(); ++it) (*it)->detach();
    toasts.clear();
    frame_timer.cancel();
    escape_timer.cancel();
    for (auto& [name, sig] : groups) sig->emit(asio::cancellation_type::all);
  }
};

App::App(AppOptions options) : impl_(std::make_unique<Impl>(*this, options)) {
  impl_->themes.push_back(default_theme());
  impl_->screens.push_back(std::make_unique<Screen>("_default"));
  define_action("quit", [this] { exit(0); });
  define_action("focus_next", [this] { focus_next(1); });
  define_action("focus_previous", [this] { focus_next(-1); });
  bind("ctrl+q", "quit", "Quit");
  bind("ctrl+c", "quit", "Quit", false);
  bind("tab", "focus_next", "", false);
  bind("shift+tab", "focus_previous", "", false);
}

App::~App() {
  // Screens and widgets go before the loop, whose timers they may own.
  impl_->toasts.clear();
  impl_->screens.clear();
  impl_->graveyard.clear();
  impl_->input.reset();
  impl_->terminal.leave();
}

asio::io_context& App::io() { return impl_->io; }
bool App::running() const { return impl_->running; }

int App::run() {
  Impl& d = *impl_;
  std::string err;
  if (!d.terminal.enter(d.options.mouse, &err)) {
    std::fprintf(stderr, "Cannot start the terminal interface: %s\n", err.c_str());
    return 1;
  }
  int code = 0;
  try {
    d.terminal.size(&d.width, &d.height);
    d.input = std::make_unique<asio::posix::stream_descriptor>(d.io, d.terminal.input_fd());
    d.stop_signals = std::make_unique<asio::signal_set>(d.io, SIGTERM, SIGHUP, SIGINT);
    d.winch = std::make_unique<asio::signal_set>(d.io, SIGWINCH);
    d.watch_signals();
    d.watch_resize();
    d.mount_main();
    d.render_now();
    d.start_read();
    if (d.running) d.io.run();
    d.shutdown();
    code = d.exit_code;
  } catch (...) {
    d.terminal.leave();
    log_exception("app_run");
    throw;
  }
  d.input.reset();  // releases the descriptor (the terminal closes it)
  d.stop_signals.reset();
  d.winch.reset();
  d.terminal.leave();
  return code;
}

void App::exit(int code) {
  Impl& d = *impl_;
  d.exit_code = code;
  if (!d.running) return;
  d.running = false;
  if (d.input) {
    std::error_code ec;
    d.input->cancel(ec);
  }
  if (!d.headless) asio::post(d.io, [this] { impl_->io.stop(); });
}

void App::start_headless(int w, int h) {
  Impl& d = *impl_;
  d.headless = true;
  d.width = w;
  d.height = h;
  d.mount_main();
  d.render_now();
}

void App::feed(const Event& e) {
  if (!impl_->running) return;
  impl_->dispatch(e);
  run_pending();
  if (impl_->running) impl_->render_now();
}

void App::feed_bytes(std::string_view bytes) {
  auto events = impl_->decoder.feed(bytes);
  auto late = impl_->decoder.timeout();
  events.insert(events.end(), late.begin(), late.end());
  for (auto& e : events) feed(e);
}

void App::run_pending() {
  impl_->io.restart();
  impl_->io.poll();
}

void App::run_for(double seconds) {
  impl_->io.restart();
  impl_->io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::vector<std::string> App::snapshot() {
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
  std::unique_ptr<Screen> s = std::move(d.screens.back());
  d.screens.pop_back();
  s->detach();
  d.graveyard.push_back(std::move(s));
  if (Widget* f = d.top().focused_) f->on_focus();
  request_frame();
}

void Screen::dismiss_any(std::any result) {
  if (dismissed_) return;
  dismissed_ = true;
  if (App* a = app()) a->dismiss_screen(this, std::move(result));
}

Screen::Screen(std::string id) : Widget(std::move(id)) { box.background = Color::theme(ThemeSlot::BACKGROUND); }

void App::dismiss_screen(Screen* s, std::any result) {
  Impl& d = *impl_;
  auto cb = std::move(s->on_dismiss_);
  auto it = std::find_if(d.screens.begin(), d.screens.end(), [s](auto& p) { return p.get() == s; });
  if (it == d.screens.end() || it == d.screens.begin()) return;
  std::unique_ptr<Screen> owned = std::move(*it);
  d.screens.erase(it);
  owned->detach();
  d.graveyard.push_back(std::move(owned));
  if (Widget* f = d.top().focused_) f->on_focus();
  request_frame();
  if (cb)
    asio::post(d.io, [cb = std::move(cb), r = std::move(result)]() mutable {
      try {
        cb(std::move(r));
      } catch (...) {
        log_exception("screen_result");
      }
    });
}

asio::awaitable<std::any> App::wait_screen(std::unique_ptr<Screen> screen) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::any)>(
      [this](auto handler, std::unique_ptr<Screen> s) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        push_screen(std::move(s), [h](std::any v) { (*h)(std::move(v)); });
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
  long i = it == all.end() ? (dir > 0 ? -1 : 0) : static_cast<long>(it - all.begin());
  long n = static_cast<long>(all.size());
  set_focus(all[static_cast<size_t>(((i + dir) % n + n) % n)]);
}

void App::widget_detached(Widget* w) {
  for (auto& s : impl_->screens)
    if (s->focused_ == w) s->focused_ = nullptr;
}

void App::dispose(std::unique_ptr<Widget> w) { impl_->graveyard.push_back(std::move(w)); }

void App::bind(std::string key, std::string action, std::string label, bool show) {
  impl_->bindings_holder->bind(std::move(key), std::move(action), std::move(label), show);
}
void App::define_action(std::string name, std::function<void()> fn) {
  impl_->bindings_holder->define_action(std::move(name), std::move(fn));
}
bool App::run_action(std::string_view name) { return impl_->bindings_holder->run_action(name); }
const std::vector<Binding>& App::bindings() const { return impl_->bindings_holder->bindings(); }

void App::register_theme(Theme t) {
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
  std::weak_ptr<TimerState> weak = st;
  st->timer.async_wait([weak](std::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || !s->active) return;
    auto cb = s->callback;  // the callback may stop or replace its own timer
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

void App::run_worker(asio::awaitable<void> task, std::string_view group, std::string_view name) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  if (!group.empty()) {
    auto it = impl_->groups.find(group);
    if (it != impl_->groups.end()) {
      it->second->emit(asio::cancellation_type::all);
      it->second = sig;
    } else {
      impl_->groups.emplace(std::string(group), sig);
    }
  }
  asio::co_spawn(impl_->io, std::move(task),
                 asio::bind_cancellation_slot(sig->slot(), [sig, task_name = std::string(name)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::system_error& se) {
                     if (se.code() == asio::error::operation_aborted) return;  // cancelled: not a failure
                     debuglog::report_detached_failure(e, task_name);
                   } catch (...) {
                     debuglog::report_detached_failure(e, task_name);
                   }
                 }));
}

void App::request_frame() { impl_->request_frame(); }
uint64_t App::frame_count() const { return impl_->frames; }
size_t App::last_frame_bytes() const { return impl_->last_bytes; }

}  // namespace zelkor::tui
