#pragma once
// The debug log: off by default, free when off, and safe to call from any
// thread. Records look like
//   2026-12-15 04:48:12.123 INFO [main] zelkor:42 message
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::debuglog {

#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
// clang 14 (which builds the fuzz targets) lacks the builtin that
// libstdc++'s std::source_location needs; records only use the line.
struct SourceLocation {
  static constexpr SourceLocation current(unsigned line = __builtin_LINE()) noexcept { return SourceLocation{line}; }
  constexpr unsigned line() const noexcept { return line_; }
  unsigned line_ = 0;
};
#endif

enum class Level { DEBUG, INFO, WARNING, ERROR };

/// Turns the log on when `enabled`; returns whether it is on. `argv` is the
/// complete argument vector of the process, written into the first records.
bool setup(bool enabled, const std::vector<std::string>& argv);

/// True once setup() succeeded. Callers use it to skip building costly messages.
bool enabled();

/// Path of the log file that setup() would open: $ZELKOR_LOG_DIR/zelkor.log,
/// or zelkor.log in the temporary directory when that variable is unset or empty.
std::string log_file_path();

void log(std::string_view message, Level level = Level::INFO,
         SourceLocation where = SourceLocation::current());

/// One ERROR record "[tag]" (or "exception" for an empty tag) followed by the
/// failure's type and message. Without an explicit failure, the one being
/// handled at the call site is used.
void log_exception(std::string_view tag, std::exception_ptr failure = std::current_exception(),
                   SourceLocation where = SourceLocation::current());

/// Describes a failure as "Type: message" for error texts and log records.
std::string describe(std::exception_ptr failure);
/// The message of a failure alone (what()), or "unknown error".
std::string message_of(std::exception_ptr failure);

/// Names the calling thread in log records (the kernel keeps at most 15 bytes).
void set_thread_name(std::string_view name);

/// Installs the hook for failures that escape everything (std::terminate):
/// they are written as "Unhandled exception" before the previous handler runs.
void install_terminate_hook();

/// Hook for background tasks of the event loop that failed with nobody awaiting
/// them: pass it as the completion handler of co_spawn. Logs the failure as an
/// event-loop task failure; never rethrows.
void report_detached_failure(std::exception_ptr failure, std::string_view task = {});

/// Writes the DEBUG record saying the event-loop hook is attached. Failures of
/// detached tasks reach report_detached_failure through their completion handler.
void attach_loop_exception_handler();

}  // namespace zelkor::debuglog

namespace zelkor {
using debuglog::log;
using debuglog::log_exception;
}  // namespace zelkor
