/*
 * Answers HTTP requests on loopback from a script, one request per connection. The constructor
 * binds, listens and starts the accept thread, which gives each connection a worker thread running
 * serve. A worker parses the request, picks a reply with next_reply, records the request, then
 * writes the head and the body pieces. One mutex guards the scripted replies, the recorded
 * requests and the worker list, and it is released before socket reads, writes and delays. The
 * free functions at the end build the replies that a test queues before sending its requests.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zelkor::testing {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void reset_and_close(int fd) {
  linger l{1, 0};  // an RST instead of an orderly close
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// serve stores names in lower case, so only the argument is lowered here. The first of several
// equal headers wins, and a missing header looks the same as an empty one.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == lower(name)) return v;
  return {};
}

FakeServer::FakeServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so servers running side by side don't collide;
  // getsockname below reads back the choice.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake server cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Set without the lock, which is fine only because the accept thread starts afterwards.
  default_ = answer({"ok"});
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() {
  // Must come before the shutdown: the failing accept4 makes accept_loop check this flag, and
  // while it is false the loop just tries again.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // With the acceptor gone, no worker can be added. The list is then swapped out and joined
  // without the lock, because running workers still need mutex_ to pick a reply and record their
  // request; joining under it would deadlock.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

std::string FakeServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeServer::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeServer::enqueue_for(const std::string& prefix, Reply reply) {
  std::lock_guard lock(mutex_);
  path_queue_.emplace_back(prefix, std::move(reply));
}

void FakeServer::set_default(Reply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

// Returns a copy, so a test can walk it while workers keep recording.
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeServer::forget_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  requests_.shrink_to_fit();
}

Reply FakeServer::next_reply(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The earliest queued match wins, not the longest prefix: with "/a" queued before "/a/b", a
  // request for "/a/b" takes the "/a" reply.
  for (auto it = path_queue_.begin(); it != path_queue_.end(); ++it) {
    if (path.rfind(it->first, 0) == 0) {
      Reply r = std::move(it->second);
      path_queue_.erase(it);
      return r;
    }
  }
  if (!queue_.empty()) {
    Reply r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  // Copied rather than moved, so the default can answer any number of requests.
  return default_;
}

void FakeServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    // Sends small pieces at once instead of letting them be merged, so the scripted pacing reaches
    // the client.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::list<Worker> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        // Taken before the splice, which moves the node into the other list; advancing it
        // afterwards would walk finished instead of workers_.
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), workers_, it);
        it = next;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, done] {
                            serve(fd);
                            done->store(true);
                          }),
                          done});
    }
    // Joined outside the lock. These threads have already set done as their last step, so the wait
    // is short.
    for (auto& w : finished) w.thread.join();
  }
}

void FakeServer::serve(int fd) {
  // Read the head, then Content-Length bytes of body.
  std::string buf;
  char tmp[65536];
  size_t head_end;
  // A head may arrive over several reads, and the last read may already hold part of the body. A
  // client that leaves before the blank line is dropped unrecorded.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    buf.append(tmp, static_cast<size_t>(n));
  }
  RecordedRequest req;
  req.at = std::chrono::steady_clock::now();
  std::string head = buf.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  // For "GET /v1 HTTP/1.1", sp1 is 3 and sp2 is 7, so this takes 3 characters from position 4:
  // "/v1".
  req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header has no line break of its own, since head stops before the blank line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    pos = e + 2;
  }
  // Starts with the body bytes that came along with the head. If the client closes early, the
  // shorter body is still recorded.
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    req.body.append(tmp, static_cast<size_t>(n));
  }
  // Picking and recording both happen before any byte is written, so a client that has seen part
  // of a reply can rely on its request being in requests(). Replies that reset before the head are
  // recorded too.
  Reply reply = next_reply(req.path);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  if (reply.reset_before_head) {
    reset_and_close(fd);
    return;
  }
  if (reply.head_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.head_delay_ms));
  std::string out = reply.raw_head;
  if (out.empty()) {
    out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
      if (lower(k) == "content-type") has_type = true;
    }
    if (!has_type) out += "Content-Type: text/event-stream\r\n";
    if (reply.chunked) out += "Transfer-Encoding: chunked\r\n";
    // No Content-Length is generated, so without chunking the end of the connection marks the end
    // of the body.
    out += "Connection: close\r\n\r\n";
  }
  if (!write_all(fd, out)) {
    ::close(fd);
    return;
  }
  bool cut = false;
  bool written = true;
  for (const auto& piece : reply.body) {
    // Checked between pieces, so shutting down skips the remaining ones; a delay already running
    // is waited out.
    if (stopping_) break;
    if (piece.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delay_ms));
    std::string bytes = piece.bytes;
    // A cut equal to the piece's size still counts: all bytes go out, then the reset. A larger
    // value is ignored.
    if (piece.cut_at && *piece.cut_at <= bytes.size()) {
      bytes.resize(*piece.cut_at);
      cut = true;
    }
    if (reply.chunked) {
      char size_line[32];
      // Uses the uncut size: "hello world" with cut_at 5 goes out as "b", a line break and
      // "hello", leaving the client waiting for 6 more bytes when the reset comes.
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.bytes.size());
      bytes = size_line + bytes + (cut ? "" : "\r\n");
    }
    if (!write_all(fd, bytes)) {
      written = false;
      break;
    }
    if (cut) break;
  }
  // Left out when the connection is to be reset, so the client can't take the body for complete.
  if (reply.chunked && written && !cut && !reply.reset_at_end) write_all(fd, "0\r\n\r\n");
  if (reply.reset_at_end || cut)
    reset_and_close(fd);
  else {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

std::vector<Piece> sse(const std::vector<std::string>& payloads, int delay_ms) {
  std::vector<Piece> out;
  for (const auto& p : payloads) out.push_back({"data: " + p + "\n\n", delay_ms});
  return out;
}

namespace {
std::string chunk_with_delta(const nlohmann::json& delta, const nlohmann::json& finish = nullptr) {
  // The extra brace level makes choices an array with one object. A null finish_reason marks a
  // chunk that doesn't end the answer.
  nlohmann::json c = {{"id", "c1"},
                      {"object", "chat.completion.chunk"},
                      {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  return c.dump();
}
}  // namespace

std::string content_chunk(const std::string& text) { return chunk_with_delta({{"content", text}}); }
std::string reasoning_chunk(const std::string& text) { return chunk_with_delta({{"reasoning_content", text}}); }
std::string finish_chunk(const std::string& reason) { return chunk_with_delta(nlohmann::json::object(), reason); }

// Empty id and name are omitted, so a call can be split: a first fragment with both, then others
// with the same index carrying only more argument text.
std::string tool_call_chunk(int index, const std::string& id, const std::string& name, const std::string& args) {
  nlohmann::json frag = {{"index", index}};
  if (!id.empty()) {
    frag["id"] = id;
    frag["type"] = "function";
  }
  nlohmann::json fn = nlohmann::json::object();
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = args;
  frag["function"] = fn;
  return chunk_with_delta({{"tool_calls", {frag}}});
}

std::string usage_chunk(long long prompt_tokens) {
  nlohmann::json c = {{"choices", nlohmann::json::array()},
                      {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", 1}}}};
  return c.dump();
}

Reply sse_reply(const std::vector<std::string>& payloads) {
  Reply r;
  r.body = sse(payloads);
  return r;
}

// One text gives three pieces: content, finish and [DONE].
Reply answer(const std::vector<std::string>& texts) {
  std::vector<std::string> payloads;
  for (const auto& t : texts) payloads.push_back(content_chunk(t));
  payloads.push_back(finish_chunk("stop"));
  payloads.push_back("[DONE]");
  Reply r;
  r.body = sse(payloads);
  return r;
}

std::vector<Reply> subagent_turn(const std::string& child_answer, const std::string& parent_answer) {
  return {sse_reply({tool_call_chunk(0, "p1", "task",
                                     R"({"description": "Find routes", "prompt": "List the routes", )"
                                     R"("subagent_type": "explore"})"),
                     finish_chunk("tool_calls"), "[DONE]"}),
          answer({child_answer}), answer({parent_answer})};
}

Reply status_reply(int status, const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  // Naming the type here keeps serve from adding its event-stream default.
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = {{body, 0}};
  return r;
}

}  // namespace zelkor::testing
