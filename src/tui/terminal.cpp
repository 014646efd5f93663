#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelkor::tui {
namespace {

// Mouse: press/release and wheel (1000), reported in SGR form (1006).
constexpr std::string_view MOUSE_ON = "\x1b[?1000h\x1b[?1006h";
constexpr std::string_view MOUSE_OFF = "\x1b[?1006l\x1b[?1000l";

// Enter: save cursor, alternate screen, hide cursor, bracketed paste on,
// focus reporting stays off, auto-wrap on; then the keyboard modes that tell
// Shift+Enter from Enter: the kitty protocol's "disambiguate" flag (pushed
// on the alternate screen's own stack) and xterm's modifyOtherKeys level 1.
// A terminal that knows neither ignores both.
constexpr std::string_view ENTER =
    "\x1b" "7\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[?7h\x1b[>1u\x1b[>4;1m";
// Leave: attributes reset, mouse off, bracketed paste off, synchronized
// output ended, keyboard modes back (popped before the screen changes),
// cursor shown, main screen back, cursor restored.
constexpr std::string_view RESTORE =
    "\x1b[0m\x1b[?1006l\x1b[?1000l\x1b[?2004l\x1b[?2026l\x1b[>4;0m\x1b[<u\x1b[?25h\x1b[?1049l\x1b" "8";

// State the signal handlers need; plain globals, read in async-signal-safe code.
struct termios g_saved;
std::atomic<bool> g_active{false};
// Set when enter() switched grapheme clustering on, so leaving switches it
// off again (a terminal that had it on keeps it).
std::atomic<bool> g_reset_grapheme_mode{false};
int g_stdin_flags = -1;
int g_out_fd = 1;
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGTRAP, SIGSYS};
struct sigaction g_old_actions[sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0]];
bool g_atexit_registered = false;

void restore_from_anywhere() {
  if (!g_active.exchange(false)) return;
  if (g_reset_grapheme_mode.exchange(false)) {
    static constexpr std::string_view OFF = "\x1b[?2027l";
    ssize_t w = ::write(g_out_fd, OFF.data(), OFF.size());
    (void)w;
  }
  ssize_t r = ::write(g_out_fd, RESTORE.data(), RESTORE.size());
  (void)r;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  if (g_stdin_flags >= 0) fcntl(STDIN_FILENO, F_SETFL, g_stdin_flags);
}

void fatal_handler(int sig) {
  restore_from_anywhere();
  // Die of the same signal, with its default action.
  signal(sig, SIG_DFL);
  // The signal is blocked while its own handler runs, so this one stays pending and ends the
  // process when the handler returns. The parent then sees the real cause of death.
  raise(sig);
}

void at_exit() { restore_from_anywhere(); }

}  // namespace

std::string_view Terminal::restore_sequence() { return RESTORE; }

Terminal::~Terminal() { leave(); }

bool Terminal::enter(bool mouse, std::string* error) {
  if (active_) return true;
  if (!isatty(STDIN_FILENO)) {
    if (error) *error = "standard input is not a terminal";
    return false;
  }
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) {
    if (error) *error = std::string("cannot read terminal settings: ") + std::strerror(errno);
    return false;
  }
  g_stdin_flags = fcntl(STDIN_FILENO, F_GETFL);
  const char* name = ttyname(STDIN_FILENO);
  in_fd_ = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (in_fd_ < 0) in_fd_ = ::dup(STDIN_FILENO);
  out_fd_ = isatty(STDOUT_FILENO) ? STDOUT_FILENO : STDIN_FILENO;
  g_out_fd = out_fd_;

  struct termios raw = g_saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);

  g_active = true;
  if (!g_atexit_registered) {
    std::atexit(at_exit);
    g_atexit_registered = true;
  }
  for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    struct sigaction sa {};
    sa.sa_handler = fatal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(FATAL_SIGNALS[i], &sa, &g_old_actions[i]);
  }
  active_ = true;
  std::string seq(ENTER);
  if (mouse) seq += MOUSE_ON;
  mouse_ = mouse;
  write(seq);
  probe_cluster_widths();
  return true;
}

namespace {

// The probes: a wide emoji alone, one with a skin tone modifier, and a
// Devanagari word with combining and spacing vowel signs. Each is written at
// the start of the (alternate, still empty) screen's first line and followed
// by a cursor position request.
constexpr std::string_view PROBE_EMOJI = "\xF0\x9F\x91\x8D";                          // 👍
constexpr std::string_view PROBE_MODIFIED = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";      // 👍🏽
constexpr std::string_view PROBE_INDIC = "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE";  // दुनिया
constexpr int PROBE_WAIT_MS = 300;

}  // namespace

Terminal::ProbeAnswers Terminal::read_probe_answers(std::string_view b) {
  ProbeAnswers out;
  size_t i = 0;
  while (i < b.size()) {
    if (b[i] == '\x1b' && i + 1 < b.size() && b[i + 1] == '[') {
      size_t j = i + 2;
      bool priv = j < b.size() && b[j] == '?';
      if (priv) ++j;
      size_t params = j;
      while (j < b.size() && ((b[j] >= '0' && b[j] <= '9') || b[j] == ';')) ++j;
      std::string_view p = b.substr(params, j - params);
      auto number = [](std::string_view s) {
        int v = 0;
        for (char c : s) v = v * 10 + (c - '0');
        return v;
      };
      size_t semi = p.find(';');
      if (!priv && j < b.size() && b[j] == 'R' && semi != std::string_view::npos && semi > 0 &&
          p.find(';', semi + 1) == std::string_view::npos) {
        out.columns.push_back(number(p.substr(semi + 1)));
        i = j + 1;
        continue;
      }
      if (priv && j + 1 < b.size() && b[j] == '$' && b[j + 1] == 'y' && semi != std::string_view::npos &&
          p.substr(0, semi) == "2027") {
        out.grapheme_mode = number(p.substr(semi + 1));
        i = j + 2;
        continue;
      }
    }
    out.rest += b[i++];
  }
  return out;
}

