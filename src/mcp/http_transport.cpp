// The streamable HTTP transport: every message is a POST; the answer to a
// request comes back as a JSON body or as an event stream that may carry
// the server's notifications and requests first. A GET stream carries what
// the server sends of its own accord. Transfers run on threads of their
// own and are stopped and joined at close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/debuglog.h"
#include "core/http.h"
#include "core/line_reader.h"
#include "core/proxy.h"
#include "mcp/protocol.h"
#include "mcp/sse.h"
#include "mcp/transport.h"
#include "text/lines.h"

namespace zelkor::mcp {
namespace {

using Json = nlohmann::ordered_json;

// A broken answer stream is resumed this many times before the request
// fails.
constexpr int kMaxResumes = 5;

// A session id is visible ASCII; anything else is not sent back.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 1024) return false;
  for (unsigned char c : id)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// What one transfer's answer is read into.
struct Answer {
  long status = 0;
  bool event_stream = false;
  bool json = false;
  std::string body;  // a JSON or other body (capped)
  bool too_large = false;
  LineReader lines;
  SseParser events;
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(const ServerConfig& config, TransportSink sink)
      : name_(config.name), url_(config.url), headers_(config.headers), call_timeout_(config.timeout),
        sink_(std::move(sink)) {
    // The chat client's rule: the environment's proxy for hosts it can reach.
    std::string host = http::url_host(url_);
    try {
      if (!host.empty() && !http::is_local_host(host) && http::host_uses_proxy(host))
        if (auto p = http::get_proxy()) proxy_ = *p;
    } catch (const std::exception&) {
      log_exception("mcp_http_proxy");
      proxy_.clear();
    }
    pool_ = std::make_shared<http::ConnectionPool>();
  }

  ~HttpTransport() override { close(); }

  void send(std::string message) override {
    if (stopping_.load()) throw std::runtime_error("the connection is closed");
    Json parsed = Json::parse(message, nullptr, false);
    Json id;
    bool is_request = false;
    if (parsed.is_object() && parsed.contains("method") && parsed.contains("id")) {
      id = parsed["id"];
      is_request = true;
    }
    spawn([this, message = std::move(message), id = std::move(id), is_request] {
      post(message, is_request ? &id : nullptr);
    });
  }

  void set_protocol_version(std::string version) override {
    std::lock_guard lock(mutex_);
    protocol_version_ = std::move(version);
  }

  void reset_session() override {
    std::lock_guard lock(mutex_);
    session_id_.clear();
    protocol_version_.clear();
    ++session_generation_;
  }

  void listen() override {
    std::lock_guard lock(mutex_);
    if (listening_) return;
    listening_ = true;
    uint64_t generation = session_generation_;
    lock_free_spawn([this, generation] { listen_loop(generation); });
  }

  void close() override {
    if (stopping_.exchange(true)) {
      join_all();
      return;
    }
    {
      std::lock_guard lock(stop_mutex_);
      stop_cv_.notify_all();
    }
    join_all();
    std::string sid;
    {
      std::lock_guard lock(mutex_);
      sid = session_id_;
    }
    if (sid.empty()) return;
    // The server may drop the session at once instead of when it expires.
    http::Request r = base_request("DELETE");
    r.timeout = 2;
    r.total_timeout = 2;
    r.connect_timeout = 2;
    try {
      http::fetch_text(r);
    } catch (const std::exception&) {
      log_exception("mcp_http_delete");
    }
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void spawn(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    lock_free_spawn(std::move(job));
  }

  // With mutex_ held: reaps the finished workers and starts one more.
  void lock_free_spawn(std::function<void()> job) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([job = std::move(job), done, name = name_] {
      debuglog::set_thread_name("mcp-" + name);
      try {
        job();
      } catch (const std::exception&) {
        log_exception("mcp_http_transfer");
      }
      done->store(true);
    });
    workers_.push_back(Worker{std::move(t), done});
  }

  void join_all() {
    for (;;) {
      std::list<Worker> workers;
      {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
      }
      if (workers.empty()) return;
      for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
    }
  }

  http::Request base_request(const char* method) {
    http::Request r;
    r.method = method;
    r.url = url_;
    r.proxy = proxy_;
    r.pool = pool_;
    r.connect_timeout = 30;
    for (const auto& h : headers_) r.headers.push_back(h);
    std::lock_guard lock(mutex_);
    if (!session_id_.empty()) r.headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) r.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    return r;
  }

