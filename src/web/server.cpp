#include "web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "core/debuglog.h"
#include "web/access.h"
#include "web/address.h"
#include "web/app_process.h"
#include "web/assets.h"
#include "web/frames.h"
#include "web/http_request.h"
#include "web/page.h"
#include "web/websocket.h"

extern char** environ;

namespace zelkor::web {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr Resize DEFAULT_SIZE{80, 24};
// Keystrokes the application has not read yet; past this the page's socket
// is not read until it does, so a flood cannot grow the server.
constexpr size_t MAX_PENDING_INPUT = 256 * 1024;
constexpr size_t READ_CHUNK = 64 * 1024;
// Pings a peer may leave unanswered before it counts as gone.
constexpr int MAX_UNANSWERED_PINGS = 3;
// After an answer, the time left for the client to close its side.
constexpr Ms DRAIN_TIME{2000};
// After stop(): the time connections get to take their close frames.
constexpr Ms STOP_FLUSH_TIME{1000};

// What the epoll events of a descriptor belong to: the kind in the top bits,
// the connection's or session's id below.
enum Kind : uint64_t { LISTENER = 0, WAKE = 1, CONN = 2, PTY = 3, EXIT = 4 };
constexpr int KIND_SHIFT = 56;
constexpr uint32_t IN = EPOLLIN;
constexpr uint32_t OUT = EPOLLOUT;
uint64_t tag(Kind k, uint64_t id) { return (static_cast<uint64_t>(k) << KIND_SHIFT) | id; }

const char* reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

struct Header {
  const char* name;
  std::string value;
};

// A whole answer; the connection closes after it (no keep-alive: a page
// load is a handful of requests, and every connection is then one request).
std::string response(int status, std::string_view type, std::string_view body, bool head_only,
                     std::initializer_list<Header> extra = {}, std::string_view cache = "no-store") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  r += "Content-Type: " + std::string(type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Cache-Control: " + std::string(cache) + "\r\n";
  r += "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  for (const auto& h : extra) r += std::string(h.name) + ": " + h.value + "\r\n";
  r += "\r\n";
  if (!head_only) r.append(body);
  return r;
}

std::string text_response(int status, std::string_view text, bool head_only = false) {
  return response(status, "text/plain; charset=utf-8", text, head_only);
}

// Whether the client takes gzip: "gzip" listed without "q=0".
bool accepts_gzip(const RequestHead& head) {
  auto v = head.header("accept-encoding");
  if (!v) return false;
  std::string_view rest = *v;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding == "gzip" || coding == "x-gzip") {
      std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
      size_t q = params.find("q=");
      if (q == std::string_view::npos) return true;
      std::string_view qv = params.substr(q + 2);
      return !(qv.rfind("0", 0) == 0 && qv.find_first_not_of("0. ") == std::string_view::npos);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string host_text(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The earliest of the deadlines offered.
struct NextWake {
  std::optional<Clock::time_point> at;
  void offer(Clock::time_point t) {
    if (!at || t < *at) at = t;
  }
  int timeout_ms(Clock::time_point now) const {
    if (!at) return -1;
    auto left = std::chrono::duration_cast<Ms>(*at - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }
};

}  // namespace

struct Connection {
  enum class Phase {
    HEAD,       // the request line and headers are coming
    ANSWERING,  // an answer is being written; the connection closes after it
    DRAINING,   // answered: waiting for the client to close its side
    WEBSOCKET,
  };
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  Phase phase = Phase::HEAD;
  Clock::time_point opened, last_read, last_write, last_ping, drain_since, input_blocked_since;
  std::string in;
  std::string out;
  size_t out_off = 0;
  uint32_t events = 0;  // registered with epoll
  bool close_after_write = false;
  bool close_sent = false;
  bool input_blocked = false;  // the session's keystrokes are not taken
  int unanswered_pings = 0;
  uint64_t session = 0;  // 0: none
  // The message being received.
  int message_opcode = 0;
  size_t message_bytes = 0;
  std::string text;
  // Set to close it at the end of the loop's round; `end_session` says
  // whether its session ends too or waits for the page to come back.
  bool dead = false;
  bool end_session = false;

  size_t queued() const { return out.size() - out_off; }
};

struct Session {
  uint64_t id = 0;
  std::unique_ptr<AppProcess> proc;
  std::string ticket;  // what the page shows to re-attach after a drop
  Resize size;
  uint64_t conn = 0;  // 0: no page attached
  Clock::time_point detached_at;
  bool ending = false;
  bool pty_open = true;
  uint32_t pty_events = 0;
  std::string pending_input;
};

struct ZelkorServer::Impl {
  ServerSettings settings;
  int port = 0;
  std::vector<std::string> app_env;

  int epfd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread loop_thread;
  std::atomic<bool> stop_asked{false};
  std::atomic<size_t> live{0};
  std::atomic<size_t> open{0};

  // Loop thread only.
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns;
  std::unordered_map<uint64_t, std::unique_ptr<Session>> sessions;
  bool stopping = false;
  Clock::time_point stop_since;
  uint32_t listen_events = 0;
  std::optional<Clock::time_point> listen_paused_until;

  explicit Impl(ServerSettings s) : settings(std::move(s)), app_env(app_environment(environ)) {}
  ~Impl() {
    for (int fd : {epfd, listen_fd, wake_fd})
      if (fd >= 0) close(fd);
  }

  const ServerLimits& limits() const { return settings.limits; }

  void run();
  void round(const epoll_event* events, int n);
  void on_listener();
  void make_room_for(const std::string& peer);
  void on_conn_event(Connection& c, uint32_t ev);
  void on_pty_event(Session& s, uint32_t ev);
  void on_exit_event(Session& s);
  void check_times(Clock::time_point now, NextWake& wake);
  bool sweep();
  void begin_stop();

  // connections
  bool watch(int fd, uint64_t what, uint32_t& registered, uint32_t want);
  void watch_conn(Connection& c);
  void read_conn(Connection& c);
  void flush(Connection& c);
  void send(Connection& c, std::string bytes);
  void answer(Connection& c, std::string bytes);
  void kill_conn(Connection& c, bool end_session);
  void close_ws(Connection& c, unsigned code, std::string_view reason, bool end_session);
  void on_head(Connection& c, const RequestHead& head);
  void serve_page(Connection& c, const RequestHead& head);
  void serve_static(Connection& c, const RequestHead& head, std::string_view name);
  void handshake(Connection& c, const RequestHead& head);
  void on_ws_input(Connection& c);
  void on_message_part(Connection& c, Session* s, int opcode, bool fin, std::string& payload);

  // sessions
  Session* session_of(const Connection& c);
  Connection* conn_of(const Session& s);
  size_t count_open() const;
  void attach(Session& s, Connection& c, std::optional<Resize> size);
  void watch_pty(Session& s);
  void read_pty(Session& s);
  void write_input(Session& s, Connection& c, const char* data, size_t len);
  void flush_input(Session& s);
  void end_session(Session& s);
  void detach(Session& s, bool end);
};

// --- the loop ---

void ZelkorServer::Impl::run() {
  debuglog::set_thread_name("web-server");
  std::vector<epoll_event> events(256);
  while (true) {
    // Closing a connection may start a session's grace period, whose end
    // is a deadline of its own: the times are looked at after the sweep.
    NextWake wake;
    sweep();
    check_times(Clock::now(), wake);
    if (sweep()) {
      wake = NextWake{};
      check_times(Clock::now(), wake);
    }
    if (stopping && sessions.empty() && conns.empty()) break;
    int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), wake.timeout_ms(Clock::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      debuglog::log(std::string("web: epoll_wait: ") + std::strerror(errno), debuglog::Level::ERROR);
      break;
    }
    round(events.data(), n);
  }
}

void ZelkorServer::Impl::round(const epoll_event* events, int n) {
  for (int i = 0; i < n; ++i) {
    uint64_t kind = events[i].data.u64 >> KIND_SHIFT;
    uint64_t id = events[i].data.u64 & ((uint64_t{1} << KIND_SHIFT) - 1);
    uint32_t ev = events[i].events;
    if (kind == LISTENER) {
      on_listener();
    } else if (kind == WAKE) {
      uint64_t v;
      ssize_t ignored = read(wake_fd, &v, sizeof v);
      (void)ignored;
      if (stop_asked && !stopping) begin_stop();
    } else if (kind == CONN) {
      // Looked up each time: an earlier event of the round may have ended it.
      if (auto it = conns.find(id); it != conns.end() && !it->second->dead) on_conn_event(*it->second, ev);
    } else if (auto it = sessions.find(id); it != sessions.end()) {
      if (kind == PTY) on_pty_event(*it->second, ev);
      else if (kind == EXIT) on_exit_event(*it->second);
    }
  }
}

void ZelkorServer::Impl::on_listener() {
  if (stopping) return;
  while (true) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the waiting connection would wake the loop
        // at once again; listening resumes in a moment.
        debuglog::log(std::string("web: accept: ") + std::strerror(errno), debuglog::Level::WARNING);
        watch(listen_fd, tag(LISTENER, 0), listen_events, 0);
        listen_paused_until = Clock::now() + Ms(100);
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);

    // A connection that has not sent its request head yet costs a socket
    // and nothing else; still, one address (and all of them together) may
    // keep only so many waiting. The oldest gives way: a real client sends
    // its head at once, so it is never the oldest for long.
    make_room_for(text);

    auto c = std::make_unique<Connection>();
    c->id = next_id++;
    c->fd = fd;
    c->peer = text;
    c->opened = c->last_read = c->last_write = Clock::now();
    Connection& ref = *c;
    conns.emplace(c->id, std::move(c));
    watch_conn(ref);
    read_conn(ref);  // a client's head often arrives with its connection
  }
}

