#pragma once
// One configured MCP server: its connection, its tools and its calls, with
// the restart rule for a server that exits (one restart; a second exit
// within a minute leaves it stopped until restart() is asked for).
// Every member is safe from any thread; calls block the calling thread.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/abort_flag.h"
#include "mcp/config.h"
#include "mcp/session.h"
#include "tools/result.h"

namespace zelkor::mcp {

enum class ServerState {
  idle,      // configured, not started yet
  starting,  // process or connection opening, handshake, first listing
  ready,     // tools listed; calls go through
  failed,    // could not start, or exited (see reason())
  disabled,  // "disabled": true
  stopped,   // ended by stop() (or the program's end)
};

/// "starting", "ready", "failed", "disabled", "stopped" ("idle" before start).
const char* state_name(ServerState state);

/// A tool as the server lists it.
struct ToolInfo {
  std::string name;  // the server's own name, sent back in tools/call
  std::string title;
  std::string description;
  Json input_schema;  // always an object schema ({"type": "object"} when unusable)
  bool read_only = false;  // annotations.readOnlyHint is true
};

struct ServerStatus {
  std::string name;
  TransportKind transport = TransportKind::stdio;
  ServerState state = ServerState::idle;
  std::string reason;  // why it failed ("exit status 1", "cannot start x: ...")
  size_t tool_count = 0;
};

/// The text the model reads for a tools/call result, and its status
/// (`isError` → an error beginning "Error: "). Capped at 1 MiB.
tools::ToolResult call_result_text(const Json& result);

/// Seconds as error texts print them: "600", "2.5".
std::string seconds_text(double seconds);

class Server {
 public:
  /// `on_tools_changed` is told when the set of tools changed (a new
  /// listing, the server ready or gone); on any thread.
  Server(ServerConfig config, std::function<void()> on_tools_changed = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the connection, shakes hands and lists the tools, within the
  /// server's startup_timeout. False when it failed (status().reason).
  bool start();
  /// Stops calls in flight and ends the connection (the stdio shutdown
  /// sequence, the HTTP session's DELETE).
  void stop();
  /// Stops it if running, forgets its exits, starts it again.
  bool restart();

  /// tools/call. Never throws: every failure is a result text with its status.
  tools::ToolResult call_tool(const std::string& tool, const Json& arguments, const AbortFlag* abort = nullptr,
                              ProgressFn progress = {});
  /// Stops every call in flight (the server is told; they answer cancelled).
  void cancel_calls(const std::string& reason);

  ServerStatus status() const;
  /// The tools of the last listing (empty unless ready or between restarts).
  std::vector<ToolInfo> tools() const;
  const ServerConfig& config() const { return config_; }
  /// Whether a listing the server asked for with a list change is under
  /// way (or wanted). When it ends, done or failed, `on_tools_changed` is told.
  bool listing() const;
  /// Counts every change of the tool set, for whoever caches it.
  uint64_t tools_generation() const;

 private:
  std::shared_ptr<Session> open_session(std::string& error);
  bool list_tools(Session& session, std::vector<ToolInfo>& out, std::string& error, double timeout);
  void on_closed(uint64_t epoch, const std::string& reason, int exit_status);
  void on_list_changed();
  void relist_loop();
  void changed();

  ServerConfig config_;
  std::function<void()> on_tools_changed_;
  mutable std::mutex mutex_;
  std::mutex start_mutex_;  // one start or restart at a time
  ServerState state_ = ServerState::idle;
  std::string reason_;
  int exit_status_ = -1;
  std::vector<std::chrono::steady_clock::time_point> exits_;
  bool restart_allowed_ = false;  // it exited once: the next call starts it again
  std::shared_ptr<Session> session_;
  // The connection a start is opening (handshake, first listing), for stop().
  std::shared_ptr<Session> starting_;
  std::vector<ToolInfo> tools_;
  uint64_t generation_ = 0;
  uint64_t epoch_ = 0;  // the current connection's number
  // Listings asked for by the server run on a thread of their own, since
  // the transport's thread must stay free to read their answers.
  std::thread relister_;
  bool relist_wanted_ = false;
  bool relist_running_ = false;
  bool stopping_ = false;
};

}  // namespace zelkor::mcp
