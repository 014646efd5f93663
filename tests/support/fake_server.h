#pragma once
// A scripted HTTP server on 127.0.0.1 for tests: each request takes the next
// scripted reply (or the default one), and every request is recorded. Replies
// are written byte by byte as scripted, so tests can cut connections before
// the head, after it or in the middle of a chunk, and pace the body.
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelkor::testing {

struct Piece {
  Piece(std::string bytes_ = {}, int delay_ms_ = 0, std::optional<size_t> cut_at_ = std::nullopt)
      : bytes(std::move(bytes_)), delay_ms(delay_ms_), cut_at(cut_at_) {}
  std::string bytes;
  int delay_ms = 0;  // pause before writing these bytes
  /// When set, only the first `cut_at` bytes are written and the connection
  /// is then reset (with `Reply::chunked`, the chunk's size line still
  /// announces the whole piece, so the cut falls inside a chunk).
  std::optional<size_t> cut_at;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> body;
  /// How the connection ends after the body: closed normally, or reset.
  bool reset_at_end = false;
  /// Close (reset) before writing anything, not even the head.
  bool reset_before_head = false;
  /// Write the head, then the body pieces; `head_delay_ms` before the head.
  int head_delay_ms = 0;
  /// Raw bytes written instead of a generated head (for malformed answers).
  std::string raw_head;
  /// Send the body with "Transfer-Encoding: chunked", one chunk per piece,
  /// ended by the zero-size chunk (unless the connection is reset).
  bool chunked = false;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  /// When the request's head had arrived.
  std::chrono::steady_clock::time_point at;
  std::string header(const std::string& name) const;
};

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:{port}" plus `path`.
  std::string url(const std::string& path = "") const;

  /// Replies taken in order, one per request, for any path.
  void enqueue(Reply reply);
  /// Replies for one path prefix, taken before the general queue.
  void enqueue_for(const std::string& path_prefix, Reply reply);
  /// Used when no scripted reply is left.
  void set_default(Reply reply);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  /// Drops the requests recorded so far (long runs that check as they go).
  void forget_requests();

 private:
  void accept_loop();
  void serve(int fd);
  Reply next_reply(const std::string& path);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::deque<Reply> queue_;
  std::vector<std::pair<std::string, Reply>> path_queue_;
  Reply default_;
  std::vector<RecordedRequest> requests_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  /// Finished workers are joined as new connections arrive, so a long run
  /// does not keep the stacks of thousands of finished threads.
  std::list<Worker> workers_;
};

// --- Chat-completions helpers ---------------------------------------------

/// An SSE body: one "data: {payload}\n\n" piece per payload.
std::vector<Piece> sse(const std::vector<std::string>& payloads, int delay_ms = 0);
/// A streamed chunk JSON with a content delta.
std::string content_chunk(const std::string& text);
/// A streamed chunk JSON with a reasoning delta.
std::string reasoning_chunk(const std::string& text);
/// A streamed chunk JSON with a finish reason and no delta content.
std::string finish_chunk(const std::string& reason = "stop");
/// A streamed chunk JSON with one tool-call fragment.
std::string tool_call_chunk(int index, const std::string& id, const std::string& name, const std::string& args);
/// A usage-only chunk (empty choices).
std::string usage_chunk(long long prompt_tokens);

/// A 200 reply whose body is sse(payloads).
Reply sse_reply(const std::vector<std::string>& payloads);
/// A complete streamed answer: content pieces, finish, [DONE].
Reply answer(const std::vector<std::string>& texts);
/// The chat replies of a turn that delegates to a subagent, in the order
/// its requests come: the parent's call of the task tool (the explore agent
/// asked to list the routes), the child's answer, the parent's answer.
std::vector<Reply> subagent_turn(const std::string& child_answer, const std::string& parent_answer);
/// A JSON error reply with the given status and body.
Reply status_reply(int status, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace zelkor::testing