void ZelkorServer::Impl::make_room_for(const std::string& peer) {
  auto waiting = [&](bool same_peer) {
    std::vector<Connection*> out;
    for (auto& [cid, c] : conns)
      if (!c->dead && c->phase == Connection::Phase::HEAD && (!same_peer || c->peer == peer)) out.push_back(c.get());
    return out;
  };
  for (bool same_peer : {true, false}) {
    size_t cap = static_cast<size_t>(same_peer ? limits().max_heads_per_address : limits().max_heads);
    auto list = waiting(same_peer);
    if (list.size() < cap) continue;
    // Heads that have arrived meanwhile are taken first: only clients that
    // really keep theirs back give way.
    for (Connection* c : list) read_conn(*c);
    list = waiting(same_peer);
    std::sort(list.begin(), list.end(), [](const Connection* a, const Connection* b) { return a->opened < b->opened; });
    for (size_t i = 0; i + cap <= list.size(); ++i) kill_conn(*list[i], false);
  }
}

void ZelkorServer::Impl::check_times(Clock::time_point now, NextWake& wake) {
  const auto& l = limits();
  const Ms request_timeout(l.request_timeout_ms);
  const Ms ping(l.ping_interval_ms);
  if (listen_paused_until && !stopping) {
    if (now >= *listen_paused_until) {
      listen_paused_until.reset();
      watch(listen_fd, tag(LISTENER, 0), listen_events, EPOLLIN);
    } else {
      wake.offer(*listen_paused_until);
    }
  }
  for (auto& [id, cp] : conns) {
    Connection& c = *cp;
    if (c.dead) continue;
    if (stopping) {
      if (now - stop_since >= STOP_FLUSH_TIME) {
        kill_conn(c, true);
        continue;
      }
      wake.offer(stop_since + STOP_FLUSH_TIME);
    }
    switch (c.phase) {
      case Connection::Phase::HEAD:
        if (now - c.opened >= Ms(l.head_timeout_ms)) {
          kill_conn(c, false);
          continue;
        }
        wake.offer(c.opened + Ms(l.head_timeout_ms));
        break;
      case Connection::Phase::DRAINING:
        if (now - c.drain_since >= DRAIN_TIME) {
          kill_conn(c, false);
          continue;
        }
        wake.offer(c.drain_since + DRAIN_TIME);
        break;
      case Connection::Phase::ANSWERING:
      case Connection::Phase::WEBSOCKET:
        break;
    }
    // Output that makes no way: the page (or the network) stopped reading.
    if (c.queued() > 0) {
      if (now - c.last_write >= request_timeout) {
        debuglog::log("web: a page stopped reading, dropping its connection", debuglog::Level::WARNING);
        kill_conn(c, false);
        continue;
      }
      wake.offer(c.last_write + request_timeout);
    }
    if (c.phase != Connection::Phase::WEBSOCKET) continue;
    // A frame begun and not finished.
    if (!c.in.empty() && !c.input_blocked) {
      if (now - c.last_read >= request_timeout) {
        debuglog::log("web: a frame stopped arriving, dropping its connection", debuglog::Level::WARNING);
        kill_conn(c, false);
        continue;
      }
      wake.offer(c.last_read + request_timeout);
    }
    if (c.input_blocked) {
      if (now - c.input_blocked_since >= request_timeout) {
        debuglog::log("web: the application does not read its input, closing", debuglog::Level::WARNING);
        close_ws(c, CLOSE_POLICY, "input not read", true);
        continue;
      }
      wake.offer(c.input_blocked_since + request_timeout);
    }
    // Silence: ping, and give up after a few unanswered.
    auto quiet_since = std::max(c.last_read, c.last_ping);
    if (now - quiet_since >= ping) {
      if (c.unanswered_pings >= MAX_UNANSWERED_PINGS) {
        debuglog::log("web: a page stopped answering pings, dropping its connection", debuglog::Level::WARNING);
        kill_conn(c, false);
        continue;
      }
      ++c.unanswered_pings;
      c.last_ping = now;
      send(c, make_frame(OP_PING, ""));
      quiet_since = now;
    }
    wake.offer(quiet_since + ping);
  }
  for (auto& [id, sp] : sessions) {
    Session& s = *sp;
    if (s.ending || s.conn) continue;
    auto until = s.detached_at + Ms(l.reconnect_grace_ms);
    if (now >= until) {
      debuglog::log("web: no page came back for application process " + std::to_string(s.proc->pid()));
      end_session(s);
    } else {
      wake.offer(until);
    }
  }
}

