#pragma once
// A small HTTP and websocket client for the web server's tests: plain
// blocking sockets on the loopback, with control over every header and frame.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelkor::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;                             // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;
};

/// One request on a fresh connection to 127.0.0.1:`port`; `raw_head`
/// replaces the whole request head when given.
HttpResponse http_get(int port, const std::string& target, const Headers& headers = {},
                      const std::string& method = "GET");
HttpResponse http_raw(int port, const std::string& request, double timeout_s = 5);

struct WsFrame {
  int opcode = 0;
  bool fin = true;
  std::string payload;
};

class WsClient {
 public:
  /// Connects and performs the handshake for `target` ("/websocket?token=…").
  /// `headers` come in addition to the handshake's own (Host defaults to
  /// 127.0.0.1:port unless given). Check accepted() afterwards.
  WsClient(int port, const std::string& target, const Headers& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  /// True when the server switched protocols (and its accept key was right).
  bool accepted() const { return accepted_; }
  /// The handshake's answer (status, headers and, when refused, the body).
  const HttpResponse& handshake() const { return handshake_; }

  void send_frame(int opcode, const std::string& payload, bool fin = true);
  void send_binary(const std::string& bytes) { send_frame(2, bytes); }
  void send_text(const std::string& text) { send_frame(1, text); }
  /// Bytes written as they are (a frame header claiming more, say).
  void send_raw(const std::string& bytes);
  /// Sends a close frame with `code`.
  void close(int code = 1000);

  /// The next frame within `timeout_s`; pings are answered and skipped
  /// unless `answer_pings` is false. Nothing on time-out or end of stream.
  std::optional<WsFrame> read_frame(double timeout_s, bool answer_pings = true);

  /// Reads binary frames until the text received so far (all of it, since
  /// the connection opened) contains `needle`; false on time-out or close.
  bool wait_for(const std::string& needle, double timeout_s);
  /// Everything received in binary frames so far.
  const std::string& output() const { return output_; }
  /// Every text frame received so far, each followed by a line end.
  const std::string& texts() const { return texts_; }

  /// Reads until the server closes; the close code (1005 for a close frame
  /// without one, -1 for a connection dropped without a close frame, 0 on
  /// time-out).
  int wait_closed(double timeout_s);

  int fd() const { return fd_; }

 private:
  bool read_some(double timeout_s);
  int fd_ = -1;
  bool accepted_ = false;
  HttpResponse handshake_;
  std::string in_;
  std::string output_;
  std::string texts_;
  int close_code_ = 0;
  bool eof_ = false;
};

/// A connected socket to 127.0.0.1:`port` (TCP_NODELAY), or -1.
int connect_loopback(int port);

/// "Sec-WebSocket-Accept" for a key.
std::string websocket_accept(const std::string& key);

}  // namespace zelkor::testing
