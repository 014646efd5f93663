#pragma once
// One application process behind one browser connection: started in a new
// pseudo-terminal, and ended together with every process it started.
//
// The process forked for the terminal is a small keeper, not the application:
// it leads the terminal's session, marks itself the child subreaper and forks
// the application. Shells that the application starts in sessions of their
// own escape the terminal's hang-up and any group kill, but not the keeper:
// when their parent dies they become its children, and before it exits the
// keeper ends every process below it. The keeper watches a pipe from the
// server; when the server closes it (or dies) the application is ended.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/frames.h"

namespace zelkor::web {

/// The variables an application process gets on top of the server's own
/// environment: the web driver, and true colour for the page's terminal.
inline constexpr const char* APP_TERM = "xterm-256color";
inline constexpr const char* APP_COLORTERM = "truecolor";
inline constexpr const char* WEB_DRIVER_VALUE = "zelkor.web_driver:WebDriver";

/// What `ps` shows for the keeper of a connection.
inline constexpr const char* KEEPER_NAME = "zelkor-web-keeper";

/// Seconds the application has to end after the hang-up before it is killed.
inline constexpr int APP_END_GRACE_MS = 3000;
/// Time processes left behind by the application get after SIGTERM.
inline constexpr int LEFTOVER_GRACE_MS = 1000;

/// The application's environment from the server's `environ`: without the
/// access token (the model's shell could read it and send it anywhere), the
/// window size variables (they would override the terminal's size) and the
/// terminal variables, which are set anew together with the web driver.
std::vector<std::string> app_environment(char* const* environ);

class AppProcess {
 public:
  /// Starts `argv` (argv[0] is the executable's path) with `env` in a new
  /// pseudo-terminal of `size`. Throws std::system_error when the terminal or
  /// the process cannot be made; a program that cannot be executed shows an
  /// error in the terminal and exits with status 127.
  static std::unique_ptr<AppProcess> start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                           Resize size);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  /// The terminal's controlling side, non-blocking: the application's output
  /// is read here and the keystrokes are written here.
  int terminal_fd() const { return master_; }
  /// Readable once every process of the connection has ended.
  int exit_fd() const { return pidfd_; }
  /// The keeper's process id (the terminal's session).
  pid_t pid() const { return pid_; }

  /// Sets the terminal size; the application gets SIGWINCH.
  void resize(Resize size);

  /// Asks the application to draw its whole screen again (SIGWINCH to the
  /// terminal's foreground group), as after a size change.
  void redraw();

  /// Asks for the end: the application gets SIGHUP and SIGTERM, SIGKILL after
  /// APP_END_GRACE_MS, and then every process left below it is ended. Returns
  /// at once; exit_fd() says when it is done. Safe to call more than once.
  void request_end();

  /// Collects the keeper once exit_fd() is readable (blocks otherwise); the
  /// application's exit status (128 + signal when a signal ended it).
  int wait();

 private:
  AppProcess() = default;
  pid_t pid_ = -1;
  int master_ = -1;
  int pidfd_ = -1;
  std::atomic<int> control_{-1};  // write end of the keeper's pipe; closing it asks for the end
  std::optional<int> status_;
};

}  // namespace zelkor::web