bool ZelkorServer::Impl::sweep() {
  bool closed = false;
  for (auto it = conns.begin(); it != conns.end();) {
    Connection& c = *it->second;
    if (!c.dead) {
      ++it;
      continue;
    }
    if (Session* s = session_of(c)) detach(*s, c.end_session);
    watch(c.fd, tag(CONN, c.id), c.events, 0);
    close(c.fd);
    it = conns.erase(it);
    closed = true;
  }
  live = sessions.size();
  open = count_open();
  return closed;
}

void ZelkorServer::Impl::begin_stop() {
  stopping = true;
  stop_since = Clock::now();
  watch(listen_fd, tag(LISTENER, 0), listen_events, 0);
  close(listen_fd);
  listen_fd = -1;
  for (auto& [id, s] : sessions) end_session(*s);
  for (auto& [id, c] : conns) {
    if (c->phase == Connection::Phase::WEBSOCKET)
      close_ws(*c, CLOSE_GOING_AWAY, "server stopping", true);
    else if (c->phase == Connection::Phase::HEAD)
      kill_conn(*c, false);
  }
}

// --- connections ---

// Registers what the connection waits for. A descriptor that waits for
// nothing is taken out of the set, so a hang-up cannot wake the loop again
// and again while nobody can act on it.
bool ZelkorServer::Impl::watch(int fd, uint64_t what, uint32_t& registered, uint32_t want) {
  if (want == registered) return true;
  epoll_event e{};
  e.events = want;
  e.data.u64 = what;
  int r = 0;
  if (want == 0)
    r = epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  else
    r = epoll_ctl(epfd, registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
  if (r != 0) return false;
  registered = want;
  return true;
}

void ZelkorServer::Impl::watch_conn(Connection& c) {
  if (c.dead) return;
  uint32_t want = (c.input_blocked || c.phase == Connection::Phase::ANSWERING ? 0u : IN) | (c.queued() > 0 ? OUT : 0u);
  if (!watch(c.fd, tag(CONN, c.id), c.events, want)) kill_conn(c, false);
}

void ZelkorServer::Impl::on_conn_event(Connection& c, uint32_t ev) {
  if (ev & EPOLLOUT) flush(c);
  if (c.dead) return;
  if (ev & EPOLLIN) {
    read_conn(c);
  } else if (ev & (EPOLLHUP | EPOLLERR)) {
    kill_conn(c, false);
  }
}

void ZelkorServer::Impl::read_conn(Connection& c) {
  char buf[READ_CHUNK];
  // A few reads at a time: a client that sends without pause must not keep
  // the loop from everyone else (the descriptor stays ready).
  for (int reads = 0; reads < 8 && !c.dead && !c.input_blocked; ++reads) {
    if (c.phase == Connection::Phase::ANSWERING) return;
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The client went away: for a page, without a close frame, which is
      // how a network drop looks, so its session waits for it.
      kill_conn(c, false);
      return;
    }
    c.last_read = Clock::now();
    c.unanswered_pings = 0;
    if (c.phase == Connection::Phase::DRAINING) continue;  // discarded
    c.in.append(buf, static_cast<size_t>(n));
    if (c.phase == Connection::Phase::HEAD) {
      RequestHead head;
      size_t used = 0;
      HeadStatus st = parse_request_head(c.in, &head, &used);
      if (st == HeadStatus::INCOMPLETE) {
        if (c.in.size() > limits().max_request_head) answer(c, text_response(431, "Request head too large\n"));
        continue;
      }
      if (st == HeadStatus::BAD || used > limits().max_request_head) {
        answer(c, text_response(st == HeadStatus::BAD ? 400 : 431, "Bad request\n"));
        continue;
      }
      c.in.erase(0, used);
      on_head(c, head);
    }
    // The head may have come with the first frames.
    if (c.phase == Connection::Phase::WEBSOCKET) on_ws_input(c);
  }
}

