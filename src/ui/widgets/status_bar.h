#pragma once
// The one-line status bar under the prompt: the mode badge, the model, key
// hints, the version and how full the model's context is.
#include <functional>
#include <string>
#include <string_view>

#include "tui/text.h"
#include "tui/timer.h"
#include "tui/widget.h"

namespace zelkor::ui {

/// What one line of the bar is built from.
struct StatusLineInput {
  std::string mode_name = "build";
  std::string model_name;       ///< as set; a trailing "-free" is not shown
  long long tokens = 0;         ///< the conversation's token count
  long long context_window = 0; ///< the current model's window
  long long max_output = 16384; ///< tokens kept free for the answer
  int width = 80;               ///< columns the line may take
  bool unicode = true;          ///< the terminal shows Unicode (the narrowest fallback differs)
  bool selecting = false;       ///< mouse selection is on (the mouse is the terminal's)
  bool ask = false;             ///< approval mode "ask": an "ask" badge beside the mode's
};

/// The bar's line for a width. Lengths are display columns and cuts fall
/// between characters, so wide or combined characters never overflow the bar
/// or come apart.
tui::Spans build_status_line(const StatusLineInput& in);

/// "{k}K ({pct}%)" for a token count and window, each rounded half to even,
/// and whether pct is above 80 (the warning colour).
struct ContextFigure {
  long long k = 0, pct = 0;
  bool warning = false;
  std::string text() const;
};
ContextFigure context_figure(long long tokens, long long context_window, long long max_output);

/// The status bar (id "status-bar"). The application sets the model, mode and
/// session names and gives it the two context sources; the bar redraws when
/// mounted, every REFRESH_SECONDS, when one of its names changes and when
/// update_render() is called.
class StatusBar : public tui::Widget {
 public:
  static constexpr double REFRESH_SECONDS = 2.0;

  explicit StatusBar(std::string id = "status-bar");
  ~StatusBar() override;
  std::string_view type_name() const override { return "StatusBar"; }
  bool is_type(std::string_view t) const override { return t == "StatusBar" || Widget::is_type(t); }

  const std::string& model_name() const { return model_name_; }
  const std::string& session_name() const { return session_name_; }
  const std::string& mode_name() const { return mode_name_; }
  /// Each setter redraws the bar when the value changes.
  void set_model_name(std::string name);
  /// Kept current by the application; not shown.
  void set_session_name(std::string name);
  void set_mode_name(std::string name);
  /// Whether mouse selection is on; the bar says which state is in force.
  void set_selecting(bool on);
  bool selecting() const { return selecting_; }
  /// Whether calls wait for the user's approval (the "ask" badge).
  void set_approval_ask(bool on);
  bool approval_ask() const { return ask_; }

  /// Tokens set aside for the model's answer when the context fill is computed.
  long long context_max_output = 16384;
  /// The token count of the application's conversation; absent or failing
  /// (logged as "statusbar_tokens") counts as 0.
  std::function<long long()> context_tokens;
  /// The context window of the current model.
  std::function<long long()> context_window;
  /// Whether the terminal shows Unicode; decides the narrowest fallback.
  bool unicode;

  /// Recounts the tokens and rebuilds the line for the application's width
  /// (80 when it cannot be read, logged as "statusbar_width").
  void update_render();
  /// The line as last built.
  const tui::Spans& line() const { return line_; }
  /// The line as plain text.
  std::string plain() const;

  int content_height(int) override { return 1; }
  void render_content(tui::Canvas& canvas, tui::Rect content, const tui::Style& text_style) override;
  void on_mount() override;
  void on_unmount() override;

 private:
  int bar_width();
  void rebuild(int width);

  std::string model_name_, session_name_, mode_name_ = "build";
  long long tokens_ = 0, window_ = 0;
  bool selecting_ = false;
  bool ask_ = false;
  int built_width_ = -1;
  tui::Spans line_;
  tui::Timer refresh_timer_;
};

}  // namespace zelkor::ui
