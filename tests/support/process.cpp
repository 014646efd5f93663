/*
 * Starts child programs with a chosen environment and collects what they print, next to helpers
 * for temporary directories, ports and /proc. Both start functions prepare an ExecImage and pass
 * it to spawn(), which forks. run_process() adds a poll loop over the two pipes, a deadline and
 * the wait for the exit status. Whoever calls a start function directly has to reap the pid, and
 * after start_process() also close both descriptors.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zelkor::testing {

namespace {

// What execve needs, all made before fork(): the child of a program with
// threads (the scripted servers' own) may only make async-signal-safe calls,
// and setenv or an allocation there can wait forever for a lock another
// thread held when it forked.
struct ExecImage {
  // argv and envp point into the buffers of these strings, so the vector must not change once the
  // pointers are taken.
  std::vector<std::string> strings;
  std::vector<char*> argv, envp;

  ExecImage(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto name = entry.substr(0, entry.find('='));
      // A variable named in `env` is dropped here even when its value is nullopt: that is how
      // removal works, and why an override leaves no second entry.
      if (!env.contains(std::string(name))) strings.emplace_back(entry);
    }
    for (const auto& [k, v] : env)
      if (v) strings.push_back(k + "=" + *v);
    // With 3 variables and 2 arguments, indexes 0-2 go to envp and 3-4 to argv. Pointers are taken
    // only after the last push_back, since a reallocation would move short strings stored inline.
    size_t env_count = strings.size();
    for (const auto& a : args) strings.push_back(a);
    for (size_t i = 0; i < env_count; ++i) envp.push_back(strings[i].data());
    envp.push_back(nullptr);
    for (size_t i = env_count; i < strings.size(); ++i) argv.push_back(strings[i].data());
    argv.push_back(nullptr);
  }
};

// Forks and runs `image` with the given standard output and error (and
// /dev/null as input); -1 for out or err: /dev/null too.
pid_t spawn(const ExecImage& image, int out, int err) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    // dup2 leaves close-on-exec off on the copies, so streams 0-2 survive execve while the
    // O_CLOEXEC pipe ends close.
    dup2(devnull, 0);
    dup2(out >= 0 ? out : devnull, 1);
    dup2(err >= 0 ? err : devnull, 2);
    execve(image.argv[0], image.argv.data(), image.envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers inherited
    // from the parent.
    _exit(127);
  }
  return pid;
}

}  // namespace

pid_t start_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env, int* out_fd, int* err_fd) {
  ExecImage image(argv, env);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(image, out_pipe[1], err_pipe[1]);
  // While the parent held a write end, reading the pipe would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}

pid_t start_quiet_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env) {
  return spawn(ExecImage(argv, env), -1, -1);
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env, double timeout_s) {
  int out_fd = -1, err_fd = -1;
  pid_t pid = start_process(argv, env, &out_fd, &err_fd);
  ProcessResult result;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  char buf[65536];
  // Both pipes are drained together, because a child blocked on a full error pipe would never
  // finish its output. The loop ends when both are closed, so a grandchild that keeps one open
  // holds it until the deadline.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll() ignores negative descriptors, so -1 retires this entry and also keeps the cleanup
        // below from closing it twice.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with 3 gives 3; the SIGKILL sent at the deadline gives -9.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

std::string zelkor_binary() { return ZELKOR_BINARY; }

TempDir::TempDir(const std::string& tag) {
  std::random_device rd;
  path_ = (std::filesystem::temp_directory_path() / ("zelkor-" + tag + "-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(rd() % 1000000)))
              .string();
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner access again in case a test took it from the directory; the error_code
  // overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  // The port is still zero here, which lets the kernel choose a free one for getsockname() to
  // report. When bind fails, the result is 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

int processes_with(const std::string& needle) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmd = read_text_file(std::string("/proc/") + e->d_name + "/cmdline");
    std::string stat = read_text_file(std::string("/proc/") + e->d_name + "/stat");
    // The program name stands in parentheses and may contain ')' itself, so the last one counts:
    // in "12 (a) b) Z 1" the state is two characters after it.
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmd.find(needle) != std::string::npos) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace zelkor::testing
