#include "core/group_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace zelkor::group_guard {
namespace {

// The watcher keeps its groups in a fixed table: after fork() in a program
// with threads only async-signal-safe calls are allowed, so no allocation.
constexpr int MAX_GROUPS = 4096;

struct Record {
  int32_t pgid;  // > 0: watch it; < 0: release -pgid
};

int g_commands = -1;  // write end of the command pipe; -1: no watcher

// Closes descriptors from..to (inclusive).
void close_span(unsigned from, unsigned to) {
  if (from > to) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, from, to, 0) == 0) return;
#endif
  for (unsigned fd = from; fd <= to && fd < 65536; ++fd) ::close(static_cast<int>(fd));
}

void close_others(int keep_a, int keep_b) {
  // Everything else this process had open (the terminal, a listening
  // socket, other children's pipes) must not be held by the watcher.
  unsigned lo = static_cast<unsigned>(keep_a < keep_b ? keep_a : keep_b);
  unsigned hi = static_cast<unsigned>(keep_a < keep_b ? keep_b : keep_a);
  close_span(3, lo - 1);
  close_span(lo + 1, hi - 1);
  close_span(hi + 1, ~0U);
}

[[noreturn]] void watcher(int life, int commands) {
  ::setsid();  // its own session: the terminal's signals are not its own
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  close_others(life, commands);
  static pid_t groups[MAX_GROUPS];
  int count = 0;
  bool commands_open = true;
  for (;;) {
    struct pollfd p[2] = {{life, POLLIN, 0}, {commands, POLLIN, 0}};
    int n = ::poll(p, commands_open ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (commands_open && (p[1].revents & (POLLIN | POLLHUP))) {
      Record r[64];
      ssize_t got = ::read(commands, r, sizeof r);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        commands_open = false;
      }
      for (ssize_t k = 0; k < got / static_cast<ssize_t>(sizeof(Record)); ++k) {
        pid_t g = r[k].pgid;
        if (g > 0) {
          if (count < MAX_GROUPS) groups[count++] = g;
        } else {
          for (int i = 0; i < count; ++i)
            if (groups[i] == -g) {
              groups[i] = groups[--count];
              break;
            }
        }
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char c;
      ssize_t got = ::read(life, &c, 1);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;  // the program is gone
    }
  }
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

void start() {
  int life[2], commands[2];
  if (::pipe2(life, O_CLOEXEC) != 0) return;
  if (::pipe2(commands, O_CLOEXEC) != 0) {
    ::close(life[0]);
    ::close(life[1]);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The watcher holds no write end, so the life pipe closes exactly when
    // this program's last copy does.
    ::close(life[1]);
    ::close(commands[1]);
    watcher(life[0], commands[0]);
  }
  ::close(life[0]);
  ::close(commands[0]);
  if (pid < 0) {
    ::close(life[1]);
    ::close(commands[1]);
    return;
  }
  // life[1] stays open, unused, for the life of the program.
  g_commands = commands[1];
}

void send(int32_t value) {
  static std::once_flag once;
  std::call_once(once, start);
  if (g_commands < 0) return;
  Record r{value};
  while (::write(g_commands, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

}  // namespace

void watch(pid_t pgid) {
  if (pgid > 0) send(static_cast<int32_t>(pgid));
}

void release(pid_t pgid) {
  if (pgid > 0) send(-static_cast<int32_t>(pgid));
}

}  // namespace zelkor::group_guard
