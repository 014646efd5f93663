#pragma once
// One tmux server of our own, with a shell in a pane of a given size, for
// end-to-end tests that drive a program as a user at a terminal would.
#include <string>

namespace zelkor::testing {

/// Output of a shell command (popen), for the tmux client calls.
std::string shell_output(const std::string& command);
/// `s` in single quotes for the shell.
std::string shell_quote(const std::string& s);

class Tmux {
 public:
  /// `env`: the pane's only variables besides PATH, HOME and PS1.
  /// `join_wrapped`: captures join lines the terminal wrapped.
  Tmux(int width, int height, const std::string& env = "TERM=xterm-256color COLORTERM=truecolor",
       bool join_wrapped = false);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  /// The tmux client command for this server.
  std::string tmux() const { return "tmux -L " + socket_; }
  void keys(const std::string& k);  // tmux key names, e.g. "Enter" or "C-c"
  void enter() { keys("Enter"); }
  void type(const std::string& text);        // literal text
  void bytes_hex(const std::string& hex);    // raw bytes, "1b 5b 41"
  void paste(const std::string& text);       // as a bracketed paste
  std::string screen(bool escapes = false, bool history = false);
  /// The first row of the screen with its escape sequences that holds `text`
  /// ("" when none does). A colour change inside `text` splits it.
  std::string styled_row(const std::string& text);
  std::string display(const std::string& format);
  void resize(int width, int height);
  /// Waits until the visible screen shows `text` (or stops showing it) and
  /// returns the screen; records a test failure when the time runs out.
  std::string wait_for(const std::string& text, bool present = true, double seconds = 5);
  /// Whether `text` appears on the screen or in its history within `seconds`.
  bool appears(const std::string& text, double seconds = 20);

 private:
  std::string socket_;
  bool join_wrapped_;
};

}  // namespace zelkor::testing
