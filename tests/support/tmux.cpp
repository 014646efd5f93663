/*
 * Drives a private tmux server through its command-line client and reads the pane back as text.
 * Input and capture methods build a command around tmux() and run it with shell_output(), which
 * blocks until the client's output ends. Sending input does not wait for the program in the pane
 * to react, so a test follows it with wait_for() or appears(), which poll the screen. The server
 * lives from constructor to destructor.
 */
#include "support/tmux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelkor::testing {

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  // A single quote cannot be escaped within single quotes, so it closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

namespace {
// The sanitizers' settings of a sanitized test run reach the programs started
// in the pane, so their findings land in the run's report files.
std::string sanitizer_env() {
  std::string out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) out += std::string(name) + "=" + shell_quote(v) + " ";
  return out;
}
}  // namespace

Tmux::Tmux(int width, int height, const std::string& env, bool join_wrapped) : join_wrapped_(join_wrapped) {
  static int counter = 0;
  // The pid separates test processes running at once, the counter the instances within one
  // process.
  socket_ = "zelkor-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // `-f /dev/null` keeps the user's tmux settings out. The quoting here covers the whole pane
  // command, which a second shell parses again, so values inside `env` need their own quoting.
  shell_output(tmux() + " -f /dev/null new-session -d -x " + std::to_string(width) + " -y " +
               std::to_string(height) + " " +
               shell_quote("env -i PATH=/usr/bin:/bin HOME=/tmp " + sanitizer_env() + env +
                           " PS1='$ ' bash --norc --noprofile"));
  shell_output(tmux() + " set-option -g status off");
  shell_output(tmux() + " set-option -g history-limit 5000");
  // Waits for the prompt, so that keys are not sent before the shell is ready.
  wait_for("$");
}

Tmux::~Tmux() { shell_output(tmux() + " kill-server 2>/dev/null"); }

// `k` goes in unquoted, so "C-a Enter" sends two keys, and characters special to the shell must be
// quoted by the caller.
void Tmux::keys(const std::string& k) { shell_output(tmux() + " send-keys " + k); }
// With -l the text "Enter" is typed as five letters instead of pressing the key.
void Tmux::type(const std::string& text) { shell_output(tmux() + " send-keys -l " + shell_quote(text)); }
void Tmux::bytes_hex(const std::string& hex) { shell_output(tmux() + " send-keys -H " + hex); }

void Tmux::paste(const std::string& text) {
  std::string file = "/tmp/" + socket_ + ".paste";
  std::ofstream(file) << text;
  shell_output(tmux() + " load-buffer " + file + " && " + tmux() + " paste-buffer -p");
  std::remove(file.c_str());
}

std::string Tmux::screen(bool escapes, bool history) {
  // -S -5000 starts the capture that many lines back, the same number as the history limit set in
  // the constructor.
  return shell_output(tmux() + " capture-pane -p" + (join_wrapped_ ? " -J" : "") + (escapes ? " -e" : "") +
                      (history ? " -S -5000" : ""));
}

std::string Tmux::styled_row(const std::string& text) {
  std::istringstream lines(screen(true));
  std::string line;
  while (std::getline(lines, line))
    if (line.find(text) != std::string::npos) return line;
  return {};
}

std::string Tmux::display(const std::string& format) {
  std::string s = shell_output(tmux() + " display-message -p " + shell_quote(format));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void Tmux::resize(int width, int height) {
  shell_output(tmux() + " resize-window -x " + std::to_string(width) + " -y " + std::to_string(height));
}

std::string Tmux::wait_for(const std::string& text, bool present, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string s;
  while (std::chrono::steady_clock::now() < end) {
    s = screen();
    // With `present` false, text that has not been drawn yet counts as gone, so wait for it to
    // show first.
    if ((s.find(text) != std::string::npos) == present) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ADD_FAILURE() << "timed out waiting for " << (present ? "" : "absence of ") << "'" << text << "' in\n" << s;
  return s;
}

bool Tmux::appears(const std::string& text, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // Searches the history too, so text that scrolled away between two polls is still found; a
    // timeout returns false without recording a failure.
    if (screen(false, true).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace zelkor::testing
