// The stdio transport: the server is a child process in a process group of
// its own, speaking newline-delimited JSON on its stdin and stdout; what it
// writes to stderr goes to the debug log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
    reader_ = std::thread([this] { read_loop(); });
  }

  ~StdioTransport() override { close(); }

  void send(std::string message) override {
    message += '\n';
    std::lock_guard lock(write_mutex_);
    if (stdin_fd_ < 0 || !write_all(stdin_fd_, message))
      throw std::runtime_error("the server's input is closed");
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

  // Reads both output pipes and watches the process until it has exited
  // and its output is drained.
  void read_loop() {
    debuglog::set_thread_name("mcp-" + name_);
    LineReader out_lines;
    size_t out_pending = 0;  // bytes of the line being read
    bool dropping = false;   // inside a line past the size limit
    bool out_open = true, err_open = true;
    int status = 0;
    bool reaped = false;
    std::string buf(65536, '\0');
    auto on_out = [&](std::string_view chunk) {
      // Lines are taken as they complete; a line past the limit is skipped
      // to its end without being kept.
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
        chunk.remove_prefix(piece.size());
        if (dropping) {
          if (nl != std::string_view::npos) dropping = false;
          continue;
        }
        out_pending += piece.size();
        if (out_pending > MAX_MESSAGE_BYTES) {
          out_lines.take_rest();
          out_pending = 0;
          dropping = nl == std::string_view::npos;
          if (sink_.on_lost_message) sink_.on_lost_message("a message larger than 64 MiB");
          continue;
        }
        out_lines.append(piece);
        if (nl != std::string_view::npos) {
          out_pending = 0;
          while (auto line = out_lines.next_line())
            if (!line->empty() && sink_.on_message) sink_.on_message(*line);
        }
      }
    };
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
      pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1, pid_i = -1;
      if (out_open) fds[out_i = n++] = {stdout_fd_, POLLIN, 0};
      if (err_open) fds[err_i = n++] = {stderr_fd_, POLLIN, 0};
      if (!reaped && pidfd_ >= 0) fds[pid_i = n++] = {pidfd_, POLLIN, 0};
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
      if (lost(out_i, stdout_fd_)) out_open = false;
      if (lost(err_i, stderr_fd_)) err_open = false;
      lost(pid_i, pidfd_);
      if (out_i >= 0 && out_open && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) drain(stdout_fd_, out_open, on_out, false);
      if (err_i >= 0 && err_open && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) drain(stderr_fd_, err_open, on_err, false);
      bool check_exit = pid_i >= 0 && pidfd_ >= 0 ? (fds[pid_i].revents & POLLIN) != 0 : (pidfd_ < 0 || (!out_open && !err_open));
      if (!reaped && check_exit) {
        pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == pid_) {
          reaped = true;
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
        while (out_open) drain(stdout_fd_, out_open, on_out, true);
        while (err_open) drain(stderr_fd_, err_open, on_err, true);
      }
    }
    if (auto last = out_lines.last_line(); last && !last->empty() && sink_.on_message) sink_.on_message(*last);
    close_fds({stdout_fd_, stderr_fd_, pidfd_});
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