void Terminal::probe_cluster_widths() {
  // Set to "0" to skip the probes (a terminal known to hang on them).
  if (const char* off = std::getenv("ZELKOR_NO_TERMINAL_PROBE"); off && *off && std::string_view(off) != "0") return;
  std::string q = "\x1b[?2027$p";
  for (std::string_view probe : {PROBE_EMOJI, PROBE_MODIFIED, PROBE_INDIC}) {
    q += "\r";
    q += probe;
    q += "\x1b[6n";
  }
  q += "\r\x1b[2K";
  if (!write(q)) return;
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PROBE_WAIT_MS);
  ProbeAnswers answers;
  while (true) {
    answers = read_probe_answers(got);
    if (answers.columns.size() >= 3) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {in_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  early_input_ = std::move(answers.rest);
  // 1 set, 2 reset (and settable), 3 permanently set: the terminal clusters
  // graphemes itself, or will once asked to.
  if (answers.grapheme_mode && (*answers.grapheme_mode == 1 || *answers.grapheme_mode == 2 ||
                                *answers.grapheme_mode == 3)) {
    if (*answers.grapheme_mode == 2) {
      write("\x1b[?2027h");
      g_reset_grapheme_mode = true;
    }
    cluster_widths_ = ClusterWidths::GRAPHEME;
    return;
  }
  if (answers.columns.size() < 3) return;
  auto measured = [&](size_t k) { return answers.columns[k] - 1; };
  // What each measure predicts for the probes.
  auto predicted = [](ClusterWidths w, std::string_view probe) {
    ClusterWidths saved = tui::cluster_widths();
    set_cluster_widths(w);
    int n = display_width(probe);
    set_cluster_widths(saved);
    return n;
  };
  for (ClusterWidths w : {ClusterWidths::GRAPHEME, ClusterWidths::CODEPOINTS}) {
    if (measured(0) == predicted(w, PROBE_EMOJI) && measured(1) == predicted(w, PROBE_MODIFIED) &&
        measured(2) == predicted(w, PROBE_INDIC)) {
      cluster_widths_ = w;
      return;
    }
  }
  // Neither measure fits: the terminal counts the modified emoji as
  // separate code points or not; go by that, the most common difference.
  cluster_widths_ = measured(1) > predicted(ClusterWidths::GRAPHEME, PROBE_MODIFIED) ? ClusterWidths::CODEPOINTS
                                                                                    : ClusterWidths::GRAPHEME;
}

void Terminal::leave() {
  if (!active_) return;
  active_ = false;
  // Runs while the fatal handlers are still installed, so a crash up to this point still restores
  // the terminal.
  restore_from_anywhere();
  for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) sigaction(FATAL_SIGNALS[i], &g_old_actions[i], nullptr);
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

bool Terminal::write(std::string_view b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(out_fd_, b.data() + done, b.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p {out_fd_, POLLOUT, 0};
      // Waits up to a second for room and then tries again, with no limit on the number of rounds.
      // Other errors return false, possibly after part of the bytes went out.
      poll(&p, 1, 1000);
      continue;
    }
    return false;
  }
  return true;
}

void Terminal::size(int* w, int* h) const {
  struct winsize ws {};
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    *w = ws.ws_col;
    *h = ws.ws_row;
    return;
  }
  *w = 80;
  *h = 24;
}

bool Terminal::set_mouse(bool on) {
  if (!active_) return false;
  if (on == mouse_) return true;
  if (!write(on ? MOUSE_ON : MOUSE_OFF)) return false;
  // Updated only after a successful write, so a failed switch can be tried again.
  mouse_ = on;
  return true;
}

std::string Terminal::base64(std::string_view d) {
  static constexpr char T[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < d.size(); i += 3) {
    // The casts stop bytes above 127 from being sign-extended, which would push the index outside
    // T.
    uint32_t v = (static_cast<unsigned char>(d[i]) << 16) | (static_cast<unsigned char>(d[i + 1]) << 8) |
                 static_cast<unsigned char>(d[i + 2]);
    out += T[v >> 18];
    out += T[(v >> 12) & 63];
    out += T[(v >> 6) & 63];
    out += T[v & 63];
  }
  // One or two bytes are left. "Hi" gives the indices 18, 6 and 36 and one pad: "SGk=".
  if (i < d.size()) {
    uint32_t v = static_cast<unsigned char>(d[i]) << 16;
    if (i + 1 < d.size()) v |= static_cast<unsigned char>(d[i + 1]) << 8;
    out += T[v >> 18];
    out += T[(v >> 12) & 63];
    out += i + 1 < d.size() ? T[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Terminal::copy_to_clipboard(std::string_view text) {
  if (!active_) return false;
  // OSC 52: set the clipboard ("c") to base64 data, ended by BEL.
  return write("\x1b]52;c;" + base64(text) + "\x07");
}

}  // namespace zelkor::tui
