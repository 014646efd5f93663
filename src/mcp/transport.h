#pragma once
// How JSON-RPC messages travel to and from one MCP server. A transport owns
// its threads: messages and the end of the connection are told through the
// sink, on one of them, never on the caller's thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/config.h"

namespace zelkor::mcp {

/// A JSON-RPC error code that never travels: the HTTP transport answers a
/// request with it when the server no longer knows the session (404), so the
/// session can be started again.
inline constexpr int SESSION_EXPIRED_CODE = -32900;
/// The HTTP transport's answer for a request the server refused or that
/// never reached it (the message says why).
inline constexpr int TRANSPORT_ERROR_CODE = -32901;

/// The largest message taken from a server (a line on stdio, an event or a
/// body over HTTP); anything longer is dropped and ends the calls waiting.
inline constexpr size_t MAX_MESSAGE_BYTES = 64u << 20;

struct TransportSink {
  /// One message (a JSON text, not yet parsed).
  std::function<void(std::string_view message)> on_message;
  /// A message too large to read: the calls waiting cannot get their answer.
  std::function<void(std::string reason)> on_lost_message;
  /// The connection ended for good ("exit status 1", "killed by signal 9").
  /// `exit_status` is the process's, or -1 where there is none.
  std::function<void(std::string reason, int exit_status)> on_closed;
};

class Transport {
 public:
  virtual ~Transport() = default;
  /// Sends one message. Throws std::runtime_error when it cannot go out
  /// (the process is gone).
  virtual void send(std::string message) = 0;
  /// Tells the transport which protocol revision the handshake agreed on
  /// (HTTP sends it with every later request).
  virtual void set_protocol_version(std::string version) { (void)version; }
  /// Ends the connection: the stdio server's shutdown sequence, the HTTP
  /// session's DELETE. Blocks until done; the sink is not called after it.
  virtual void close() = 0;
  /// Forgets the HTTP session (before a new handshake); nothing on stdio.
  virtual void reset_session() {}
  /// Opens the channel on which the server sends messages of its own (HTTP:
  /// the GET stream); stdio has it already.
  virtual void listen() {}
  /// Lets a caller waiting for an answer read what the server sends itself,
  /// on its own thread, instead of being woken by the transport's thread:
  /// waits until something was read and handed to the sink (on this thread),
  /// `wake_fd` became readable (it is then drained) or `until`, whichever is
  /// first, at most a short while. False when the caller must wait as usual
  /// instead: another caller reads, the connection is ending, or the
  /// transport has no such path.
  virtual bool pump(std::chrono::steady_clock::time_point until, int wake_fd) {
    (void)until;
    (void)wake_fd;
    return false;
  }
};

/// Starts the server's process. Throws std::runtime_error ("cannot start
/// {command}: {reason}") when it cannot be started.
std::unique_ptr<Transport> start_stdio(const ServerConfig& config, TransportSink sink);

/// Ends the process groups of every stdio server still running at once
/// (SIGKILL), for a program that is about to end abruptly.
void kill_all_servers();

/// A streamable HTTP connection (nothing is sent until the first message).
std::unique_ptr<Transport> start_http(const ServerConfig& config, TransportSink sink);

}  // namespace zelkor::mcp
