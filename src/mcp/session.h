#pragma once
// One JSON-RPC 2.0 session with an MCP server over a transport: requests
// matched to their answers, time limits and cancellation, progress, and the
// messages the server sends of its own accord. Blocking calls, safe from any
// thread; the transport's thread delivers the answers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/abort_flag.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace zelkor::mcp {

/// A notifications/progress of a call in flight.
struct Progress {
  double progress = 0;
  std::optional<double> total;
  std::string message;
};
/// Called on the transport's thread: keep it short (post to the loop).
using ProgressFn = std::function<void(const Progress&)>;

/// How a request ended.
struct Reply {
  enum class Kind {
    result,     // `result` holds the answer
    error,      // a JSON-RPC error: `code`, `message`
    timed_out,  // no answer within the time limit (the server was told to stop)
    cancelled,  // the caller's abort flag, or cancel_all (the server was told)
    closed,     // the connection ended: `message` says how, `exit_status` of the process or -1
  };
  Kind kind = Kind::closed;
  Json result;
  int code = 0;
  std::string message;
  int exit_status = -1;
};

struct SessionHandlers {
  /// notifications/tools/list_changed (on the transport's thread).
  std::function<void()> on_tools_changed;
  /// The connection ended by itself (not by close()).
  std::function<void(const std::string& reason, int exit_status)> on_closed;
};

using TransportFactory = std::function<std::unique_ptr<Transport>(TransportSink)>;

class Session {
 public:
  /// Opens the transport (which may throw, as start_stdio does).
  Session(std::string server_name, const Protocol& protocol, SessionHandlers handlers, const TransportFactory& open);
  /// Ends the connection (close()).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Sends a request and waits for its answer, at most `timeout_seconds`,
  /// stopping early when `abort` is set. With `progress`, the request asks
  /// for progress notifications and they are handed to it.
  Reply request(const std::string& method, Json params, double timeout_seconds, const AbortFlag* abort = nullptr,
                ProgressFn progress = {});
  /// Sends a notification; false when it could not go out.
  bool notify(const std::string& method, Json params);

  /// The handshake: initialize, then notifications/initialized. Fills
  /// server_info() and capabilities(); a server speaking a revision this
  /// client does not know gives an error reply.
  Reply initialize(double timeout_seconds, const AbortFlag* abort = nullptr);

  /// Stops every tool call in flight (they answer cancelled) and tells the
  /// server; other requests (the handshake, a listing) go on.
  void cancel_all(const std::string& reason);
  /// The number of requests waiting for their answer.
  size_t in_flight() const;

  /// Ends the connection; the requests waiting answer closed.
  void close();
  bool closed() const;

  const Json& server_info() const { return server_info_; }
  const Json& capabilities() const { return capabilities_; }
  /// The revision the handshake agreed on; empty before it.
  const std::string& protocol_version() const { return version_; }
  Transport& transport() { return *transport_; }

 private:
  struct Pending;
  void on_message(std::string_view text);
  void handle(const Json& message);
  void answer_request(const Json& message);
  void on_lost(const std::string& reason);
  void on_closed(const std::string& reason, int exit_status);
  void finish(const std::shared_ptr<Pending>& p, Reply reply);
  bool send(const Json& message);

  std::string name_;
  const Protocol& protocol_;
  SessionHandlers handlers_;
  mutable std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_id_ = 1;
  bool closed_ = false;
  std::string closed_reason_;
  int exit_status_ = -1;
  Json server_info_ = Json::object();
  Json capabilities_ = Json::object();
  std::string version_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace zelkor::mcp