void ZelkorServer::Impl::flush(Connection& c) {
  while (c.queued() > 0) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      kill_conn(c, false);
      return;
    }
    c.out_off += static_cast<size_t>(n);
    c.last_write = Clock::now();
  }
  if (c.queued() == 0) {
    c.out.clear();
    c.out_off = 0;
    if (c.close_after_write && c.phase != Connection::Phase::DRAINING) {
      // Closing with unread bytes would reset the connection and could
      // destroy the answer on its way; the client closes first.
      shutdown(c.fd, SHUT_WR);
      c.phase = Connection::Phase::DRAINING;
      c.drain_since = Clock::now();
    }
  } else if (c.out_off > (1 << 20)) {
    c.out.erase(0, c.out_off);
    c.out_off = 0;
  }
  // A page that has taken its output lets the terminal be read again.
  if (Session* s = session_of(c)) watch_pty(*s);
  watch_conn(c);
}

void ZelkorServer::Impl::send(Connection& c, std::string bytes) {
  if (c.dead || c.close_sent) return;
  if (c.queued() == 0) c.last_write = Clock::now();  // the time without progress counts from here
  c.out += bytes;
  flush(c);
}

void ZelkorServer::Impl::answer(Connection& c, std::string bytes) {
  c.phase = Connection::Phase::ANSWERING;
  c.close_after_write = true;
  c.in.clear();
  send(c, std::move(bytes));
}

