#pragma once
// The web server: the page, its assets and one application process per
// websocket connection, relayed both ways. One thread serves every socket
// and terminal without blocking, so no client, however slow, holds up
// another, the accepting of connections or the bookkeeping.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::web {

/// Limits of one server. The defaults are the product's.
struct ServerLimits {
  int max_connections = 32;            // sessions open at once (with a page, or waiting for it); more get 503
  size_t max_request_head = 8192;      // bytes of a request line and headers
  size_t max_message_bytes = 1 << 20;  // one message from the page; more closes the connection
  int ping_interval_ms = 5000;         // silence after which the peer is pinged; dead after a few
  int request_timeout_ms = 15000;      // a frame that stops arriving, a page that stops reading, input not read
  int head_timeout_ms = 3000;          // a request line and headers, from the connection's start
  int max_heads_per_address = 16;      // connections of one address still sending their head; the oldest goes
  int max_heads = 512;                 // the same for every address together
  int reconnect_grace_ms = 60000;      // a session whose page dropped waits this long for it to come back
  size_t max_output_queue = 1 << 20;   // output waiting for one page; the terminal is not read past it
};

struct ServerSettings {
  std::string host = "0.0.0.0";
  int port = 10365;                  // 0: any free port (tests)
  std::string public_url;            // checked, without trailing slashes; empty: none
  std::string title = "Zelkor";
  std::vector<std::string> command;  // the application started for each connection
  std::string token;                 // required by the page, its assets and the websocket
  ServerLimits limits;
};

/// A server that could not start: `what()` is the message for the user.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ZelkorServer {
 public:
  explicit ZelkorServer(ServerSettings settings);
  ~ZelkorServer();
  ZelkorServer(const ZelkorServer&) = delete;
  ZelkorServer& operator=(const ZelkorServer&) = delete;

  /// Starts listening and serving on worker threads; returns at once.
  /// Throws StartError for a port out of range or in use.
  void start();
  /// Ends every application (and what it started), closes every connection
  /// and stops listening. Returns when all of it has happened.
  void stop();

  /// The port listened on (the chosen one when the settings said 0).
  int port() const;
  const ServerSettings& settings() const;
  /// The public URL of the command line; empty when none was given.
  const std::string& forced_url() const;
  /// Application processes that have not ended yet.
  size_t live_sessions() const;
  /// Sessions that count against max_connections: their process has not
  /// been asked to end (a page is attached, or one may come back).
  size_t open_sessions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The command line that starts the application: this program's own
/// executable, with no arguments.
std::vector<std::string> build_app_cmd();

/// The product's server on `port`: the application from build_app_cmd(), the
/// title "Zelkor", the token from ZELKOR_WEB_TOKEN or a fresh one. Throws
/// StartError for an unusable public URL or token variable.
std::unique_ptr<ZelkorServer> build_server(int port, const std::string& public_url = "",
                                           const std::string& host = "0.0.0.0");

}  // namespace zelkor::web
