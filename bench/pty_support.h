#pragma once
// Programs started on a pseudo-terminal of their own, for the whole-process
// benchmarks: start, read what they draw, their CPU time, memory and
// wake-ups from /proc, and stop.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::bench {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int fd = -1;
};

/// Starts `argv` on a new pty of `cols` x `rows` with TERM and COLORTERM set
/// and `env` added. With `raw`, the terminal is put in raw mode first (the
/// kernel then echoes nothing); `in_child` runs in the child before exec.
inline Child spawn(std::vector<std::string> argv, bool raw, const std::vector<std::pair<std::string, std::string>>& env,
                   const std::function<void()>& in_child = {}, int cols = 120, int rows = 40) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  Child c;
  c.pid = forkpty(&c.fd, nullptr, nullptr, &ws);
  if (c.pid < 0) {
    std::perror("forkpty");
    std::exit(1);
  }
  if (c.pid == 0) {
    if (raw) {
      struct termios t {};
      tcgetattr(STDIN_FILENO, &t);
      cfmakeraw(&t);
      tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    if (in_child) in_child();
    setenv("TERM", "xterm-256color", 1);
    setenv("COLORTERM", "truecolor", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  return c;
}

/// Reads what is there; returns whether `want` was among it. With `into`,
/// what was read is appended there.
inline bool drain(int fd, char want = 0, std::string* into = nullptr) {
  char buf[65536];
  bool seen = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return seen;
    if (into) into->append(buf, static_cast<size_t>(n));
    if (want && std::memchr(buf, want, static_cast<size_t>(n))) seen = true;
  }
}

/// Drains for `seconds`.
inline void settle(int fd, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    struct pollfd p {fd, POLLIN, 0};
    poll(&p, 1, 10);
    drain(fd);
  }
}

/// Answers what a program asks its terminal, as a terminal does: the cursor
/// position (CSI 6 n) and a mode's state (CSI ? Ps $ p, "not recognized").
/// A program waiting for these answers (the application's cluster-width
/// probe waits 300 ms) otherwise measures that wait, not its own start.
struct TerminalAnswers {
  std::string tail;  // the end of the last chunk, where a query may be split
  void feed(int fd, std::string_view chunk) {
    std::string text = tail + std::string(chunk);
    tail.clear();
    std::string reply;
    for (size_t i = text.find('\x1b'); i != std::string::npos; i = text.find('\x1b', i + 1)) {
      std::string_view rest = std::string_view(text).substr(i);
      if (rest.starts_with("\x1b[6n")) {
        reply += "\x1b[1;3R";
        continue;
      }
      size_t j = 3;
      if (rest.starts_with("\x1b[?")) {
        while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j;
        if (j + 1 < rest.size() && rest[j] == '$' && rest[j + 1] == 'p') {
          reply += "\x1b[?" + std::string(rest.substr(3, j - 3)) + ";0$y";
          continue;
        }
      }
      // A query cut by the read is finished by the next chunk.
      bool cut = std::string_view("\x1b[6n").starts_with(rest) ||
                 (rest.starts_with("\x1b[?") && rest.size() < 16 && (j == rest.size() || rest.substr(j) == "$"));
      if (cut) tail = std::string(rest);
    }
    if (!reply.empty()) (void)!::write(fd, reply.data(), reply.size());
  }
};

/// Reads until the output since the call contains `text`; false after
/// `seconds`. Only the tail that could still hold a split `text` is kept.
/// With `answers`, the terminal's queries in the output are answered.
inline bool read_until(int fd, const std::string& text, double seconds, TerminalAnswers* answers = nullptr) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::string seen;
  while (Clock::now() < end) {
    struct pollfd p {fd, POLLIN, 0};
    poll(&p, 1, 5);
    size_t before = seen.size();
    drain(fd, 0, &seen);
    if (answers && seen.size() > before) answers->feed(fd, std::string_view(seen).substr(before));
    if (seen.find(text) != std::string::npos) return true;
    if (seen.size() > 2 * text.size()) seen.erase(0, seen.size() - text.size());
  }
  return false;
}

/// Time a process has spent on a CPU, in seconds (the scheduler's count, in
/// nanoseconds; finer than the tick-based user and system times).
inline double cpu_seconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (!f) return 0;
  unsigned long long ns = 0;
  if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
  std::fclose(f);
  return static_cast<double>(ns) / 1e9;
}

/// A field of /proc/{pid}/status ("VmRSS", "voluntary_ctxt_switches"...).
inline long long status_field(pid_t pid, const char* name) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long long v = -1;
  size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f))
    if (!std::strncmp(line, name, n) && line[n] == ':') v = std::atoll(line + n + 1);
  std::fclose(f);
  return v;
}

/// Every time the process (all its threads) was switched out: its wake-ups.
inline long long context_switches(pid_t pid) {
  long long total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (FILE* p = popen(("cat " + dir + "/*/status 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p))
      if (!std::strncmp(line, "voluntary_ctxt_switches:", 24) || !std::strncmp(line, "nonvoluntary_ctxt_switches:", 27))
        total += std::atoll(std::strchr(line, ':') + 1);
    pclose(p);
  }
  return total;
}

/// Ends the program with SIGTERM and waits for it, reading what it still
/// draws meanwhile: a program whose last writes fill the terminal's buffer
/// cannot end while nobody reads. One that has not ended after
/// `limit_seconds` is told on stderr and killed. Returns the seconds it took.
inline double stop(Child& c, double limit_seconds = 30) {
  auto t0 = Clock::now();
  kill(-c.pid, SIGTERM);  // its process group: helpers it started too
  kill(c.pid, SIGTERM);
  auto limit = t0 + std::chrono::duration<double>(limit_seconds);
  bool ended = false;
  while (!ended) {
    drain(c.fd);
    ended = waitpid(c.pid, nullptr, WNOHANG) == c.pid;
    if (ended) break;
    if (Clock::now() > limit) {
      std::fprintf(stderr, "process %d did not end within %.0f s of SIGTERM: killed\n", static_cast<int>(c.pid),
                   limit_seconds);
      kill(-c.pid, SIGKILL);
      kill(c.pid, SIGKILL);
      waitpid(c.pid, nullptr, 0);
      break;
    }
    struct pollfd p {c.fd, POLLIN, 0};
    poll(&p, 1, 2);
  }
  close(c.fd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace zelkor::bench