void ZelkorServer::Impl::kill_conn(Connection& c, bool end) {
  if (c.dead) return;
  c.dead = true;
  c.end_session = end;
}

void ZelkorServer::Impl::close_ws(Connection& c, unsigned code, std::string_view reason, bool end) {
  if (c.dead) return;
  // The session first: whoever sees the close frame sees the session's
  // new state too.
  if (Session* s = session_of(c)) {
    Session& session = *s;
    c.session = 0;
    detach(session, end);
  }
  c.end_session = end;
  c.input_blocked = false;
  c.in.clear();
  if (!c.close_sent) {
    send(c, make_frame(OP_CLOSE, close_payload(code, reason)));
    c.close_sent = true;
  }
  c.close_after_write = true;
  flush(c);
}

void ZelkorServer::Impl::on_head(Connection& c, const RequestHead& head) {
  bool head_only = head.method == "HEAD";
  if (head.path == WEBSOCKET_PATH) {
    if (head.header_lists("upgrade", "websocket")) {
      handshake(c, head);
      return;
    }
    answer(c, text_response(400, "A websocket handshake is expected here\n", head_only));
    return;
  }
  if (head.method != "GET" && !head_only) {
    answer(c, text_response(405, "Method not allowed\n"));
    return;
  }
  std::string static_prefix = std::string(STATIC_PATH) + "/";
  if (head.path == "/") {
    serve_page(c, head);
  } else if (head.path.rfind(static_prefix, 0) == 0) {
    serve_static(c, head, std::string_view(head.path).substr(static_prefix.size()));
  } else {
    answer(c, text_response(404, "Not found\n", head_only));
  }
}

void ZelkorServer::Impl::serve_page(Connection& c, const RequestHead& head) {
  bool head_only = head.method == "HEAD";
  auto host = head.header("host");
  if (host ? !valid_host(*host) : settings.public_url.empty()) {
    answer(c, text_response(400, "Bad Host header\n", head_only));
    return;
  }
  auto qt = query_value(head.query, "token");
  if (!page_allowed(qt ? std::optional<std::string_view>(*qt) : std::nullopt, settings.token)) {
    answer(c, text_response(403, "Forbidden: open the address that 'zelkor web' printed, with its token.\n", head_only));
    return;
  }
  std::string base = address_base(settings.public_url, "http", host.value_or(""));
  PageValues v;
  auto fs = query_value(head.query, "fontsize");
  v.font_size = font_size_from(fs ? std::optional<std::string_view>(*fs) : std::nullopt);
  v.websocket_url = websocket_address(base);
  v.static_url = static_address(base);
  v.app_name = settings.title;
  v.reconnect_grace_ms = limits().reconnect_grace_ms;
  std::string body;
  try {
    body = fill_template(page_template(), page_template_values(v));
  } catch (...) {
    log_exception("web_page");
    answer(c, text_response(500, "Internal error\n", head_only));
    return;
  }
  answer(c, response(200, "text/html; charset=utf-8", body, head_only,
                     {{"Content-Security-Policy", content_security_policy(v)}}));
}

void ZelkorServer::Impl::serve_static(Connection& c, const RequestHead& head, std::string_view name) {
  // The page's files are public code and say nothing about the session:
  // they need no token, so the token is sent to nothing but the websocket.
  bool head_only = head.method == "HEAD";
  bool hashed = false;
  auto asset = find_asset(name, &hashed);
  if (!asset) {
    answer(c, text_response(404, "Not found\n", head_only));
    return;
  }
  // A hashed name always means the same bytes: browsers keep it and never
  // ask again. A plain name may change with the program: asked again each time.
  std::string_view cache = hashed ? "public, max-age=31536000, immutable" : "no-cache";
  if (!asset->gzip.empty() && accepts_gzip(head)) {
    answer(c, response(200, asset->content_type, asset->gzip, head_only,
                       {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}}, cache));
  } else {
    answer(c, response(200, asset->content_type, asset->body, head_only,
                       {{"Vary", "Accept-Encoding"}}, cache));
  }
}

