// A small terminal program that stands in for the application behind the
// web server in tests: it draws on the alternate screen in true colour,
// reports its environment and window size, echoes what it reads, and runs a
// few commands typed as a line ending in Enter:
//   shell      starts a shell in a session of its own (as the bash tool
//              does) and prints "SHELL <pid>"
//   orphan     the same, then exits at once, leaving the shell behind
//   exit N     exits with status N
//   stubborn   ignores SIGHUP and SIGTERM from now on
//   flood N    writes N bytes of output
//   size       prints the window size
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void out(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string env_or(const char* name, const char* absent) {
  const char* v = std::getenv(name);
  return v ? v : absent;
}

void report_size() {
  winsize ws{};
  ioctl(0, TIOCGWINSZ, &ws);
  out("SIZE " + std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row) + "\r\n");
}

pid_t start_shell() {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    execl("/bin/sh", "sh", "-c", "sleep 300 & wait", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void run_command(const std::string& line) {
  if (line == "shell") {
    out("SHELL " + std::to_string(start_shell()) + "\r\n");
  } else if (line == "orphan") {
    out("SHELL " + std::to_string(start_shell()) + "\r\n");
    usleep(100000);
    _exit(0);
  } else if (line.rfind("exit ", 0) == 0) {
    out("\x1b[?1049l");  // back to the normal screen
    _exit(std::atoi(line.c_str() + 5));
  } else if (line == "stubborn") {
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    out("STUBBORN\r\n");
  } else if (line.rfind("flood ", 0) == 0) {
    long n = std::atol(line.c_str() + 6);
    std::string chunk(4096, 'x');
    for (long done = 0; done < n; done += static_cast<long>(chunk.size()))
      out(chunk.substr(0, static_cast<size_t>(std::min<long>(n - done, static_cast<long>(chunk.size())))));
    out("\r\nFLOOD DONE\r\n");
  } else if (line == "size") {
    report_size();
  }
}

}  // namespace

int main() {
  termios t{};
  if (tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
  }
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  sigprocmask(SIG_BLOCK, &winch, nullptr);
  int sigfd = signalfd(-1, &winch, SFD_CLOEXEC);

  out("\x1b[?1049h");                                  // alternate screen
  out("\x1b[38;2;157;124;216mSTAND-IN READY\x1b[0m\r\n");  // true-colour foreground
  out("TERM=" + env_or("TERM", "(none)") + " COLORTERM=" + env_or("COLORTERM", "(none)") + "\r\n");
  out("DRIVER=" + env_or("ZELKOR_TUI_DRIVER", "(none)") + "\r\n");
  out(std::string("TOKEN=") + (std::getenv("ZELKOR_WEB_TOKEN") ? "present" : "absent") + "\r\n");
  out("PID " + std::to_string(getpid()) + "\r\n");
  report_size();

  std::string line;
  while (true) {
    pollfd fds[2] = {{0, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(sigfd, &info, sizeof info) > 0) report_size();
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      out(std::string(buf, static_cast<size_t>(n)));  // echo
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\r' || buf[i] == '\n') {
          out("\r\n");
          run_command(line);
          line.clear();
        } else {
          line += buf[i];
        }
      }
    }
  }
}
