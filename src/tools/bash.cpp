#include "tools/bash.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/debuglog.h"
#include "core/group_guard.h"
#include "text/lines.h"
#include "tools/arg_read.h"

extern char** environ;

namespace zelkor::tools {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t READ_SIZE = 4096;
constexpr auto POLL_INTERVAL = 200ms;
constexpr auto TERMINATION_GRACE = 3s;
constexpr auto KILL_WAIT = 1s;
constexpr auto EXIT_GRACE = 300ms;

constexpr const char* TIMED_OUT_TEXT =
    "\n\nCommand timed out before completion. Retry with a larger timeout if the command is expected to take longer.";
constexpr const char* TRUNCATED_TEXT = "\n\n[output capture truncated at the in-memory safety limit]";

// ---------------------------------------------------------------------------
// Tracking. Every shell is a session leader, so its pid is also the id of the
// process group holding everything it started.

std::mutex _procs_lock;
std::vector<pid_t> _active_procs;     // shells running for a tool call
std::vector<pid_t> _leftover_groups;  // groups whose shell ended while members lived on

/// True when the process group has a member that is not a zombie. Orphans
/// are reaped by the init process, which some containers never do, so a
/// group of zombies must not count as running.
bool group_exists(pid_t pgid) {
  if (killpg(pgid, 0) != 0) return false;
  DIR* proc = opendir("/proc");
  if (!proc) return true;  // no process table to look at: trust the signal test
  bool live = false;
  while (dirent* ent = readdir(proc)) {
    if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", ent->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the
    // fields are read after its last ")".
    const char* close_paren = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!close_paren || std::sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  closedir(proc);
  return live;
}

// Called with the lock held. A group id can be reused once the group is
// empty, so ids of vanished groups are forgotten as soon as they are seen.
void prune_leftovers() {
  std::erase_if(_leftover_groups, [](pid_t g) {
    if (group_exists(g)) return false;
    group_guard::release(g);
    return true;
  });
}

void _untrack_proc(pid_t pid) {
  std::lock_guard lock(_procs_lock);
  std::erase(_active_procs, pid);
}

void remember_leftover_group(pid_t pgid) {
  std::lock_guard lock(_procs_lock);
  prune_leftovers();
  if (std::find(_leftover_groups.begin(), _leftover_groups.end(), pgid) == _leftover_groups.end())
    _leftover_groups.push_back(pgid);
}

void _terminate_proc(pid_t pid) {
  if (killpg(pid, SIGTERM) != 0) kill(pid, SIGTERM);
}

void _kill_proc(pid_t pid) {
  if (killpg(pid, SIGKILL) != 0) kill(pid, SIGKILL);
}

// ---------------------------------------------------------------------------
// One shell process

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;  // kernels without pidfds: exits are noticed by polling
}

class Shell {
 public:
  explicit Shell(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}

  pid_t pid() const { return pid_; }
  /// A descriptor that becomes readable when the shell exits, or -1.
  int exit_fd() const { return pidfd_.get(); }
  int status() const { return status_; }

  /// True once the shell has exited. The shell is left unreaped, so its pid
  /// (and group id) cannot be reused while it is still tracked.
  bool exited() {
    if (exited_) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return false;
      // Reaped behind our back (SIGCHLD ignored); nothing is left to wait for.
      exited_ = true;
      reaped_ = true;
      return true;
    }
    if (info.si_pid == 0) return false;
    exited_ = true;
    status_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    return true;
  }

  /// Waits until the shell exits, `until` passes or the flag is set.
  bool wait_exit(Clock::time_point until, const AbortFlag* abort) {
    while (!exited()) {
      auto now = Clock::now();
      if (now >= until || aborted(abort)) return false;
      auto slice = std::min<Clock::duration>(until - now, POLL_INTERVAL);
      if (pidfd_.get() >= 0) {
        pollfd pfd{pidfd_.get(), POLLIN, 0};
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
        poll(&pfd, 1, static_cast<int>(ms));
      } else {
        std::this_thread::sleep_for(std::min<Clock::duration>(slice, 5ms));
      }
    }
    return true;
  }