void ZelkorServer::Impl::handshake(Connection& c, const RequestHead& head) {
  const auto& st = settings;
  auto host = head.header("host");
  if (host && !valid_host(*host)) {
    answer(c, text_response(400, "Bad Host header\n"));
    return;
  }
  auto origin = head.header("origin");
  if (!origin_allowed(origin ? std::optional<std::string_view>(*origin) : std::nullopt, host.value_or(""),
                      st.public_url)) {
    debuglog::log("web: websocket refused: foreign Origin", debuglog::Level::WARNING);
    answer(c, text_response(403, "Origin not allowed\n"));
    return;
  }
  auto qt = query_value(head.query, "token");
  if (!has_token(qt ? std::optional<std::string_view>(*qt) : std::nullopt, st.token)) {
    debuglog::log("web: websocket refused: missing or wrong token", debuglog::Level::WARNING);
    answer(c, text_response(403, "Access token required\n"));
    return;
  }
  auto key = head.header("sec-websocket-key");
  if (!key || key->empty() || head.header("sec-websocket-version") != "13" || head.method != "GET") {
    answer(c, text_response(400, "Bad websocket handshake\n"));
    return;
  }
  auto size = resize_from_query(head.query);

  // The page that lost its connection comes back with its ticket.
  Session* resumed = nullptr;
  bool ticket_given = false;
  if (auto ticket = query_value(head.query, "ticket"); ticket && !ticket->empty()) {
    ticket_given = true;
    for (auto& [id, s] : sessions)
      if (!s->ending && tokens_equal(*ticket, s->ticket)) resumed = s.get();
  }
  std::unique_ptr<Session> fresh;
  if (!ticket_given) {
    if (stopping || count_open() >= static_cast<size_t>(st.limits.max_connections)) {
      answer(c, text_response(503, "Too many connections\n"));
      return;
    }
    fresh = std::make_unique<Session>();
    fresh->id = next_id++;
    fresh->size = size.value_or(DEFAULT_SIZE);
    try {
      fresh->ticket = generate_token();
      fresh->proc = AppProcess::start(st.command, app_env, fresh->size);
    } catch (const std::exception& e) {
      debuglog::log(std::string("web: cannot start the application: ") + e.what(), debuglog::Level::ERROR);
      fresh.reset();
    }
  }

  c.phase = Connection::Phase::WEBSOCKET;
  send(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              websocket_accept(*key) + "\r\n\r\n");
  if (ticket_given && !resumed) {
    close_ws(c, CLOSE_SESSION_GONE, "session ended", false);
    return;
  }
  if (!ticket_given && !fresh) {
    close_ws(c, CLOSE_ERROR, "cannot start the application", false);
    return;
  }
  // A client gone before its handshake's answer never learnt its ticket:
  // a session it started ends with the connection.
  if (c.dead) c.end_session = true;
  if (fresh) {
    debuglog::log("web: connection started application process " + std::to_string(fresh->proc->pid()));
    // The session lives in the table from here on; `s` names it there (ids
    // are never reused, so the key is new).
    const auto id = fresh->id;
    Session& s = *sessions.try_emplace(id, std::move(fresh)).first->second;
    uint32_t exit_events = 0;
    watch(s.proc->exit_fd(), tag(EXIT, s.id), exit_events, EPOLLIN);
    attach(s, c, std::nullopt);
  } else {
    debuglog::log("web: a page came back to application process " + std::to_string(resumed->proc->pid()));
    attach(*resumed, c, size);
  }
  open = count_open();
  live = sessions.size();
}

void ZelkorServer::Impl::on_ws_input(Connection& c) {
  while (!c.dead && !c.close_sent && !c.input_blocked) {
    FrameHeader h;
    HeaderStatus hs = parse_frame_header(c.in, &h);
    if (hs == HeaderStatus::INCOMPLETE) return;
    bool control = h.opcode >= 8;
    bool known = h.opcode <= OP_BINARY || (h.opcode >= OP_CLOSE && h.opcode <= OP_PONG);
    if (hs == HeaderStatus::INVALID || !h.masked || h.reserved_bits || !known ||
        (control && (!h.fin || h.length > 125))) {
      close_ws(c, CLOSE_PROTOCOL, "protocol error", true);
      return;
    }
    // A message over the limit is refused as soon as its size is announced,
    // before any of it is waited for.
    if (!control) {
      size_t so_far = h.opcode == OP_CONTINUATION ? c.message_bytes : 0;
      if (h.length > limits().max_message_bytes || so_far + h.length > limits().max_message_bytes) {
        debuglog::log("web: message over the size limit, closing the connection", debuglog::Level::WARNING);
        close_ws(c, CLOSE_TOO_BIG, "message too big", true);
        return;
      }
    }
    if (c.in.size() < h.size + h.length) return;
    std::string payload = c.in.substr(h.size, h.length);
    c.in.erase(0, h.size + h.length);
    unmask(payload.data(), payload.size(), h.mask);
    switch (h.opcode) {
      case OP_PING:
        send(c, make_frame(OP_PONG, payload));
        break;
      case OP_PONG:
        break;
      case OP_CLOSE: {
        // The page said goodbye (its tab closed or went elsewhere): its
        // session ends now; it will not come back.
        unsigned code = payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1])
                                            : CLOSE_NORMAL;
        close_ws(c, code >= 1000 && code < 5000 && code != 1005 && code != 1006 ? code : CLOSE_NORMAL, "", true);
        return;
      }
      default:
        on_message_part(c, session_of(c), h.opcode, h.fin, payload);
    }
  }
}

