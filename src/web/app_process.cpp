#include "web/app_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "ui/terminal_compat.h"
#include "web/access.h"

namespace zelkor::web {

std::vector<std::string> app_environment(char* const* environ) {
  auto drop = [](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    return name == TOKEN_ENV || name == "TERM" || name == "COLORTERM" || name == ui::WEB_DRIVER_ENV ||
           name == "LINES" || name == "COLUMNS";
  };
  std::vector<std::string> env;
  for (char* const* e = environ; e && *e; ++e)
    if (!drop(*e)) env.emplace_back(*e);
  env.push_back(std::string("TERM=") + APP_TERM);
  env.push_back(std::string("COLORTERM=") + APP_COLORTERM);
  env.push_back(std::string(ui::WEB_DRIVER_ENV) + "=" + WEB_DRIVER_VALUE);
  return env;
}

namespace {

/// The memory that holds this process's command line, and the environment
/// block after it: what `ps` and /proc/PID/cmdline show.
struct TitleArea {
  char* start = nullptr;
  size_t args = 0;   // bytes of the command line
  size_t total = 0;  // with the environment block when it follows at once
};

// Read once, in the server, before any fork: the keeper may not allocate.
TitleArea title_area() {
  static const TitleArea area = [] {
    TitleArea a;
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return a;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return a;
    buf[n] = 0;
    // Fields 48-51 after the parenthesised name: arg_start arg_end env_start env_end.
    char* p = std::strrchr(buf, ')');
    if (!p) return a;
    unsigned long long v[4] = {0, 0, 0, 0};
    int field = 3;
    for (char* q = p + 2; *q && field <= 51; ++field) {
      if (field >= 48) v[field - 48] = std::strtoull(q, nullptr, 10);
      char* space = std::strchr(q, ' ');
      if (!space) break;
      q = space + 1;
    }
    if (v[0] == 0 || v[1] <= v[0]) return a;
    a.start = reinterpret_cast<char*>(v[0]);
    a.args = v[1] - v[0];
    a.total = v[2] == v[1] && v[3] > v[2] ? v[3] - v[0] : a.args;
    return a;
  }();
  return area;
}

// Everything below runs in the forked keeper of a threaded server, so it
// makes system calls only: no allocation, no locks, no stdio.

void say(const char* text) {
  ssize_t ignored = write(2, text, std::strlen(text));
  (void)ignored;
}

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Writes the decimal digits of `v` into `out`; returns the end.
char* put_uint(char* out, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = digits[--n];
  return out;
}

// The keeper's direct children, from /proc (single-threaded: the task is the
// process). At most `max` of them; -1 when /proc cannot be read.
int list_children(pid_t* out, int max) {
  char path[64] = "/proc/self/task/";
  char* p = put_uint(path + std::strlen(path), static_cast<unsigned long>(getpid()));
  std::memcpy(p, "/children", 10);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  int count = 0;
  long cur = -1;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        cur = (cur < 0 ? 0 : cur * 10) + (buf[i] - '0');
      } else if (cur >= 0) {
        if (count < max) out[count++] = static_cast<pid_t>(cur);
        cur = -1;
      }
    }
  }
  if (cur >= 0 && count < max) out[count++] = static_cast<pid_t>(cur);
  close(fd);
  return count;
}

// Sends `sig` to every child of the keeper and to the process group each one
// leads or belongs to (a shell in its own session leads one), never to the
// keeper's own group.
void signal_children(int sig) {
  pid_t kids[512];
  int n = list_children(kids, 512);
  pid_t own = getpgrp();
  for (int i = 0; i < n; ++i) {
    if (kids[i] <= 1) continue;
    pid_t group = getpgid(kids[i]);
    if (group > 1 && group != own) kill(-group, sig);
    kill(kids[i], sig);
  }
}

// Collects every child that has ended; records the application's status.
// Returns false once the keeper has no child left.
bool reap_ended(pid_t app, int* app_status, bool* app_gone) {
  while (true) {
    int st = 0;
    pid_t r = waitpid(-1, &st, WNOHANG);
    if (r == 0) return true;
    if (r < 0) return errno != ECHILD;
    if (r == app) {
      *app_gone = true;
      *app_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    }
  }
}

// Waits for a signal on `sigfd` (or the pipe) for at most `ms`; drains it.
void wait_signal(int sigfd, int ms) {
  pollfd p{sigfd, POLLIN, 0};
  if (poll(&p, 1, ms) > 0) {
    signalfd_siginfo info[8];
    ssize_t ignored = read(sigfd, info, sizeof info);
    (void)ignored;
  }
}

[[noreturn]] void exec_app(char* const* argv, char* const* envp) {
  // The application leads its own process group in the foreground of the
  // terminal, so the terminal's signals (SIGWINCH, SIGINT) reach it and not
  // the keeper. SIGTTOU is still blocked here, which tcsetpgrp needs.
  setpgid(0, 0);
  tcsetpgrp(0, getpid());
  close_range(3, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv, envp);
  say("\r\nzelkor web: cannot start the application: ");
  say(argv[0]);
  say("\r\n");
  _exit(127);
}

