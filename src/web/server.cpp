#include "web/server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "core/debuglog.h"
#include "core/system_library.h"
#include "web/access.h"
#include "web/address.h"
#include "web/app_process.h"
#include "web/assets.h"
#include "web/frames.h"
#include "web/page.h"

extern char** environ;

namespace zelkor::web {
namespace {

// civetweb is opened when the server starts (system_library.h): no other
// command loads it. Every call into it goes through this table.
#define ZELKOR_CIVETWEB_FUNCTIONS(X)                                                                 \
  X(get_header) X(get_cookie) X(get_request_info) X(response_header_start) X(response_header_add) \
  X(response_header_send) X(write) X(websocket_write) X(set_user_connection_data)                  \
  X(get_user_connection_data) X(init_library) X(start2) X(exit_library) X(set_request_handler)     \
  X(set_websocket_handler) X(stop)

struct Civetweb {
#define ZELKOR_CIVETWEB_MEMBER(name) decltype(&::mg_##name) name = nullptr;
  ZELKOR_CIVETWEB_FUNCTIONS(ZELKOR_CIVETWEB_MEMBER)
#undef ZELKOR_CIVETWEB_MEMBER
};

std::mutex g_civetweb_mutex;
std::atomic<const Civetweb*> g_civetweb{nullptr};

// Opens the library once; the message of the failure otherwise.
const Civetweb* load_civetweb(std::string* error) {
  if (auto* loaded = g_civetweb.load(std::memory_order_acquire)) return loaded;
  std::lock_guard lock(g_civetweb_mutex);
  if (auto* loaded = g_civetweb.load(std::memory_order_relaxed)) return loaded;
  void* lib = system_library::open(ZELKOR_CIVETWEB_SONAME, error);
  if (!lib) return nullptr;
  static Civetweb table;
#define ZELKOR_CIVETWEB_BIND(name)                                                              \
  table.name = reinterpret_cast<decltype(table.name)>(system_library::symbol(lib, "mg_" #name, error)); \
  if (!table.name) return nullptr;
  ZELKOR_CIVETWEB_FUNCTIONS(ZELKOR_CIVETWEB_BIND)
#undef ZELKOR_CIVETWEB_BIND
  g_civetweb.store(&table, std::memory_order_release);
  return &table;
}

// The table for code that runs once the server has started.
const Civetweb& civetweb() { return *g_civetweb.load(std::memory_order_acquire); }

constexpr Resize DEFAULT_SIZE{80, 24};
// Keystrokes the application has not read yet; past this the page's input
// waits (the socket is not read), so a flood cannot grow the server.
constexpr size_t MAX_PENDING_INPUT = 256 * 1024;
constexpr size_t OUTPUT_CHUNK = 32 * 1024;

// Websocket close codes.
constexpr unsigned CLOSE_NORMAL = 1000;
constexpr unsigned CLOSE_TOO_BIG = 1009;
constexpr unsigned CLOSE_POLICY = 1008;
constexpr unsigned CLOSE_ERROR = 1011;

std::optional<std::string> header(const mg_connection* c, const char* name) {
  const char* v = civetweb().get_header(c, name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> cookie(const mg_connection* c, const std::string& name) {
  const char* all = civetweb().get_header(c, "Cookie");
  if (!all) return std::nullopt;
  char buf[256];
  int n = civetweb().get_cookie(all, name.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string query_of(const mg_connection* c) {
  const char* q = civetweb().get_request_info(c)->query_string;
  return q ? q : "";
}

struct Header {
  const char* name;
  std::string value;
};

void respond(mg_connection* c, int status, std::string_view type, std::string_view body,
             std::initializer_list<Header> extra = {}) {
  bool head = std::strcmp(civetweb().get_request_info(c)->request_method, "HEAD") == 0;
  civetweb().response_header_start(c, status);
  civetweb().response_header_add(c, "Content-Type", std::string(type).c_str(), -1);
  civetweb().response_header_add(c, "Content-Length", std::to_string(body.size()).c_str(), -1);
  civetweb().response_header_add(c, "Cache-Control", "no-store", -1);
  civetweb().response_header_add(c, "Referrer-Policy", "no-referrer", -1);
  civetweb().response_header_add(c, "X-Content-Type-Options", "nosniff", -1);
  for (const auto& h : extra) civetweb().response_header_add(c, h.name, h.value.c_str(), -1);
  civetweb().response_header_send(c);
  if (!head && !body.empty()) civetweb().write(c, body.data(), body.size());
}

void respond_text(mg_connection* c, int status, std::string_view text) {
  respond(c, status, "text/plain; charset=utf-8", text);
}

// A refused websocket handshake: civetweb has not answered yet at this
// point, so the answer is written whole.
void refuse_handshake(const mg_connection* c, int status, const char* reason, std::string_view text) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(text);
  civetweb().write(const_cast<mg_connection*>(c), r.data(), r.size());
}

std::string host_text(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

class Session;

struct ZelkorServer::Impl {
  ServerSettings settings;
  mg_context* ctx = nullptr;
  int port = 0;
  std::vector<std::string> app_env;

  mutable std::mutex mu;
  std::list<std::shared_ptr<Session>> sessions;
  bool stopping = false;

  explicit Impl(ServerSettings s) : settings(std::move(s)), app_env(app_environment(environ)) {}

  void reap_finished_locked();
  std::shared_ptr<Session> admit(const mg_connection* c);

  // civetweb callbacks
  static int on_request(mg_connection* c, void* self);
  static int on_ws_connect(const mg_connection* c, void* self);
  static void on_ws_ready(mg_connection* c, void* self);
  static int on_ws_data(mg_connection* c, int bits, char* data, size_t len, void* self);
  static void on_ws_close(const mg_connection* c, void* self);
  static void on_connection_close(const mg_connection* c);
  static int on_log(const mg_connection* c, const char* message);

  void serve_page(mg_connection* c);
  void serve_static(mg_connection* c, std::string_view name);
};

// One browser connection and its application process. The websocket's
// worker thread delivers frames and the close; the relay thread owns the
// process's output and its end.
class Session {
 public:
  Session(ZelkorServer::Impl& server, Resize size) : server_(server), size_(size) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Session() {
    if (relay_.joinable()) relay_.join();
    if (wake_ >= 0) close(wake_);
  }

  // The handshake is done: start the application and the relay.
  void attach(mg_connection* c) {
    {
      std::lock_guard lk(conn_mu_);
      conn_ = c;
    }
    try {
      proc_ = AppProcess::start(server_.settings.command, server_.app_env, size_);
    } catch (const std::exception& e) {
      debuglog::log(std::string("web: cannot start the application: ") + e.what(), debuglog::Level::ERROR);
      close_socket(CLOSE_ERROR, "cannot start the application");
      finished_ = true;
      return;
    }
    debuglog::log("web: connection started application process " + std::to_string(proc_->pid()));
    relay_ = std::thread([this] { relay(); });
  }

  // One frame from the page; false closes the connection.
  bool on_frame(int bits, const char* data, size_t len) {
    int opcode = bits & 0x0f;
    bool fin = (bits & 0x80) != 0;
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT || opcode == MG_WEBSOCKET_OPCODE_BINARY) {
      message_opcode_ = opcode;
      message_bytes_ = 0;
      text_.clear();
    } else if (opcode != MG_WEBSOCKET_OPCODE_CONTINUATION || message_opcode_ == 0) {
      return true;  // pings, pongs and the close are civetweb's
    }
    message_bytes_ += len;
    if (message_bytes_ > server_.settings.limits.max_message_bytes) {
      debuglog::log("web: message over the size limit, closing the connection", debuglog::Level::WARNING);
      close_socket(CLOSE_TOO_BIG, "message too big");
      end();
      return false;
    }
    if (message_opcode_ == MG_WEBSOCKET_OPCODE_BINARY) {
      if (!write_input(data, len)) {
        close_socket(CLOSE_POLICY, "input not read");
        end();
        return false;
      }
    } else {
      text_.append(data, len);
      if (fin) {
        if (auto r = parse_resize(text_); r && proc_) proc_->resize(*r);
        text_.clear();
      }
    }
    if (fin) message_opcode_ = 0;
    return true;
  }

  // The connection has closed (either side): the relay stops using it and
  // the application is ended.
  void on_closed() {
    {
      std::lock_guard lk(conn_mu_);
      if (socket_closed_) return;
      conn_ = nullptr;
      socket_closed_ = true;
    }
    if (!proc_) finished_ = true;
    end();
  }

  // Asks the relay to end the application.
  void end() {
    end_requested_ = true;
    uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
  }

  bool done() {
    std::lock_guard lk(conn_mu_);
    return socket_closed_ && finished_;
  }

 private:
  bool send(int opcode, const char* data, size_t len) {
    std::lock_guard lk(conn_mu_);
    if (!conn_ || output_broken_) return false;
    if (civetweb().websocket_write(conn_, opcode, data, len) <= 0) output_broken_ = true;
    return !output_broken_;
  }

  void close_socket(unsigned code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    payload += reason;
    send(MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload.data(), payload.size());
  }

  // Writes keystrokes to the terminal, queueing what it does not take now.
  bool write_input(const char* data, size_t len) {
    std::unique_lock lk(in_mu_);
    if (process_ended_ || !proc_) return true;
    if (pending_.empty()) {
      ssize_t n = write(proc_->terminal_fd(), data, len);
      if (n > 0) {
        data += n;
        len -= static_cast<size_t>(n);
      }
    }
    if (len == 0) return true;
    pending_.append(data, len);
    uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
    // Past the limit the page waits until the application reads; an
    // application that reads nothing for the request time out loses the page.
    auto give_up = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(server_.settings.limits.request_timeout_ms);
    while (pending_.size() > MAX_PENDING_INPUT && !process_ended_) {
      if (in_cv_.wait_until(lk, give_up) == std::cv_status::timeout) return false;
    }
    return true;
  }

  void flush_input() {
    std::lock_guard lk(in_mu_);
    while (!pending_.empty()) {
      ssize_t n = write(proc_->terminal_fd(), pending_.data(), pending_.size());
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EINTR) pending_.clear();
        break;
      }
      pending_.erase(0, static_cast<size_t>(n));
    }
    in_cv_.notify_all();
  }

  bool has_pending() {
    std::lock_guard lk(in_mu_);
    return !pending_.empty();
  }

  // Reads what the terminal has; false once it has nothing more to give.
  bool read_output(std::vector<char>& buf) {
    while (true) {
      ssize_t n = read(proc_->terminal_fd(), buf.data(), buf.size());
      if (n > 0) {
        // A page that stopped taking output is treated as gone.
        if (!send(MG_WEBSOCKET_OPCODE_BINARY, buf.data(), static_cast<size_t>(n))) end_requested_ = true;
        if (static_cast<size_t>(n) < buf.size()) return true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;  // EIO: nothing holds the terminal any more
    }
  }

  void relay() {
    debuglog::set_thread_name("web-relay");
    std::vector<char> buf(OUTPUT_CHUNK);
    bool output_open = true;
    bool end_sent = false;
    while (true) {
      pollfd fds[3] = {
          {output_open ? proc_->terminal_fd() : -1, static_cast<short>(POLLIN | (has_pending() ? POLLOUT : 0)), 0},
          {proc_->exit_fd(), POLLIN, 0},
          {wake_, POLLIN, 0},
      };
      if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if (fds[2].revents & POLLIN) {
        uint64_t v;
        ssize_t ignored = read(wake_, &v, sizeof v);
        (void)ignored;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) output_open = read_output(buf) && !(fds[0].revents & POLLERR);
      if (fds[0].revents & POLLOUT) flush_input();
      if (end_requested_ && !end_sent) {
        proc_->request_end();
        end_sent = true;
      }
      if (fds[1].revents & POLLIN) {
        if (output_open) read_output(buf);
        break;
      }
    }
    int status = proc_->wait();
    debuglog::log("web: application process " + std::to_string(proc_->pid()) + " ended with status " +
                  std::to_string(status));
    {
      std::lock_guard lk(in_mu_);
      process_ended_ = true;
      pending_.clear();
    }
    in_cv_.notify_all();
    // The application's own end closes the page's socket normally.
    close_socket(CLOSE_NORMAL, "");
    std::lock_guard lk(conn_mu_);
    finished_ = true;
  }

  ZelkorServer::Impl& server_;
  Resize size_;
  std::unique_ptr<AppProcess> proc_;
  std::thread relay_;
  int wake_ = -1;
  std::atomic<bool> end_requested_{false};

  // The connection, used by the relay until the close.
  std::mutex conn_mu_;
  mg_connection* conn_ = nullptr;
  bool socket_closed_ = false;
  bool output_broken_ = false;
  std::atomic<bool> finished_{false};

  // Keystrokes waiting for the application.
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  std::string pending_;
  bool process_ended_ = false;

  // The message being received (worker thread only).
  int message_opcode_ = 0;
  size_t message_bytes_ = 0;
  std::string text_;
};

void ZelkorServer::Impl::reap_finished_locked() {
  sessions.remove_if([](const std::shared_ptr<Session>& s) { return s->done(); });
}

std::shared_ptr<Session> ZelkorServer::Impl::admit(const mg_connection* c) {
  auto size = resize_from_query(query_of(c)).value_or(DEFAULT_SIZE);
  std::lock_guard lk(mu);
  reap_finished_locked();
  if (stopping || sessions.size() >= static_cast<size_t>(settings.limits.max_connections)) return nullptr;
  auto s = std::make_shared<Session>(*this, size);
  sessions.push_back(s);
  return s;
}

int ZelkorServer::Impl::on_ws_connect(const mg_connection* c, void* self) {
  auto* impl = static_cast<Impl*>(self);
  const auto& st = impl->settings;
  auto host = header(c, "Host");
  if (host && !valid_host(*host)) {
    refuse_handshake(c, 400, "Bad Request", "Bad Host header\n");
    return 1;
  }
  auto origin = header(c, "Origin");
  if (!origin_allowed(origin ? std::optional<std::string_view>(*origin) : std::nullopt, host.value_or(""),
                      st.public_url)) {
    debuglog::log("web: websocket refused: foreign Origin", debuglog::Level::WARNING);
    refuse_handshake(c, 403, "Forbidden", "Origin not allowed\n");
    return 1;
  }
  auto qt = query_value(query_of(c), "token");
  auto ct = cookie(c, token_cookie_name(impl->port));
  if (!has_token(qt, ct, st.token)) {
    debuglog::log("web: websocket refused: missing or wrong token", debuglog::Level::WARNING);
    refuse_handshake(c, 403, "Forbidden", "Access token required\n");
    return 1;
  }
  auto session = impl->admit(c);
  if (!session) {
    refuse_handshake(c, 503, "Service Unavailable", "Too many connections\n");
    return 1;
  }
  // The connection holds its own reference: the registry may let go of a
  // finished session while civetweb still has callbacks to make for it.
  civetweb().set_user_connection_data(c, new std::shared_ptr<Session>(std::move(session)));
  return 0;
}

namespace {
Session* session_of(const mg_connection* c) {
  auto* held = static_cast<std::shared_ptr<Session>*>(civetweb().get_user_connection_data(c));
  return held ? held->get() : nullptr;
}
}  // namespace

void ZelkorServer::Impl::on_ws_ready(mg_connection* c, void*) {
  if (Session* s = session_of(c)) s->attach(c);
}

int ZelkorServer::Impl::on_ws_data(mg_connection* c, int bits, char* data, size_t len, void*) {
  Session* s = session_of(c);
  return s && s->on_frame(bits, data, len) ? 1 : 0;
}

void ZelkorServer::Impl::on_ws_close(const mg_connection* c, void*) {
  if (Session* s = session_of(c)) s->on_closed();
}

void ZelkorServer::Impl::on_connection_close(const mg_connection* c) {
  // Every connection passes here, also a websocket whose handshake failed
  // after it was admitted; the connection's reference ends here.
  if (auto* held = static_cast<std::shared_ptr<Session>*>(civetweb().get_user_connection_data(c))) {
    (*held)->on_closed();
    civetweb().set_user_connection_data(c, nullptr);
    delete held;
  }
}

int ZelkorServer::Impl::on_log(const mg_connection*, const char* message) {
  debuglog::log(std::string("web: ") + message, debuglog::Level::WARNING);
  return 1;
}

int ZelkorServer::Impl::on_request(mg_connection* c, void* self) {
  auto* impl = static_cast<Impl*>(self);
  const mg_request_info* ri = civetweb().get_request_info(c);
  std::string_view method = ri->request_method;
  if (method != "GET" && method != "HEAD") {
    respond_text(c, 405, "Method not allowed\n");
    return 405;
  }
  std::string_view uri = ri->local_uri ? ri->local_uri : "";
  std::string static_prefix = std::string(STATIC_PATH) + "/";
  if (uri == "/") {
    impl->serve_page(c);
  } else if (uri.substr(0, static_prefix.size()) == static_prefix) {
    impl->serve_static(c, uri.substr(static_prefix.size()));
  } else {
    respond_text(c, 404, "Not found\n");
  }
  return 1;
}

void ZelkorServer::Impl::serve_page(mg_connection* c) {
  const mg_request_info* ri = civetweb().get_request_info(c);
  auto host = header(c, "Host");
  if (host ? !valid_host(*host) : settings.public_url.empty()) {
    respond_text(c, 400, "Bad Host header\n");
    return;
  }
  std::string query = query_of(c);
  auto qt = query_value(query, "token");
  auto ct = cookie(c, token_cookie_name(port));
  std::string base = address_base(settings.public_url, ri->is_ssl ? "https" : "http", host.value_or(""));
  switch (page_access(qt, ct, settings.token)) {
    case PageAccess::REFUSE:
      respond_text(c, 403, "Forbidden: open the address that 'zelkor web' printed, with its token.\n");
      return;
    case PageAccess::REDIRECT: {
      // The token moves into a cookie, and out of the address bar and the
      // browser's history; the other parameters (fontsize) stay.
      std::string rest = query_without_token(query);
      std::string location = settings.public_url + "/" + (rest.empty() ? "" : "?" + rest);
      std::string cookie_value = token_cookie_name(port) + "=" + settings.token + "; Path=/; HttpOnly; SameSite=Strict";
      if (base.rfind("https", 0) == 0) cookie_value += "; Secure";
      respond(c, 303, "text/plain; charset=utf-8", "", {{"Location", location}, {"Set-Cookie", cookie_value}});
      return;
    }
    case PageAccess::SERVE:
      break;
  }
  PageValues v;
  auto fs = query_value(query, "fontsize");
  v.font_size = font_size_from(fs ? std::optional<std::string_view>(*fs) : std::nullopt);
  v.websocket_url = websocket_address(base);
  v.static_url = static_address(base);
  v.app_name = settings.title;
  std::string body;
  try {
    body = fill_template(page_template(), page_template_values(v));
  } catch (...) {
    log_exception("web_page");
    respond_text(c, 500, "Internal error\n");
    return;
  }
  respond(c, 200, "text/html; charset=utf-8", body, {{"Content-Security-Policy", content_security_policy(v)}});
}

void ZelkorServer::Impl::serve_static(mg_connection* c, std::string_view name) {
  auto qt = query_value(query_of(c), "token");
  auto ct = cookie(c, token_cookie_name(port));
  if (!has_token(qt, ct, settings.token)) {
    respond_text(c, 403, "Forbidden\n");
    return;
  }
  auto asset = find_asset(name);
  if (!asset) {
    respond_text(c, 404, "Not found\n");
    return;
  }
  respond(c, 200, asset->content_type, asset->body);
}

ZelkorServer::ZelkorServer(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

ZelkorServer::~ZelkorServer() { stop(); }

void ZelkorServer::start() {
  auto& s = impl_->settings;
  if (s.port < 0 || s.port > 65535)
    throw StartError("Error: port " + std::to_string(s.port) + " is out of range (1-65535)");
  if (s.command.empty()) throw StartError("Error: no application to serve");

  // Binding once here gives the user the system's own reason (the port is
  // in use, or needs privileges), and picks the port when 0 was asked for.
  int port = s.port;
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, s.host.c_str(), &addr.sin_addr) != 1) {
      close(fd);
      throw StartError("Error: cannot listen on " + s.host + ": not an IPv4 address");
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      close(fd);
      if (err == EADDRINUSE) throw StartError("Error: port " + std::to_string(port) + " is already in use");
      throw StartError("Error: cannot listen on " + host_text(s.host, port) + ": " + std::strerror(err));
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    close(fd);
  }

  std::string listening = host_text(s.host, port);
  std::string threads = std::to_string(s.limits.max_connections + 8);
  std::string head = std::to_string(s.limits.max_request_head);
  std::string request_timeout = std::to_string(s.limits.request_timeout_ms);
  std::string ping = std::to_string(s.limits.ping_interval_ms);
  const char* options[] = {
      "listening_ports", listening.c_str(),
      "num_threads", threads.c_str(),
      "tcp_nodelay", "1",
      "max_request_size", head.c_str(),
      "request_timeout_ms", request_timeout.c_str(),
      "websocket_timeout_ms", ping.c_str(),
      "enable_websocket_ping_pong", "yes",
      "enable_keep_alive", "no",
      "enable_directory_listing", "no",
      // No cross-origin answers: civetweb would otherwise answer every
      // preflight with "Access-Control-Allow-Origin: *" itself.
      "access_control_allow_origin", "",
      nullptr,
  };
  mg_callbacks callbacks{};
  callbacks.log_message = &Impl::on_log;
  callbacks.connection_close = &Impl::on_connection_close;
  char error_text[256] = "";
  unsigned error_code = 0;
  mg_error_data error{&error_code, error_text, sizeof error_text};
  mg_init_data init{&callbacks, impl_.get(), options};
  std::string why;
  if (!load_civetweb(&why)) throw StartError("Error: cannot load the web server library: " + why);
  civetweb().init_library(0);
  impl_->port = port;
  impl_->ctx = civetweb().start2(&init, &error);
  if (!impl_->ctx) {
    civetweb().exit_library();
    throw StartError("Error: cannot listen on " + listening + ": " + (error_text[0] ? error_text : "unknown error"));
  }
  civetweb().set_request_handler(impl_->ctx, "/", &Impl::on_request, impl_.get());
  civetweb().set_websocket_handler(impl_->ctx, std::string(WEBSOCKET_PATH).c_str(), &Impl::on_ws_connect,
                           &Impl::on_ws_ready, &Impl::on_ws_data, &Impl::on_ws_close, impl_.get());
}

void ZelkorServer::stop() {
  if (!impl_ || !impl_->ctx) return;
  std::list<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    for (auto& s : impl_->sessions) s->end();
  }
  // Closes every connection; the close handlers run before it returns.
  civetweb().stop(impl_->ctx);
  impl_->ctx = nullptr;
  civetweb().exit_library();
  {
    std::lock_guard lk(impl_->mu);
    all.swap(impl_->sessions);
  }
  // Each session's destructor waits for its relay, which waits for the
  // application and everything it started to end.
  all.clear();
}

int ZelkorServer::port() const { return impl_->port; }
const ServerSettings& ZelkorServer::settings() const { return impl_->settings; }
const std::string& ZelkorServer::forced_url() const { return impl_->settings.public_url; }

size_t ZelkorServer::live_sessions() const {
  std::lock_guard lk(impl_->mu);
  impl_->reap_finished_locked();
  return impl_->sessions.size();
}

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
  if (const char* fixed = std::getenv(TOKEN_ENV); fixed && *fixed) {
    std::string why;
    auto token = token_from_env(fixed, &why);
    if (!token) throw StartError("Error: " + why);
    s.token = *token;
  } else {
    s.token = generate_token();
  }
  s.command = build_app_cmd();
  return std::make_unique<ZelkorServer>(std::move(s));
}

}  // namespace zelkor::web