  /// Collects the exited shell so that it leaves no zombie behind.
  void reap() {
    if (!exited_ || reaped_) return;
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  FileDescriptor pidfd_;
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

/// Asks the group to end, gives the shell 3 s, then kills the group.
void end_group(Shell& shell) {
  _terminate_proc(shell.pid());
  if (shell.wait_exit(Clock::now() + TERMINATION_GRACE, nullptr)) return;
  _kill_proc(shell.pid());
  shell.wait_exit(Clock::now() + KILL_WAIT, nullptr);
}

/// Untracks a shell the tool is done with. Members of its group that are
/// still alive (commands sent to the background) stay known, so that the
/// application's exit can end them too.
void finish(Shell& shell) {
  bool gone = shell.exited();
  _untrack_proc(shell.pid());
  shell.reap();
  if (!gone || group_exists(shell.pid()))
    remember_leftover_group(shell.pid());
  else
    group_guard::release(shell.pid());
}

struct Captured {
  std::string bytes;
  bool truncated = false;

  // Chunks are kept whole or not at all. Once one chunk no longer fits,
  // nothing later is kept either, so the text stays a true beginning of the
  // output.
  void keep(const char* data, size_t n) {
    if (!truncated && bytes.size() + n <= MAX_CAPTURE_BYTES) {
      bytes.append(data, n);
    } else {
      truncated = true;
    }
  }
};

enum class ReadEnd { ABORTED, DEADLINE, SHELL_EXITED, END_OF_OUTPUT, FAILED };

/// Reads what is left in the pipe once the shell has exited: the bytes that
/// were there at that moment, without waiting for writers that still hold
/// the pipe (background children), which may write forever.
void drain(int fd, Captured* out) {
  int available = 0;
  if (ioctl(fd, FIONREAD, &available) != 0 || available <= 0) return;
  auto left = static_cast<size_t>(available);
  char buf[READ_SIZE];
  while (left > 0) {
    ssize_t n = read(fd, buf, std::min(left, READ_SIZE));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out->keep(buf, static_cast<size_t>(n));
    left -= std::min(left, static_cast<size_t>(n));
  }
}

ReadEnd _read_output_posix(Shell& shell, int fd, Clock::time_point deadline, const AbortFlag* abort,
                           Captured* out) {
  char buf[READ_SIZE];
  while (true) {
    if (aborted(abort)) return ReadEnd::ABORTED;
    auto now = Clock::now();
    if (now >= deadline) return ReadEnd::DEADLINE;
    if (shell.exited()) {
      drain(fd, out);
      return ReadEnd::SHELL_EXITED;
    }
    auto wait = std::min<Clock::duration>(deadline - now, POLL_INTERVAL);
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    pollfd fds[2] = {{fd, POLLIN, 0}, {shell.exit_fd(), POLLIN, 0}};
    int ready = poll(fds, shell.exit_fd() >= 0 ? 2 : 1, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::FAILED;
    }
    if (ready == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(fd, buf, READ_SIZE);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ReadEnd::END_OF_OUTPUT;
    out->keep(buf, static_cast<size_t>(n));
  }
}

std::string decode(const std::string& bytes) { return text::utf8_sanitize(bytes); }

// The status of a command's output: its lines and whether the capture
// limit cut it.
ToolStatus output_status(Outcome outcome, std::string_view text, const Captured& out) {
  ToolStatus status;
  status.outcome = outcome;
  status.lines = text::strip(text).empty() ? 0 : static_cast<long long>(text::split_lines(text).size());
  status.truncated = out.truncated;
  return status;
}

ToolResult timed_out(Shell& shell, const Captured& out) {
  std::string text = decode(out.bytes);
  end_group(shell);
  finish(shell);
  ToolStatus status = output_status(Outcome::timed_out, text, out);
  if (text.empty()) text = "(no output)";
  text += TIMED_OUT_TEXT;
  if (out.truncated) text += TRUNCATED_TEXT;
  return {std::move(text), std::move(status)};
}

// Stopped by the user: what the command printed so far stays, then the note.
ToolResult interrupted(Shell& shell, const Captured& out) {
  end_group(shell);
  finish(shell);
  std::string text = decode(out.bytes);
  ToolStatus status = output_status(Outcome::cancelled, text, out);
  if (text::strip(text).empty()) return {INTERRUPTED_TEXT, std::move(status)};
  if (text.back() != '\n') text += '\n';
  if (out.truncated) text += std::string(TRUNCATED_TEXT).substr(2) + "\n";
  text += "\n";
  text += INTERRUPTED_TEXT;
  return {std::move(text), std::move(status)};
}

// ---------------------------------------------------------------------------
// Arguments

std::string command_arg(const Json& args) {
  std::optional<std::string> command = string_arg(args, "command");
  if (!command) throw std::invalid_argument("command is required");
  return std::move(*command);
}

double timeout_arg(const Json& args) {
  return std::min(number_arg(args, "timeout").value_or(BASH_DEFAULT_TIMEOUT_MS), MAX_TIMEOUT_MS);
}

/// Moves a descriptor above the standard three, so that placing the pipe on
/// 1 and 2 in the child never clobbers it.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

struct SpawnResult {
  pid_t pid = -1;
  int error = 0;
};

/// Starts "/bin/sh -c command" in a new session with standard output and
/// error on the pipe's write end and standard input on /dev/null.
SpawnResult spawn_shell(const std::string& command, const std::string& workdir, int write_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Standard input is the null device: a command that reads it ends at once
  // instead of waiting for the time-out, and never takes keys meant for the
  // application's own terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, write_fd, 2);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());

  // The shell gets its own session (and so its own process group), an empty
  // signal mask and default signal handling, whatever the application set
  // for its own threads.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  SpawnResult result;
  result.error = posix_spawn(&result.pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return result;
}

ToolResult spawn_failure(int error, const std::string& detail) {
  std::string reason = std::strerror(error);
  if (!detail.empty()) reason += ": '" + detail + "'";
  log_exception("bash_spawn", std::make_exception_ptr(std::system_error(error, std::generic_category(), detail)));
  return ToolResult::error("Error running command: " + reason);
}

}  // namespace

ToolResult detail::_bash_execute(const Json& args, const AbortFlag* abort) {
  const std::string command = command_arg(args);
  const std::string workdir = string_arg(args, "workdir").value_or("");
  const double timeout_ms = timeout_arg(args);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(timeout_ms));

  if (!workdir.empty()) {
    // Checked here so that the answer can name the folder; the shell would
    // only report that it could not start.
    struct stat st;
    if (stat(workdir.c_str(), &st) != 0) return spawn_failure(errno, workdir);
    if (!S_ISDIR(st.st_mode)) return spawn_failure(ENOTDIR, workdir);
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return spawn_failure(errno, "");
  FileDescriptor read_end(above_stdio(fds[0]));
  FileDescriptor write_end(above_stdio(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) return spawn_failure(EMFILE, "");
  fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  // Spawning and tracking happen under one lock, so kill_all_processes
  // cannot run between them and miss a shell that has already started.
  std::unique_lock spawn_lock(_procs_lock);
  SpawnResult spawned = spawn_shell(command, workdir, write_end.get());
  if (spawned.error != 0) {
    spawn_lock.unlock();
    return spawn_failure(spawned.error, workdir);
  }
  prune_leftovers();
  _active_procs.push_back(spawned.pid);
  // Should the program die without its clean-up (SIGKILL), the group dies
  // with it.
  group_guard::watch(spawned.pid);
  spawn_lock.unlock();
  write_end.reset();  // only the shell and its children hold the write end now

  Shell shell(spawned.pid);

  Captured out;
  ReadEnd end = _read_output_posix(shell, read_end.get(), deadline, abort, &out);
  read_end.reset();

  if (end == ReadEnd::ABORTED) return interrupted(shell, out);
  if (end == ReadEnd::DEADLINE && !shell.exited()) return timed_out(shell, out);
  if (!shell.wait_exit(deadline, abort)) {
    if (aborted(abort)) return interrupted(shell, out);
    return timed_out(shell, out);
  }

  const int status = shell.status();
  finish(shell);

  std::string text = decode(out.bytes);
  ToolStatus result = output_status(status == 0 ? Outcome::ok : Outcome::error, text, out);
  result.exit_code = status;
  if (text::strip(text).empty()) {
    text = status == 0 ? "(no output)" : "Command exited with code " + std::to_string(status) + ".";
  } else if (status != 0) {
    text += "\nCommand exited with code " + std::to_string(status) + ".";
  }
  if (out.truncated) text += TRUNCATED_TEXT;
  return {std::move(text), std::move(result)};
}

void kill_all_processes() {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(_procs_lock);
    groups.swap(_active_procs);
    for (pid_t g : _leftover_groups)
      if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    _leftover_groups.clear();
  }
  std::vector<pid_t> signalled;
  for (pid_t g : groups) {
    if (!group_exists(g)) {
      group_guard::release(g);
      continue;
    }
    _terminate_proc(g);
    signalled.push_back(g);
  }
  if (signalled.empty()) return;
  std::this_thread::sleep_for(EXIT_GRACE);
  for (pid_t g : signalled) {
    if (group_exists(g)) _kill_proc(g);
    group_guard::release(g);
  }
}

size_t tracked_process_count() {
  std::lock_guard lock(_procs_lock);
  prune_leftovers();
  return _active_procs.size() + _leftover_groups.size();
}

}  // namespace zelkor::tools