// Names the keeper KEEPER_NAME in `ps`: the thread name it was forked from
// (the server's) and the server's command line would say nothing true.
void name_keeper(const TitleArea& area) {
  prctl(PR_SET_NAME, KEEPER_NAME);  // the kernel keeps the first 15 characters
  size_t len = std::strlen(KEEPER_NAME) + 1;
  if (!area.start || area.total < len) return;
  std::memset(area.start, 0, area.total);
  std::memcpy(area.start, KEEPER_NAME, len);
  // A command line whose last byte is not NUL is read up to its first NUL,
  // so the name is all that shows, also when it runs into the environment.
  if (area.args > len) area.start[area.args - 1] = ' ';
}

[[noreturn]] void run_keeper(int control, char* const* argv, char* const* envp, const TitleArea& area) {
  name_keeper(area);
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Keep only the terminal (0-2) and the pipe from the server (3): the
  // descriptors of other connections must not live on in this session.
  if (control != 3) {
    dup2(control, 3);
    control = 3;
  }
  close_range(4, ~0U, 0);

  pid_t app = fork();
  if (app < 0) {
    say("\r\nzelkor web: cannot start the application\r\n");
    _exit(127);
  }
  if (app == 0) exec_app(argv, envp);
  setpgid(app, app);

  // The keeper needs no terminal streams: holding them would keep the
  // terminal open after everything that uses it has gone.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(null_fd);
  }

  sigset_t watched;
  sigemptyset(&watched);
  for (int s : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&watched, s);
  int sigfd = signalfd(-1, &watched, SFD_CLOEXEC);

  int app_status = 0;
  bool app_gone = false;
  bool ending = false;
  long long kill_at = 0;
  while (!app_gone) {
    int timeout = -1;
    if (ending) {
      long long left = kill_at - now_ms();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    // Once the end is under way the pipe is no longer watched (a closed pipe
    // would wake the poll at once, over and over).
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {ending ? -1 : control, POLLIN, 0}};
    int r = poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    bool end_now = false;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info[8];
      ssize_t n = read(sigfd, info, sizeof info);
      for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof info[0]); ++i)
        if (info[i].ssi_signo != SIGCHLD) end_now = true;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) end_now = true;  // the server closed the pipe, or died
    reap_ended(app, &app_status, &app_gone);
    if (app_gone) break;
    if (end_now && !ending) {
      ending = true;
      kill_at = now_ms() + APP_END_GRACE_MS;
      kill(-app, SIGHUP);
      kill(app, SIGTERM);
      kill(-app, SIGCONT);
    } else if (ending && now_ms() >= kill_at) {
      kill(-app, SIGKILL);
      kill(app, SIGKILL);
      kill_at = now_ms() + 1000;
    }
  }

  // The application is gone; end whatever it left behind, politely first.
  signal_children(SIGHUP);
  signal_children(SIGTERM);
  signal_children(SIGCONT);
  long long give_up = now_ms() + LEFTOVER_GRACE_MS;
  while (reap_ended(app, &app_status, &app_gone)) {
    long long left = give_up - now_ms();
    if (left <= 0) break;
    wait_signal(sigfd, static_cast<int>(left));
  }
  // Killing a process hands its children to the keeper, so repeat until no
  // child is left at all.
  while (true) {
    signal_children(SIGKILL);
    int st = 0;
    pid_t r = waitpid(-1, &st, 0);
    if (r < 0 && errno == ECHILD) break;
  }
  _exit(app_status);
}

}  // namespace

std::unique_ptr<AppProcess> AppProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                              Resize size) {
  if (argv.empty()) throw std::invalid_argument("no command to start");
  // Built before the fork: the keeper may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const TitleArea area = title_area();
  int control[2];
  if (pipe2(control, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size.cols);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    int err = errno;
    close(control[0]);
    close(control[1]);
    throw std::system_error(err, std::generic_category(), "forkpty");
  }
  if (pid == 0) run_keeper(control[0], args.data(), envp.data(), area);

  close(control[0]);
  auto p = std::unique_ptr<AppProcess>(new AppProcess());
  p->pid_ = pid;
  p->master_ = master;
  p->control_ = control[1];
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd_ < 0) {
    int err = errno;
    p->request_end();
    p->wait();
    throw std::system_error(err, std::generic_category(), "pidfd_open");
  }
  return p;
}

AppProcess::~AppProcess() {
  request_end();
  // Collect the keeper when it has ended; otherwise it ends by itself (the
  // pipe is closed) and is collected by init once this server exits.
  if (!status_ && pid_ > 0) {
    int st = 0;
    waitpid(pid_, &st, WNOHANG);
  }
  if (master_ >= 0) close(master_);
  if (pidfd_ >= 0) close(pidfd_);
}

void AppProcess::resize(Resize size) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size.cols);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  ioctl(master_, TIOCSWINSZ, &ws);
}

void AppProcess::redraw() {
  // The terminal signals a size change only when the size changes.
  pid_t group = tcgetpgrp(master_);
  if (group > 0) kill(-group, SIGWINCH);
}

void AppProcess::request_end() {
  int fd = control_.exchange(-1);
  if (fd >= 0) close(fd);
}

int AppProcess::wait() {
  if (status_) return *status_;
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return *status_;
}

}  // namespace zelkor::web