  void deliver(std::string_view text, const Json* awaited, bool& answered) {
    if (awaited && !answered) {
      Json m = Json::parse(text, nullptr, false);
      auto is_answer = [&](const Json& one) {
        return one.is_object() && !one.contains("method") && one.contains("id") && one["id"] == *awaited;
      };
      if (is_answer(m)) answered = true;
      if (m.is_array())
        for (const auto& one : m)
          if (is_answer(one)) answered = true;
    }
    if (sink_.on_message) sink_.on_message(text);
  }

  void fail_request(const Json& id, int code, const std::string& message) {
    const Protocol& p = protocol_2025_11_25();
    if (sink_.on_message) sink_.on_message(wire_text(p.error(id, code, message)));
  }

  // Runs one transfer, reading the answer into `a` and handing over every
  // message of an event stream as it arrives. Throws http::HttpError.
  void transfer(const http::Request& r, Answer& a, const Json* awaited, bool& answered, bool capture_session) {
    http::Callbacks cb;
    cb.on_head = [&](const http::Head& head) {
      a.status = head.status;
      std::string type = text::ascii_lower(head.header("content-type").value_or(""));
      a.event_stream = type.starts_with("text/event-stream");
      a.json = type.starts_with("application/json");
      // The server names the session in its answer to initialize.
      if (capture_session && head.status >= 200 && head.status < 300)
        if (auto sid = head.header("mcp-session-id"); sid && valid_session_id(*sid)) {
          std::lock_guard lock(mutex_);
          if (session_id_.empty()) session_id_ = *sid;
        }
      return true;
    };
    cb.on_data = [&](std::string_view data) {
      if (!a.event_stream) {
        if (a.body.size() + data.size() > MAX_MESSAGE_BYTES) {
          a.too_large = true;
          return false;
        }
        a.body.append(data);
        return true;
      }
      a.lines.append(data);
      while (auto line = a.lines.next_line()) {
        if (auto e = a.events.feed(*line); e && e->type == "message" && !e->data.empty())
          deliver(e->data, awaited, answered);
        if (a.events.pending_bytes() > MAX_MESSAGE_BYTES) {
          a.events.drop_event();
          if (sink_.on_lost_message) sink_.on_lost_message("a message larger than 64 MiB");
        }
      }
      return true;
    };
    cb.should_stop = [this] { return stopping_.load(); };
    http::perform(r, cb);
    if (auto last = a.lines.last_line(); last && a.event_stream)
      if (auto e = a.events.feed(*last); e && e->type == "message" && !e->data.empty())
        deliver(e->data, awaited, answered);
  }

  bool wait_stop(long ms) {
    std::unique_lock lock(stop_mutex_);
    return stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
  }

  void post(const std::string& message, const Json* awaited) {
    http::Request r = base_request("POST");
    r.body = message;
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Accept", "application/json, text/event-stream");
    // The session gives each call its own time limit; the transfer's idle
    // limit only catches a connection that died without closing.
    r.timeout = call_timeout_ + 30;
    bool had_session = false;
    for (const auto& h : r.headers)
      if (h.first == "Mcp-Session-Id") had_session = true;
    Answer a;
    bool answered = false;
    try {
      transfer(r, a, awaited, answered, !had_session);
    } catch (const http::HttpError& e) {
      if (stopping_.load()) return;
      if (!a.event_stream || !awaited) {
        if (awaited) fail_request(*awaited, TRANSPORT_ERROR_CODE, e.what());
        return;
      }
      // A stream that broke is resumed below.
    }
    if (stopping_.load()) return;
    if (a.status == 404 && had_session) {
      if (awaited) fail_request(*awaited, SESSION_EXPIRED_CODE, "the server no longer knows the session");
      return;
    }
    if (a.status < 200 || a.status >= 300) {
      if (!awaited) {
        log("[mcp " + name_ + "] a notification was refused with HTTP " + std::to_string(a.status),
            debuglog::Level::WARNING);
        return;
      }
      // A JSON-RPC error in the body says more than the status.
      Json body = Json::parse(a.body, nullptr, false);
      if (body.is_object() && body.contains("error") && body.contains("id") && body["id"] == *awaited) {
        deliver(a.body, awaited, answered);
        return;
      }
      std::string why = "HTTP " + std::to_string(a.status);
      if (body.is_object() && body.contains("error") && body["error"].is_object() &&
          body["error"].contains("message") && body["error"]["message"].is_string())
        why += ": " + body["error"]["message"].get<std::string>();
      fail_request(*awaited, TRANSPORT_ERROR_CODE, why);
      return;
    }
    if (a.too_large) {
      if (sink_.on_lost_message) sink_.on_lost_message("a message larger than 64 MiB");
      return;
    }
    if (!a.event_stream) {
      if (!a.body.empty()) deliver(a.body, awaited, answered);
      if (awaited && !answered) fail_request(*awaited, TRANSPORT_ERROR_CODE, "the server's answer held no reply");
      return;
    }
    if (!awaited || answered) return;
    resume(a.events, *awaited, answered);
  }

