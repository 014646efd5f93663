#pragma once
// HTTP on libcurl. Two ways to use it:
//  - perform(): blocking, on the calling thread. For worker threads (web tools)
//    and the help's version check.
//  - HttpStream::start(): the transfer runs on its own thread and hands the
//    head and body chunks to coroutines on the event loop, which never blocks.
// Proxies are always explicit: the environment's proxy variables are never
// picked up behind the caller's back.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/line_reader.h"

namespace zelkor::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// Open connections (and DNS and TLS session caches) shared by the transfers
/// that name it, so a client's requests reuse one connection. Safe to share
/// between threads.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  void* handle() const;  // the CURLSH*
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::string proxy;             // empty: connect directly
  bool follow_redirects = false;
  long max_redirects = 10;
  double connect_timeout = 30.0;  // seconds
  double timeout = 300.0;         // seconds allowed for each other wait (no byte moving)
  double total_timeout = 0;       // seconds for the whole transfer; 0: none
  bool decode_content = false;    // ask for and decode gzip/deflate/br bodies
  std::shared_ptr<ConnectionPool> pool;  // none: a connection of its own
};

struct Head {
  long status = 0;
  Headers headers;        // names lower-cased, in arrival order
  std::string final_url;  // after redirects

  /// First header with that (lower-case) name, or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

/// Why a transfer failed. `connect`: no connection was made (refused,
/// unreachable, name not resolved, closed before any response head).
/// `timeout`: a time limit passed. `transport`: anything else on the wire.
/// `cancelled`: the caller stopped it. `too_many_redirects`: the redirect limit.
enum class ErrorKind { connect, timeout, transport, cancelled, too_many_redirects };

class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, bool head_received, const std::string& what)
      : std::runtime_error(what), kind_(kind), head_received_(head_received) {}
  ErrorKind kind() const { return kind_; }
  /// True when the failure happened after the response head arrived.
  bool head_received() const { return head_received_; }

 private:
  ErrorKind kind_;
  bool head_received_;
};

struct Callbacks {
  /// The final response head; return false to stop the transfer.
  std::function<bool(const Head&)> on_head;
  /// A piece of the (decoded) body; return false to stop the transfer.
  std::function<bool(std::string_view)> on_data;
  /// Polled at least every few hundred milliseconds; true stops the transfer
  /// with ErrorKind::cancelled.
  std::function<bool()> should_stop;
};

/// Sets up the HTTP library and its TLS library, once per process (later
/// calls return at once). Every transfer does it first; a program whose
/// transfers run on threads it may leave behind at exit calls it on its
/// own thread beforehand, so the set-up state is not tied to such a thread.
void global_init();

/// Runs one transfer on the calling thread. Throws HttpError on failure,
/// also when a callback stopped it (kind cancelled).
Head perform(const Request& request, const Callbacks& callbacks);

/// A GET whose whole body is returned as text; throws HttpError.
std::pair<Head, std::string> fetch_text(const Request& request);

/// A transfer whose head and body are awaited from coroutines on one executor.
class HttpStream {
 public:
  struct State;
  static std::shared_ptr<HttpStream> start(asio::any_io_executor loop, Request request);
  /// The same for a request the caller keeps (to send it again on a retry):
  /// the transfer reads the body from it in place, so a large request is
  /// never copied; it stays alive until the transfer's thread is done.
  static std::shared_ptr<HttpStream> start(asio::any_io_executor loop, std::shared_ptr<const Request> request);
  ~HttpStream();

  /// The response head; throws HttpError when the transfer failed before it.
  asio::awaitable<Head> head();
  /// The response head, or nothing with the reason in `error` when the
  /// transfer failed before it (without an exception: a refused request at
  /// the start of a run is common, and unwinding costs time and memory).
  asio::awaitable<std::optional<Head>> try_head(std::optional<HttpError>& error);
  /// The next body chunk, or nothing at the end; throws HttpError.
  asio::awaitable<std::optional<std::string>> read_chunk();
  /// The next line without its line end ("\n" or "\r\n"), or nothing at the
  /// end. A last line without a line end is still delivered. The view is
  /// valid until the next read of the stream.
  asio::awaitable<std::optional<std::string_view>> read_line();
  /// The next line when it has arrived whole, without waiting (and without a
  /// coroutine's round trip per line of a fast stream); nothing otherwise,
  /// and read_line then waits for it. Valid until the next read.
  std::optional<std::string_view> buffered_line() { return lines_.next_line(); }
  /// Everything that is left of the body.
  asio::awaitable<std::string> read_all();
  /// Stops the transfer; pending and later reads end with ErrorKind::cancelled.
  /// Call it on the loop thread (the destructor does).
  void cancel();
  /// Stops the transfer and waits, without blocking the loop, until its
  /// thread has ended and is joined, for at most `limit_seconds` (a thread
  /// still inside the library then is left to end on its own), or until the
  /// awaiting task is cancelled anew. A stream that is only destroyed leaves
  /// its thread to end after it, which may be after the program's end.
  ///
  /// In a task that is already cancelled, a co_await throws before it starts
  /// unless the task turned asio::this_coro::throw_if_cancelled off.
  asio::awaitable<void> close(double limit_seconds = 5.0);

  explicit HttpStream(std::shared_ptr<State> state);
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

 private:
  /// Moves every queued chunk into the line reader, waiting for one when
  /// none is queued; false at the end of the body. Throws HttpError.
  asio::awaitable<bool> take_chunks();

  std::shared_ptr<State> state_;
  std::thread thread_;  ///< the transfer's thread until close() joins it
  LineReader lines_;
  std::string last_line_;  ///< the body's last line when it had no line end
  bool body_done_ = false;
};

/// Joins a base URL and a path with exactly one slash between them.
std::string join_url(std::string_view base, std::string_view path);

/// Host name of a URL (without brackets, port or user info), or "".
std::string url_host(std::string_view url);

}  // namespace zelkor::http
