// The stdio transport: the server is a child process in a process group of
// its own, speaking newline-delimited JSON on its stdin and stdout; what it
// writes to stderr goes to the debug log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/debuglog.h"
#include "core/group_guard.h"
#include "core/line_reader.h"
#include "mcp/transport.h"

extern char** environ;

namespace zelkor::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// The shutdown sequence: stdin closed, SIGTERM to the group after 2 s,
// SIGKILL after 5 s.
constexpr auto kTermAfter = std::chrono::seconds(2);
constexpr auto kKillAfter = std::chrono::seconds(5);

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

int exit_number(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writes everything to a pipe whose reader may be gone, without the SIGPIPE
// that would end the whole program: the signal is blocked on this thread
// for the write and a pending one is taken back before it is unblocked.
bool write_all(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (!ok) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The process groups of the servers running, for kill_all_servers.
std::mutex g_groups_mutex;
std::set<pid_t> g_groups;

// The guard also ends a group when this process dies without its clean-up
// (SIGKILL): a server must not outlive the program that started it.
void track_group(pid_t pgid) {
  group_guard::watch(pgid);
  std::lock_guard lock(g_groups_mutex);
  g_groups.insert(pgid);
}

void untrack_group(pid_t pgid) {
  {
    std::lock_guard lock(g_groups_mutex);
    g_groups.erase(pgid);
  }
  group_guard::release(pgid);
}

class StdioTransport final : public Transport {
 public:
  StdioTransport(const ServerConfig& config, TransportSink sink) : name_(config.name), sink_(std::move(sink)) {
    spawn(config);
    // Read by two threads at times (the reader, a caller in pump()), never
    // waiting on an empty pipe while holding it.
    set_nonblocking(stdout_fd_);
    ctl_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pump_buf_.resize(65536);
    reader_ = std::thread([this] { read_loop(); });
  }

  ~StdioTransport() override { close(); }

  void send(std::string message) override {
    message += '\n';
    std::lock_guard lock(write_mutex_);
    if (stdin_fd_ < 0 || !write_all(stdin_fd_, message))
      throw std::runtime_error("the server's input is closed");
  }

  bool pump(Clock::time_point until, int wake_fd) override {
    if (pump_off_.load() || ctl_fd_ < 0) return false;
    std::unique_lock ol(out_mutex_, std::try_to_lock);
    // Looked at again under the lock: the reader thread sets it under the
    // lock before it closes the pipe.
    if (!ol.owns_lock() || pump_off_.load()) return false;
    bool ok = true;
    // A short slice: the reader thread may want stdout back (the end of
    // the process), and the caller looks at its abort flag in between.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1;
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(left, 0, 50)));
    if (r > 0 && wake_fd >= 0 && (fds[1].revents & POLLIN)) {
      char byte[64];
      (void)!::read(wake_fd, byte, sizeof byte);
    }
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      bool invalid = (fds[0].revents & POLLNVAL) != 0;
      ssize_t got = invalid ? -1 : ::read(stdout_fd_, pump_buf_.data(), pump_buf_.size());
      if (got > 0) {
        take_out(std::string_view(pump_buf_.data(), static_cast<size_t>(got)));
      } else if (invalid || got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The end of stdout is the reader thread's to handle.
        pump_off_ = true;
        ok = false;
      }
    }
    // Still under the lock: the reader thread closes its control descriptor
    // only after it has taken the lock to end the pumping, so the wake-up
    // never lands on a descriptor closed (and its number reused) meanwhile.
    give_back_stdout();
    ol.unlock();
    return ok;
  }

  void close() override {
    std::unique_lock lock(state_mutex_);
    if (closing_) {
      exited_cv_.wait(lock, [&] { return reader_done_; });
      lock.unlock();
      join();
      return;
    }
    closing_ = true;
    lock.unlock();
    {
      std::lock_guard wl(write_mutex_);
      if (stdin_fd_ >= 0) ::close(stdin_fd_);
      stdin_fd_ = -1;
    }
    auto start = Clock::now();
    lock.lock();
    if (!exited_cv_.wait_until(lock, start + kTermAfter, [&] { return exited_; })) {
      ::killpg(pid_, SIGTERM);
      if (!exited_cv_.wait_until(lock, start + kKillAfter, [&] { return exited_; })) ::killpg(pid_, SIGKILL);
    }
    exited_cv_.wait(lock, [&] { return reader_done_; });
    lock.unlock();
    join();
  }

 private:
  void join() {
    std::lock_guard lock(join_mutex_);
    if (reader_.joinable()) reader_.join();
  }

  void spawn(const ServerConfig& config) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw_start_error(config, errno);
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      close_fds({in_pipe[0], in_pipe[1]});
      throw_start_error(config, e);
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      close_fds({in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]});
      throw_start_error(config, e);
    }

    // The user's environment with the server's own values over it.
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      std::string_view key = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& kv : config.env)
        if (kv.first == key) replaced = true;
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [k, v] : config.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{config.command};
    argv_text.insert(argv_text.end(), config.args.begin(), config.args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!config.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, config.cwd.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own: the terminal's Ctrl+C does not reach it, and the
    // whole group (a launcher and the server it starts) ends together.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawnp(&pid_, config.command.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fds({in_pipe[0], out_pipe[1], err_pipe[1]});
    if (rc != 0) {
      close_fds({in_pipe[1], out_pipe[0], err_pipe[0]});
      throw_start_error(config, rc);
    }
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    stderr_fd_ = err_pipe[0];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    track_group(pid_);
    log("[mcp] started server " + name_ + " (process " + std::to_string(pid_) + ")");
  }

  [[noreturn]] static void throw_start_error(const ServerConfig& config, int err) {
    throw std::runtime_error("cannot start " + config.command + ": " + std::strerror(err));
  }

  static void close_fds(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  // A chunk of stdout (out_mutex_ held): lines are handed on as they
  // complete; a line past the limit is skipped to its end without being kept.
  void take_out(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      chunk.remove_prefix(piece.size());
      if (dropping_) {
        if (nl != std::string_view::npos) dropping_ = false;
        continue;
      }
      out_pending_ += piece.size();
      if (out_pending_ > MAX_MESSAGE_BYTES) {
        out_lines_.take_rest();
        out_pending_ = 0;
        dropping_ = nl == std::string_view::npos;
        if (sink_.on_lost_message) sink_.on_lost_message("a message larger than 64 MiB");
        continue;
      }
      out_lines_.append(piece);
      if (nl != std::string_view::npos) {
        out_pending_ = 0;
        while (auto line = out_lines_.next_line())
          if (!line->empty() && sink_.on_message) sink_.on_message(*line);
      }
    }
  }

  // After a caller's pump: the reader thread, if it stepped aside from
  // stdout meanwhile, watches it again (messages between calls).
  void give_back_stdout() {
    if (parked_.exchange(false)) {
      uint64_t one = 1;
      (void)!::write(ctl_fd_, &one, sizeof one);
    }
  }

  // Reads both output pipes and watches the process until it has exited
  // and its output is drained. While a caller reads stdout itself (pump),
  // this thread steps aside from it until told.
  void read_loop() {
    debuglog::set_thread_name("mcp-" + name_);
    bool out_open = true, err_open = true;
    bool aside = false;  // stdout left to a caller until ctl_fd_ says
    int status = 0;
    bool reaped = false;
    std::string buf(65536, '\0');
    auto on_out = [&](std::string_view chunk) { take_out(chunk); };
    std::string err_line;
    auto on_err = [&](std::string_view chunk) {
      for (char c : chunk) {
        if (c != '\n') {
          // A server that writes no line ends is not kept whole in memory.
          if (err_line.size() < 65536) err_line += c;
          continue;
        }
        if (!err_line.empty() && err_line.back() == '\r') err_line.pop_back();
        if (debuglog::enabled()) log("[mcp " + name_ + " stderr] " + err_line, debuglog::Level::DEBUG);
        err_line.clear();
      }
    };
    while (out_open || err_open || !reaped) {
      pollfd fds[4];
      int n = 0;
      int out_i = -1, err_i = -1, pid_i = -1, ctl_i = -1;
      if (out_open && !aside) fds[out_i = n++] = {stdout_fd_, POLLIN, 0};
      if (err_open) fds[err_i = n++] = {stderr_fd_, POLLIN, 0};
      if (!reaped && pidfd_ >= 0) fds[pid_i = n++] = {pidfd_, POLLIN, 0};
      if (ctl_fd_ >= 0 && !reaped) fds[ctl_i = n++] = {ctl_fd_, POLLIN, 0};
      // Without a process descriptor the exit is looked for at intervals.
      int wait_ms = (pidfd_ < 0 || (!out_open && !err_open)) ? 100 : -1;
      int r = 0;
      if (n)
        r = ::poll(fds, n, wait_ms);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (r < 0 && errno != EINTR) break;
      // `final`: the process is gone, so an empty pipe is the end.
      auto drain = [&](int fd, bool& open, auto& handle, bool final) {
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got > 0)
          handle(std::string_view(buf.data(), static_cast<size_t>(got)));
        else if (got == 0 || final || (errno != EINTR && errno != EAGAIN))
          open = false;
      };
      // A descriptor that is no longer open here (closed by mistake elsewhere
      // in the program) is given up, never closed again by this thread: its
      // number may already be someone else's. Without it the process is
      // watched at intervals; poll would otherwise answer at once, forever.
      auto lost = [&](int i, int& fd) {
        if (i < 0 || !(fds[i].revents & POLLNVAL)) return false;
        log("[mcp] server " + name_ + ": a descriptor was closed elsewhere", debuglog::Level::WARNING);
        fd = -1;
        return true;
      };
      if (out_i >= 0 && (fds[out_i].revents & POLLNVAL)) {
        std::lock_guard ol(out_mutex_);  // a caller in pump() may be using it
        lost(out_i, stdout_fd_);
        out_open = false;
        pump_off_ = true;
      }
      if (lost(err_i, stderr_fd_)) err_open = false;
      lost(pid_i, pidfd_);
      if (ctl_i >= 0 && (fds[ctl_i].revents & POLLIN)) {
        uint64_t count;
        (void)!::read(ctl_fd_, &count, sizeof count);
        aside = false;
      }
      if (out_i >= 0 && out_open && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
        // A caller reading its answer holds stdout: step aside, and be told
        // when it is done (told again should it have just finished).
        std::unique_lock ol(out_mutex_, std::try_to_lock);
        if (!ol.owns_lock()) {
          parked_ = true;
          if (!ol.try_lock()) aside = true;
        }
        if (ol.owns_lock()) {
          drain(stdout_fd_, out_open, on_out, false);
          if (!out_open) pump_off_ = true;
        }
      }
      if (err_i >= 0 && err_open && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) drain(stderr_fd_, err_open, on_err, false);
      bool check_exit = pid_i >= 0 && pidfd_ >= 0 ? (fds[pid_i].revents & POLLIN) != 0 : (pidfd_ < 0 || (!out_open && !err_open));
      if (!reaped && check_exit) {
        pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == pid_) {
          reaped = true;
          pump_off_ = true;
          // Whatever the server left behind in its group goes with it; its
          // output pipes may be held open by such a process.
          ::killpg(pid_, SIGKILL);
          untrack_group(pid_);
          set_nonblocking(stdout_fd_);
          set_nonblocking(stderr_fd_);
          {
            std::lock_guard lock(state_mutex_);
            exited_ = true;
          }
          exited_cv_.notify_all();
        }
      }
      if (reaped && (out_open || err_open)) {
        // Drain what is buffered, then stop: the pipes' writers are gone.
        std::lock_guard ol(out_mutex_);
        while (out_open) drain(stdout_fd_, out_open, on_out, true);
        while (err_open) drain(stderr_fd_, err_open, on_err, true);
      }
    }
    {
      std::lock_guard ol(out_mutex_);
      pump_off_ = true;
      if (auto last = out_lines_.last_line(); last && !last->empty() && sink_.on_message) sink_.on_message(*last);
    }
    close_fds({stdout_fd_, stderr_fd_, pidfd_, ctl_fd_});
    bool closing;
    {
      std::lock_guard lock(state_mutex_);
      closing = closing_;
    }
    std::string why = reaped ? exit_text(status) : "ended";
    log("[mcp] server " + name_ + " ended: " + why);
    if (!closing && sink_.on_closed) sink_.on_closed(why, reaped ? exit_number(status) : -1);
    {
      std::lock_guard lock(state_mutex_);
      exited_ = true;
      reader_done_ = true;
    }
    exited_cv_.notify_all();
  }

  static void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }

  std::string name_;
  TransportSink sink_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1, pidfd_ = -1;
  std::mutex write_mutex_;
  std::mutex state_mutex_;
  std::mutex join_mutex_;
  std::condition_variable exited_cv_;
  // What was read of stdout and not yet handed on, shared by the reader
  // thread and a caller in pump(); under out_mutex_.
  std::mutex out_mutex_;
  LineReader out_lines_;
  size_t out_pending_ = 0;  // bytes of the line being read
  bool dropping_ = false;   // inside a line past the size limit
  std::string pump_buf_;
  int ctl_fd_ = -1;                    // tells the reader thread to watch stdout again
  std::atomic<bool> parked_{false};    // the reader thread stepped aside for a caller
  std::atomic<bool> pump_off_{false};  // stdout ended: the reader thread's alone
  bool closing_ = false;
  bool exited_ = false;
  bool reader_done_ = false;
  std::thread reader_;
};

}  // namespace

void kill_all_servers() {
  std::lock_guard lock(g_groups_mutex);
  for (pid_t pgid : g_groups) ::killpg(pgid, SIGKILL);
}

std::unique_ptr<Transport> start_stdio(const ServerConfig& config, TransportSink sink) {
  return std::make_unique<StdioTransport>(config, std::move(sink));
}

}  // namespace zelkor::mcp
