/*
 * Appends timestamped, levelled records to one log file shared by all threads, and turns
 * exceptions into text for them. Until setup() has opened the file and raised the enabled flag,
 * log() returns at once. After that a record is formatted on the calling thread without a lock and
 * written under the mutex that guards the descriptor. Failures arrive through log_exception(), the
 * terminate hook or report_detached_failure(), and each of these uses describe() before handing
 * its text to log().
 */
#include "core/debuglog.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <typeinfo>

namespace zelkor::debuglog {
namespace {

std::atomic<bool> g_enabled{false};
std::mutex g_mutex;
// Guarded by g_mutex; -1 means no file is open, and write_record() then drops the record.
int g_fd = -1;
std::terminate_handler g_previous_terminate = nullptr;

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
  }
  return "INFO";
}

std::string thread_name() {
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == 0) return "thread";
  // On Linux the main thread's id equals the process id. Its kernel name is normally the program's
  // name, so a fixed label replaces it, even after set_thread_name().
  if (getpid() == static_cast<pid_t>(gettid())) return "MainThread";
  return name;
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps the part below one second: 1700000000123 ms gives 123, printed as ".123"
  // after the seconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

// The lock spans the whole loop because write() may take part of the text; without it another
// thread's record could land in the middle. An error other than EINTR abandons the rest silently.
void write_record(const std::string& text) {
  std::lock_guard lock(g_mutex);
  if (g_fd < 0) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(g_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string format_record(std::string_view message, Level level, const SourceLocation& where) {
  std::string rec;
  rec.reserve(message.size() + 64);
  rec += timestamp();
  rec += ' ';
  rec += level_name(level);
  rec += " [";
  rec += thread_name();
  rec += "] zelkor:";
  rec += std::to_string(where.line());
  rec += ' ';
  rec += message;
  // A message that already ends in a newline gets no second one, so no blank line follows it.
  if (rec.empty() || rec.back() != '\n') rec += '\n';
  return rec;
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out) ? out : name;
  // The demangler allocates its result with malloc, so it is freed here after the copy; on failure
  // the pointer is null, which free() accepts.
  std::free(out);
  return result;
}

[[noreturn]] void on_terminate() {
  if (auto failure = std::current_exception()) {
    std::string name = thread_name();
    if (name == "MainThread")
      log("Unhandled exception\nTraceback: " + describe(failure), Level::ERROR);
    else
      log("Unhandled exception in thread " + name + "\nTraceback: " + describe(failure), Level::ERROR);
  } else if (g_enabled.load()) {
    log("Unhandled exception: terminate called without an active exception", Level::ERROR);
  }
  // The saved handler normally ends the process; abort() covers a missing handler or one that
  // returns, since a terminate handler must not return.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string log_file_path() {
  const char* dir = std::getenv("ZELKOR_LOG_DIR");
  std::filesystem::path base;
  if (dir && *dir) {
    base = dir;
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return (base / "zelkor.log").string();
}

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

bool setup(bool on, const std::vector<std::string>& argv) {
  if (!on) return false;
  if (g_enabled.load()) return true;
  std::string path = log_file_path();
  // The error is ignored because a missing folder makes the open below fail, which is reported as
  // false.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The log usually sits in a shared temporary directory: refuse to follow a
  // planted symbolic link and keep the file private to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // the warning would go to a logger that discards it
  {
    std::lock_guard lock(g_mutex);
    g_fd = fd;
  }
  // Raised after g_fd is stored, so a thread that sees the log enabled finds a descriptor. The
  // records below also need it, as log() discards everything before this point.
  g_enabled.store(true);
  install_terminate_hook();
  std::string command;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) command += ' ';
    command += argv[i];
  }
  log("=== Zelkor debug log iniciado (PID " + std::to_string(getpid()) + ") ===", Level::INFO);
  log("Command: " + command, Level::INFO);
  log("Log file: " + path, Level::DEBUG);
  return true;
}

void log(std::string_view message, Level level, SourceLocation where) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  try {
    write_record(format_record(message, level, where));
  } catch (...) {
    // logging never fails towards its caller
  }
}

std::string message_of(std::exception_ptr failure) {
  if (!failure) return "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string describe(std::exception_ptr failure) {
  if (!failure) return "NoneType: None";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    // Reached for thrown values not derived from std::exception; `throw 42` becomes "int: (no
    // message)".
    auto* type = abi::__cxa_current_exception_type();
    return (type ? demangle(type->name()) : std::string("unknown")) + ": (no message)";
  }
}

void log_exception(std::string_view tag, std::exception_ptr failure, SourceLocation where) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  try {
    std::string msg = "[";
    if (tag.empty()) {
      msg = "exception";
    } else {
      msg += tag;
      msg += ']';
    }
    msg += "\nTraceback: ";
    msg += describe(failure);
    // Passes `where` on so that the record shows the caller's line instead of this one.
    log(msg, Level::ERROR, where);
  } catch (...) {
  }
}

void set_thread_name(std::string_view name) {
  // Linux rejects names longer than 15 bytes plus the terminator and keeps the old name, so the
  // text is cut first.
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

void install_terminate_hook() {
  static std::once_flag once;
  // Runs once: a second set_terminate() would return on_terminate itself as the previous handler,
  // and the hook would then call itself endlessly.
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

void report_detached_failure(std::exception_ptr failure, std::string_view task) {
  // A completion handler also runs when the task succeeds, with a null failure; nothing is logged
  // then.
  if (!failure) return;
  std::string msg = "Event-loop task failed without being handled";
  if (!task.empty()) {
    msg += " (";
    msg += task;
    msg += ')';
  }
  msg += "\nTraceback: " + describe(failure);
  log(msg, Level::ERROR);
}

void attach_loop_exception_handler() { log("Event-loop exception handler attached", Level::DEBUG); }

}  // namespace zelkor::debuglog
