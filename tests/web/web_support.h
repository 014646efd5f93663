#pragma once
// Helpers for the web server's end-to-end tests: a server process that keeps
// running while the test talks to it, free ports, and process checks.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::testing {

/// A program started with its standard output and error captured, running
/// until stopped. The destructor kills it when it still runs.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {});
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  /// Reads standard output until it holds `needle` (true) or `timeout_s` passes.
  bool wait_stdout(const std::string& needle, double timeout_s);
  const std::string& out() const { return out_; }
  std::string err();
  pid_t pid() const { return pid_; }
  /// Sends `sig`, waits for the end; the exit status (-signal when killed).
  int stop(int sig, double timeout_s = 30);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

/// A TCP port on the loopback that nothing listens on right now.
int free_port();

/// True while a process with this id exists (a zombie counts as gone).
bool process_alive(pid_t pid);

/// Waits until `pid` has gone; false after `timeout_s`.
bool wait_gone(pid_t pid, double timeout_s);

/// The number after `label` + " " in `text` ("PID 1234"), or -1.
long number_after(const std::string& text, const std::string& label);

}  // namespace zelkor::testing
