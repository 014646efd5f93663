/*
 * Builds one row of styled runs and keeps it ready for drawing. StatusBar holds the names, flags
 * and last counts; update_render asks the two context sources, then rebuild copies everything into
 * a StatusLineInput and stores the result of build_status_line in line_, which render_content
 * draws. The setters and the timer started on mount end in update_render, while a changed width
 * goes through rebuild alone. build_status_line gives up content in steps until the row fits.
 */
#include "ui/widgets/status_bar.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/debuglog.h"
#include "core/version.h"
#include "tui/app.h"
#include "tui/unicode.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"
#include "ui/widgets/spans.h"
#include "core/rounding.h"

namespace zelkor::ui {
namespace {

tui::Style col(std::string_view key) { return tui::fg(theme_color(key)); }
tui::Style muted() { return col("text_muted"); }
tui::Style muted_bold() { return col("text_muted").bold(); }

constexpr std::string_view DOT = " \u00b7 ";

void append(tui::Spans& to, const tui::Spans& more) { to.insert(to.end(), more.begin(), more.end()); }

// The name as drawn: it comes from the endpoint, so control characters are
// made visible before it is measured (the canvas would draw them wider).
std::string shown_model(std::string_view raw) {
  const std::string clean = tui::sanitize(raw);
  std::string_view name = clean;
  constexpr std::string_view FREE = "-free";
  // The size test keeps the subtraction from wrapping on names shorter than the suffix. A name
  // that is nothing but "-free" becomes empty, so the narrow layouts test the shown name and not
  // the one that was set.
  if (name.size() >= FREE.size() && name.substr(name.size() - FREE.size()) == FREE)
    name.remove_suffix(FREE.size());
  return std::string(name);
}

// A name cut to `available` columns: its first available - 3 columns (whole
// characters) followed by "...".
std::string cut_name(const std::string& name, int available) {
  if (tui::display_width(name) <= available) return name;
  // With 10 columns available, a longer name keeps at most 7 and the dots take the other 3. The
  // max keeps the limit from going negative when fewer than 3 are available.
  return std::string(tui::fit_width(name, std::max(0, available - 3))) + "...";
}

// Python-style rounding of a ratio: to the nearest whole number, halves to
// the even neighbour.
long long round_even(double v) { return rounding::nearest_even(v); }

// A mode other than "plan" or "chat" takes the success colour, so an unknown name still gets a
// badge. The blanks on both sides belong to the badge and count towards its width: "build" takes 7
// columns.
tui::Spans badge(const std::string& mode) {
  std::string_view bg = mode == "plan" ? "accent" : mode == "chat" ? "warning" : "success";
  tui::Style s;
  s.fg = theme_color("bg");
  s.bg = theme_color(bg);
  return {{" " + mode + " ", s}};
}

// The approval badge follows the mode's, in every width the bar has.
tui::Spans badges(const StatusLineInput& in) {
  tui::Spans out = badge(in.mode_name);
  if (in.ask) {
    tui::Style s;
    s.fg = theme_color("bg");
    s.bg = theme_color("warning");
    out.push_back({" ", {}});
    out.push_back({" ask ", s});
  }
  return out;
}

tui::Spans version_spans() { return {{std::string("v") + ZELKOR_VERSION, muted_bold()}}; }

}  // namespace

std::string ContextFigure::text() const { return std::to_string(k) + "K (" + std::to_string(pct) + "%)"; }

// The share is taken of the window less the room kept for the answer, and that room is capped at
// 20000. With a window of 200000 and max_output 16384, usable is 183616, so 91808 tokens give "92K
// (50%)". The lower bound of 1 avoids a division by zero or a negative share when the window is 0
// or smaller than the reserve.
ContextFigure context_figure(long long tokens, long long context_window, long long max_output) {
  long long usable = std::max<long long>(1, context_window - std::min<long long>(20000, max_output));
  ContextFigure f;
  // nearbyint rounds halves to even in the default rounding mode.
  f.k = round_even(static_cast<double>(tokens) / 1000.0);
  f.pct = round_even(static_cast<double>(tokens) / static_cast<double>(usable) * 100.0);
  // Tests the rounded figure, so the colour agrees with the number on screen: 80.4 shows as 80 and
  // does not warn.
  f.warning = f.pct > 80;
  return f;
}

tui::Spans build_status_line(const StatusLineInput& in) {
  const tui::Spans mode_badge = badges(in);
  const std::string model = shown_model(in.model_name);
  const int width = in.width;

  tui::Spans left = mode_badge;
  left.push_back({"  ", {}});
  if (in.model_name.empty())
    left.push_back({" connecting... ", col("warning")});
  else
    left.push_back({" " + model + " ", col("primary")});
  append(left, {{"  ", {}}, {"F1", muted_bold()}, {" help", muted()}, {std::string(DOT), muted()}});
  // While the terminal has the mouse (text selection on), the bar says so
  // (no longer than the offer, so the line keeps its fit); otherwise it
  // offers the selection.
  if (in.selecting)
    append(left, {{"Selecting", col("warning").bold()}, {std::string(DOT), muted()}});
  else
    append(left, {{"Mouse", muted_bold()}, {" select", muted()}, {std::string(DOT), muted()}});
  append(left, {{"Ctrl+Q", muted_bold()}, {" quit", muted()}, {std::string(DOT), muted()}});
  append(left, version_spans());

  ContextFigure fig = context_figure(in.tokens, in.context_window, in.max_output);
  tui::Spans right = {{"  ", {}}, {fig.text(), fig.warning ? col("warning") : muted()}, {"  ", {}}};

  // First step down: the model, the key hints and the context figure go together, leaving badge
  // and version. right must be cleared here, because the later tests measure left alone.
  if (spans_width(left) + spans_width(right) > width) {
    left = mode_badge;
    left.push_back({std::string(DOT), muted()});
    append(left, version_spans());
    right.clear();
  }
  // Second step: the version gives way to the model, cut if need be. An empty model leaves just
  // the badges.
  if (spans_width(left) > width) {
    left = mode_badge;
    if (!model.empty()) {
      int available = width - spans_width(mode_badge) - 2;
      if (available > 0) {
        left.push_back({"  ", {}});
        left.push_back({" " + cut_name(model, available) + " ", col("primary")});
      }
    }
  }
  // Last step: a Unicode terminal gets a blank row, others a tighter badge and name. At width 14
  // with the 7-column build badge, 4 columns remain for the name, so "abcdef" becomes "a..." and
  // the row takes 13.
  if (spans_width(left) > width) {
    if (in.unicode) {
      left.clear();
    } else {
      left = mode_badge;
      if (!model.empty()) {
        int available = std::max(0, width - spans_width(mode_badge) - 3);
        std::string name = cut_name(model, available);
        if (!name.empty()) left.push_back({" " + name, col("primary")});
      }
      left.push_back({" ", {}});
    }
  }
  // The padding pushes the context figure to the right edge. With right cleared it simply fills
  // the row, and a gap of zero or less adds nothing.
  int gap = width - spans_width(left) - spans_width(right);
  tui::Spans line = std::move(left);
  if (gap > 0) line.push_back({std::string(static_cast<size_t>(gap), ' '), {}});
  append(line, right);
  return line;
}

StatusBar::StatusBar(std::string id) : Widget(std::move(id)), unicode(supports_unicode()) {
  box.height = tui::Dim::cells(1);
  box.padding = tui::Edges::vh(0, 1);
  box.text.fg = tui::Color::theme(tui::ThemeSlot::TEXT_MUTED);
}

StatusBar::~StatusBar() = default;

void StatusBar::set_model_name(std::string name) {
  // An unchanged value returns early because update_render would call both context sources again,
  // not just redraw.
  if (name == model_name_) return;
  model_name_ = std::move(name);
  update_render();
}

void StatusBar::set_session_name(std::string name) {
  if (name == session_name_) return;
  session_name_ = std::move(name);
  update_render();
}

void StatusBar::set_selecting(bool on) {
  if (on == selecting_) return;
  selecting_ = on;
  update_render();
}

void StatusBar::set_approval_ask(bool on) {
  if (on == ask_) return;
  ask_ = on;
  update_render();
}

void StatusBar::set_mode_name(std::string name) {
  if (name == mode_name_) return;
  mode_name_ = std::move(name);
  update_render();
}

int StatusBar::bar_width() {
  try {
    // Setters may run before the bar is mounted. The throw sends that case through the same
    // logging and fallback width of 80 as a failing width read; render_content lays the line out
    // again once the real width differs.
    if (!app()) throw std::runtime_error("the status bar is not mounted");
    // The 2 columns are the padding of one on each side set in the constructor; render_content
    // must subtract the same amount for its comparison to hold.
    return app()->width() - 2;
  } catch (...) {
    log_exception("statusbar_width");
    return 80;
  }
}

void StatusBar::update_render() {
  // Each source has its own try block, so a failure in one leaves the other's count intact and the
  // line is still rebuilt. Resetting to 0 first means an absent or failing source never leaves an
  // old count behind.
  tokens_ = 0;
  try {
    if (context_tokens) tokens_ = context_tokens();
  } catch (...) {
    log_exception("statusbar_tokens");
    tokens_ = 0;
  }
  window_ = 0;
  try {
    if (context_window) window_ = context_window();
  } catch (...) {
    log_exception("statusbar_tokens");
  }
  rebuild(bar_width());
  refresh();
}

void StatusBar::rebuild(int width) {
  StatusLineInput in;
  in.mode_name = mode_name_;
  in.model_name = model_name_;
  in.tokens = tokens_;
  in.context_window = window_;
  in.max_output = context_max_output;
  in.width = width;
  in.unicode = unicode;
  in.selecting = selecting_;
  in.ask = ask_;
  line_ = build_status_line(in);
  // Remembers the width the line was laid out for, which is how render_content notices a resize.
  built_width_ = width;
}

std::string StatusBar::plain() const { return plain_text(line_); }

void StatusBar::render_content(tui::Canvas& canvas, tui::Rect c, const tui::Style& ts) {
  if (c.w <= 0 || c.h <= 0) return;
  // A resize lays the line out again with the counts already taken.
  if (app() && app()->width() - 2 != built_width_) rebuild(app()->width() - 2);
  tui::draw_spans(canvas, c.x, c.y, line_, ts, c.right());
}

void StatusBar::on_mount() {
  update_render();
  // The callback captures this, so the timer has to be stopped in on_unmount before the widget
  // goes away.
  refresh_timer_ = app()->set_interval(REFRESH_SECONDS, [this] { update_render(); });
}

void StatusBar::on_unmount() { refresh_timer_.stop(); }

}  // namespace zelkor::ui