void ZelkorServer::Impl::on_message_part(Connection& c, Session* s, int opcode, bool fin, std::string& payload) {
  if (opcode == OP_TEXT || opcode == OP_BINARY) {
    c.message_opcode = opcode;
    c.message_bytes = 0;
    c.text.clear();
  } else if (c.message_opcode == 0) {
    return;  // a continuation of nothing
  }
  c.message_bytes += payload.size();
  if (c.message_opcode == OP_BINARY) {
    if (s) write_input(*s, c, payload.data(), payload.size());
  } else {
    c.text += payload;
    if (fin) {
      if (auto r = parse_resize(c.text); r && s) {
        s->size = *r;
        s->proc->resize(*r);
      }
      c.text.clear();
    }
  }
  if (fin) c.message_opcode = 0;
}

// --- sessions ---

Session* ZelkorServer::Impl::session_of(const Connection& c) {
  if (!c.session) return nullptr;
  auto it = sessions.find(c.session);
  return it == sessions.end() ? nullptr : it->second.get();
}

Connection* ZelkorServer::Impl::conn_of(const Session& s) {
  if (!s.conn) return nullptr;
  auto it = conns.find(s.conn);
  return it == conns.end() || it->second->dead ? nullptr : it->second.get();
}

size_t ZelkorServer::Impl::count_open() const {
  return static_cast<size_t>(std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return !s.second->ending; }));
}

void ZelkorServer::Impl::attach(Session& s, Connection& c, std::optional<Resize> size) {
  if (Connection* old = conn_of(s)) {
    // The page is back on a new connection while the old one still looked
    // open (a half-open socket): the old one goes, the session stays.
    old->session = 0;
    kill_conn(*old, false);
  }
  s.conn = c.id;
  c.session = s.id;
  send(c, make_frame(OP_TEXT, R"({"type":"session","ticket":")" + s.ticket + "\"}"));
  if (size && (size->cols != s.size.cols || size->rows != s.size.rows)) {
    s.size = *size;
    s.proc->resize(*size);
  } else if (size) {
    s.proc->redraw();
  }
  watch_pty(s);
}

void ZelkorServer::Impl::watch_pty(Session& s) {
  if (!s.pty_open) return;
  Connection* c = conn_of(s);
  // Without a page the output is read and dropped (the screen is drawn
  // anew when the page comes back); with one, it waits while the page's
  // queue is full.
  uint32_t want = (!c || c->queued() < limits().max_output_queue ? IN : 0u) | (s.pending_input.empty() ? 0u : OUT);
  watch(s.proc->terminal_fd(), tag(PTY, s.id), s.pty_events, want);
}

void ZelkorServer::Impl::on_pty_event(Session& s, uint32_t ev) {
  if (ev & EPOLLOUT) flush_input(s);
  if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_pty(s);
}

void ZelkorServer::Impl::read_pty(Session& s) {
  if (!s.pty_open) return;
  char buf[READ_CHUNK];
  while (true) {
    Connection* c = conn_of(s);
    if (c && c->queued() >= limits().max_output_queue) break;
    ssize_t n = read(s.proc->terminal_fd(), buf, sizeof buf);
    if (n > 0) {
      if (c) send(*c, make_frame(OP_BINARY, std::string_view(buf, static_cast<size_t>(n))));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // EIO: nothing holds the terminal any more.
    watch(s.proc->terminal_fd(), tag(PTY, s.id), s.pty_events, 0);
    s.pty_open = false;
    return;
  }
  watch_pty(s);
}

void ZelkorServer::Impl::write_input(Session& s, Connection& c, const char* data, size_t len) {
  if (s.ending || !s.pty_open) return;
  if (s.pending_input.empty()) {
    ssize_t n = write(s.proc->terminal_fd(), data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
    }
  }
  if (len == 0) return;
  s.pending_input.append(data, len);
  if (s.pending_input.size() > MAX_PENDING_INPUT && !c.input_blocked) {
    // The page waits (its socket is not read) until the application reads.
    c.input_blocked = true;
    c.input_blocked_since = Clock::now();
    watch_conn(c);
  }
  watch_pty(s);
}

void ZelkorServer::Impl::flush_input(Session& s) {
  while (!s.pending_input.empty()) {
    ssize_t n = write(s.proc->terminal_fd(), s.pending_input.data(), s.pending_input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) s.pending_input.clear();
      break;
    }
    s.pending_input.erase(0, static_cast<size_t>(n));
  }
  Connection* c = conn_of(s);
  if (c && c->input_blocked && s.pending_input.size() <= MAX_PENDING_INPUT) {
    c->input_blocked = false;
    watch_conn(*c);
    on_ws_input(*c);  // frames already received
  }
  watch_pty(s);
}