  // The answer's stream ended before the answer: it is picked up again with
  // GET and the last event id, after the delay the server asked for.
  void resume(SseParser& events, const Json& awaited, bool& answered) {
    for (int attempt = 0; attempt < kMaxResumes && !answered; ++attempt) {
      if (events.last_event_id().empty()) break;
      if (events.retry_ms() > 0 && wait_stop(std::min(events.retry_ms(), 60000L))) return;
      if (stopping_.load()) return;
      http::Request r = base_request("GET");
      r.headers.emplace_back("Accept", "text/event-stream");
      r.headers.emplace_back("Last-Event-ID", events.last_event_id());
      r.timeout = call_timeout_ + 30;
      Answer a;
      a.events = events;
      try {
        transfer(r, a, &awaited, answered, false);
      } catch (const http::HttpError&) {
        if (stopping_.load()) return;
      }
      events = a.events;
      if (a.status != 200 || !a.event_stream) break;
    }
    if (!answered && !stopping_.load())
      fail_request(awaited, TRANSPORT_ERROR_CODE, "the server's answer stream ended before the answer");
  }

  // The stream of the server's own messages (list changes among them). A
  // server without one answers 405; a stream that breaks is opened again.
  void listen_loop(uint64_t generation) {
    SseParser events;
    long delay_ms = 1000;
    while (!stopping_.load()) {
      {
        std::lock_guard lock(mutex_);
        if (generation != session_generation_ || session_id_.empty()) {
          listening_ = false;
          return;
        }
      }
      http::Request r = base_request("GET");
      r.headers.emplace_back("Accept", "text/event-stream");
      if (!events.last_event_id().empty()) r.headers.emplace_back("Last-Event-ID", events.last_event_id());
      // Idle streams are normal here; a dead one is noticed after this long.
      r.timeout = 3600;
      Answer a;
      a.events = events;
      bool answered = false;
      auto started = std::chrono::steady_clock::now();
      try {
        transfer(r, a, nullptr, answered, false);
      } catch (const http::HttpError&) {
      }
      events = a.events;
      if (stopping_.load()) break;
      if (a.status != 0 && (a.status < 200 || a.status >= 300 || !a.event_stream)) {
        std::lock_guard lock(mutex_);
        listening_ = false;
        return;
      }
      // Quick breaks back off; a stream that ran a while starts over at once.
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) delay_ms = 1000;
      long wait = events.retry_ms() > 0 ? events.retry_ms() : delay_ms;
      if (wait_stop(std::min(wait, 60000L))) break;
      delay_ms = std::min(delay_ms * 2, 30000L);
    }
    std::lock_guard lock(mutex_);
    listening_ = false;
  }

  std::string name_, url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  double call_timeout_;
  TransportSink sink_;
  std::string proxy_;
  std::shared_ptr<http::ConnectionPool> pool_;
  std::mutex mutex_;
  std::string session_id_, protocol_version_;
  uint64_t session_generation_ = 0;
  bool listening_ = false;
  std::list<Worker> workers_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
};

}  // namespace

std::unique_ptr<Transport> start_http(const ServerConfig& config, TransportSink sink) {
  return std::make_unique<HttpTransport>(config, std::move(sink));
}

}  // namespace zelkor::mcp
