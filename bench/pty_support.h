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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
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

/// Reads until the output since the call contains `text`; false after
/// `seconds`. Only the tail that could still hold a split `text` is kept.
inline bool read_until(int fd, const std::string& text, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::string seen;
  while (Clock::now() < end) {
    struct pollfd p {fd, POLLIN, 0};
    poll(&p, 1, 5);
    drain(fd, 0, &seen);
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

inline void stop(Child& c) {
  kill(-c.pid, SIGTERM);  // its process group: helpers it started too
  kill(c.pid, SIGTERM);
  settle(c.fd, 0.2);
  waitpid(c.pid, nullptr, 0);
  close(c.fd);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace zelkor::bench