void ZelkorServer::Impl::end_session(Session& s) {
  if (s.ending) return;
  s.ending = true;
  s.pending_input.clear();
  s.proc->request_end();
  open = count_open();
}

void ZelkorServer::Impl::detach(Session& s, bool end) {
  s.conn = 0;
  s.detached_at = Clock::now();
  if (end || limits().reconnect_grace_ms <= 0 || stopping) end_session(s);
  watch_pty(s);
}

void ZelkorServer::Impl::on_exit_event(Session& s) {
  read_pty(s);
  int status = s.proc->wait();
  debuglog::log("web: application process " + std::to_string(s.proc->pid()) + " ended with status " +
                std::to_string(status));
  // The application's own end closes the page's socket normally.
  if (Connection* c = conn_of(s)) {
    c->session = 0;
    close_ws(*c, CLOSE_NORMAL, "", true);
  }
  epoll_ctl(epfd, EPOLL_CTL_DEL, s.proc->exit_fd(), nullptr);
  watch(s.proc->terminal_fd(), tag(PTY, s.id), s.pty_events, 0);
  sessions.erase(s.id);
  live = sessions.size();
  open = count_open();
}

// --- the public face ---

ZelkorServer::ZelkorServer(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

ZelkorServer::~ZelkorServer() { stop(); }

void ZelkorServer::start() {
  auto& s = impl_->settings;
  if (s.port < 0 || s.port > 65535)
    throw StartError("Error: port " + std::to_string(s.port) + " is out of range (1-65535)");
  if (s.command.empty()) throw StartError("Error: no application to serve");

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, s.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(s.port));
    addr_len = sizeof *v4;
  } else if (inet_pton(AF_INET6, s.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(s.port));
    addr_len = sizeof *v6;
  } else {
    throw StartError("Error: cannot listen on " + s.host + ": not an IP address");
  }
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw StartError(std::string("Error: cannot open a socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    int err = errno;
    close(fd);
    if (err == EADDRINUSE) throw StartError("Error: port " + std::to_string(s.port) + " is already in use");
    throw StartError("Error: cannot listen on " + host_text(s.host, s.port) + ": " + std::strerror(err));
  }
  if (listen(fd, 512) != 0) {
    int err = errno;
    close(fd);
    throw StartError("Error: cannot listen on " + host_text(s.host, s.port) + ": " + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  impl_->listen_fd = fd;
  impl_->epfd = epoll_create1(EPOLL_CLOEXEC);
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->epfd < 0 || impl_->wake_fd < 0)
    throw StartError(std::string("Error: cannot start the server: ") + std::strerror(errno));
  uint32_t wake_events = 0;
  impl_->watch(fd, tag(LISTENER, 0), impl_->listen_events, EPOLLIN);
  impl_->watch(impl_->wake_fd, tag(WAKE, 0), wake_events, EPOLLIN);
  impl_->loop_thread = std::thread([impl = impl_.get()] {
    try {
      impl->run();
    } catch (...) {
      log_exception("web_server");
    }
  });
}

void ZelkorServer::stop() {
  if (!impl_ || !impl_->loop_thread.joinable()) return;
  impl_->stop_asked = true;
  uint64_t one = 1;
  ssize_t ignored = write(impl_->wake_fd, &one, sizeof one);
  (void)ignored;
  // The loop ends every application (and what it started) and returns once
  // they are all gone.
  impl_->loop_thread.join();
}

int ZelkorServer::port() const { return impl_->port; }
const ServerSettings& ZelkorServer::settings() const { return impl_->settings; }
const std::string& ZelkorServer::forced_url() const { return impl_->settings.public_url; }
size_t ZelkorServer::live_sessions() const { return impl_->live; }
size_t ZelkorServer::open_sessions() const { return impl_->open; }

std::vector<std::string> build_app_cmd() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw StartError("Error: cannot find this program's executable: " + ec.message());
  return {self.string()};
}

std::unique_ptr<ZelkorServer> build_server(int port, const std::string& public_url, const std::string& host) {
  ServerSettings s;
  s.port = port;
  s.host = host;
  s.title = "Zelkor";
  if (!public_url.empty()) {
    std::string why;
    auto url = parse_public_url(public_url, &why);
    if (!url) throw StartError("Error: invalid public URL '" + public_url + "': " + why);
    s.public_url = *url;
  }
  // Taken out of the environment at once: every process of a session is
  // forked from this one and the model's commands could read it there.
  if (auto fixed = take_token_variable()) {
    std::string why;
    auto token = token_from_env(*fixed, &why);
    if (!token) throw StartError("Error: " + why);
    s.token = *token;
  } else {
    s.token = generate_token();
  }
  s.command = build_app_cmd();
  return std::make_unique<ZelkorServer>(std::move(s));
}

}  // namespace zelkor::web
