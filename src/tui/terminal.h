#pragma once
// The terminal session: raw mode, the alternate screen, bracketed paste,
// mouse reporting and the hidden cursor, each undone on every way out:
// leave(), the destructor, exit(), and fatal signals.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/unicode.h"

namespace zelkor::tui {

class Terminal {
 public:
  Terminal() = default;
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  /// Takes over the terminal on standard input/output. Returns false with a
  /// message in *error when standard input is not a terminal.
  bool enter(bool mouse, std::string* error);
  /// Gives the terminal back exactly as it was. Safe to call twice.
  void leave();
  bool active() const { return active_; }

  /// Descriptor to read input from (its own open file description, so that
  /// making it non-blocking does not touch the shell's standard input).
  int input_fd() const { return in_fd_; }

  /// Writes all of `bytes` to the terminal, waiting when it is busy.
  bool write(std::string_view bytes);

  /// Current size in cells; 80x24 when the terminal does not say.
  void size(int* width, int* height) const;

  /// Switches SGR mouse reporting on or off while running.
  bool set_mouse(bool on);
  bool mouse() const { return mouse_; }

  /// Puts `text` on the system clipboard with OSC 52.
  bool copy_to_clipboard(std::string_view text);

  /// The sequence that undoes every mode enter() sets (also used from signal
  /// handlers, so it is a fixed text).
  static std::string_view restore_sequence();

  /// Base64 as OSC 52 wants it.
  static std::string base64(std::string_view data);

  /// How enter() found the terminal to measure clusters of several code
  /// points: switched to grapheme clustering where the terminal offers it
  /// (mode 2027), else measured with probes and the cursor position report.
  /// Nothing when the terminal did not answer in time.
  std::optional<ClusterWidths> cluster_widths() const { return cluster_widths_; }
  /// Bytes that arrived while enter() waited for the probes' answers and
  /// were not part of them (keys typed at that moment): the input's first.
  std::string take_early_input() { return std::move(early_input_); }

  /// What the terminal answered to the probes, read from its bytes: the
  /// grapheme mode report (DECRPM for mode 2027) and the cursor columns
  /// (1-based) of the position reports, in order; `rest` is everything else.
  struct ProbeAnswers {
    std::optional<int> grapheme_mode;
    std::vector<int> columns;
    std::string rest;
  };
  static ProbeAnswers read_probe_answers(std::string_view bytes);

 private:
  bool active_ = false;
  bool mouse_ = false;
  void probe_cluster_widths();

  int in_fd_ = -1;
  int out_fd_ = 1;
  std::optional<ClusterWidths> cluster_widths_;
  std::string early_input_;
};

}  // namespace zelkor::tui
