/*
 * Runs a program with its output captured and gives tests a free port and checks on processes. A
 * Spawned owns the child and the read ends of both pipes; reading moves what has arrived into its
 * buffers, and stop() stores the result in status_, which keeps a reaped pid from being signalled
 * again. The process checks take a bare pid, so they also work for processes the test did not
 * start itself.
 */
#include "web/web_support.h"

#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zelkor::testing {

using Clock = std::chrono::steady_clock;

Spawned::Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
  pid_ = start_process(argv, env, &out_fd_, &err_fd_);
}

Spawned::~Spawned() {
  if (!status_) stop(SIGKILL, 10);
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Spawned::wait_stdout(const std::string& needle, double timeout_s) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (out_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return out_.find(needle) != std::string::npos;
    out_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string Spawned::err() {
  char buf[4096];
  while (true) {
    pollfd p{err_fd_, POLLIN, 0};
    // A zero time-out takes only what is there now, so err() never blocks on a running program.
    if (poll(&p, 1, 0) <= 0) break;
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) break;
    err_.append(buf, static_cast<size_t>(n));
  }
  return err_;
}

int Spawned::stop(int sig, double timeout_s) {
  if (status_) return *status_;
  kill(pid_, sig);
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  int st = 0;
  while (waitpid(pid_, &st, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Collects what the program wrote to standard error before it ended.
  err();
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return *status_;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel chooses one and getsockname() reports it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool process_alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the one to
  // find. In "7 (a) b) Z 1" the state letter stands two characters after it.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool wait_gone(pid_t pid, double timeout_s) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (process_alive(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

long number_after(const std::string& text, const std::string& label) {
  size_t pos = text.find(label + " ");
  if (pos == std::string::npos) return -1;
  pos += label.size() + 1;
  long v = 0;
  // Tells a real 0 from a label with no digits after it, which gives -1.
  bool any = false;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + (text[pos++] - '0');
    any = true;
  }
  return any ? v : -1;
}

}  // namespace zelkor::testing
