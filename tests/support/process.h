#pragma once
// Runs a program to completion for end-to-end tests, capturing its output.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::testing {

struct ProcessResult {
  int exit_code = -1;  // -signal when killed by a signal
  std::string out;
  std::string err;
};

/// Runs `argv` with the current environment plus `env` (a value of nothing
/// removes the variable). Gives up and kills it after `timeout_s` seconds.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {}, double timeout_s = 60);

/// Starts `argv` as run_process does (standard input from /dev/null) and
/// returns at once: its pid, and the read ends of its output and error pipes.
pid_t start_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env, int* out_fd, int* err_fd);

/// Starts `argv` like start_process with its standard streams on /dev/null;
/// returns its pid.
pid_t start_quiet_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env);

/// A loopback TCP port that was free a moment ago (bound and released), for
/// a server started by a test that must be told its port.
int free_loopback_port();

/// Path of the zelkor binary under test.
std::string zelkor_binary();

/// A file's whole content; empty when it cannot be read.
std::string read_text_file(const std::string& path);

/// The live (not zombie) processes whose command line contains `needle`.
int processes_with(const std::string& needle);

/// A fresh, empty directory under the temporary directory, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zelkor::testing
