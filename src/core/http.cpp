#include "core/http.h"

#include <curl/curl.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/debuglog.h"
#include "core/version.h"

namespace zelkor::http {
namespace {

std::once_flag g_curl_init;

bool g_ca_dir_only = false;

}  // namespace

void global_init() {
  std::call_once(g_curl_init, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Certificates are verified against the system's trust store. With
    // OpenSSL, a CA bundle file is parsed whole (every certificate in it) on
    // each new TLS connection, several times the cost of the handshake
    // itself; the hashed CA directory that the same store provides is looked
    // up by issuer, so only the certificates a server's chain needs are read.
    // Same trust, far less work: use the directory alone when libcurl was
    // built with one.
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    g_ca_dir_only = v && v->age >= CURLVERSION_SEVENTH && v->capath && *v->capath && v->ssl_version &&
                    std::string_view(v->ssl_version).starts_with("OpenSSL");
  });
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

// Everything one transfer needs while curl runs it.
struct Transfer {
  const Request* request;
  const Callbacks* callbacks;
  CURL* curl = nullptr;  // lets the head callback see the address after redirects
  Head head;
  bool head_delivered = false;
  bool stopped_by_callback = false;
  bool redirect_limit_hit = false;
  long pending_status = 0;
  Headers pending_headers;
  char error_buffer[CURL_ERROR_SIZE] = {0};
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool deliver_head(Transfer& t) {
  if (t.head_delivered) return true;
  t.head_delivered = true;
  t.head.status = t.pending_status;
  t.head.headers = std::move(t.pending_headers);
  char* effective = nullptr;
  if (t.curl && curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    t.head.final_url = effective;
  if (t.callbacks->on_head && !t.callbacks->on_head(t.head)) {
    t.stopped_by_callback = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t nitems, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (first, after a redirect, or after "100 Continue").
    t.pending_headers.clear();
    t.pending_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t.pending_status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  std::string trimmed = trim(line);
  if (trimmed.empty()) {
    // End of a head. Informational heads and redirects that curl follows are
    // not the final one.
    if (t.pending_status >= 100 && t.pending_status < 200) return n;
    bool location = false;
    for (auto& h : t.pending_headers)
      if (h.first == "location") location = true;
    if (t.request->follow_redirects && is_redirect(t.pending_status) && location) return n;
    return deliver_head(t) ? n : 0;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string::npos)
    t.pending_headers.emplace_back(lower(trimmed.substr(0, colon)), trim(std::string_view(trimmed).substr(colon + 1)));
  return n;
}

size_t on_write(char* data, size_t size, size_t nmemb, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  if (!t.head_delivered && !deliver_head(t)) return 0;
  if (t.callbacks->on_data && !t.callbacks->on_data(std::string_view(data, n))) {
    t.stopped_by_callback = true;
    return 0;
  }
  return n;
}

int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(userp);
  if (t.callbacks->should_stop && t.callbacks->should_stop()) {
    t.stopped_by_callback = true;
    return 1;
  }
  return 0;
}

ErrorKind classify(CURLcode code, bool head_received) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::connect;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // Closed or reset before any response head: the request never got an
      // answer, which callers treat like a refused connection.
      return head_received ? ErrorKind::transport : ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::too_many_redirects;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::cancelled;
    default:
      return ErrorKind::transport;
  }
}

}  // namespace

struct ConnectionPool::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<ConnectionPool::Impl*>(userp)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<ConnectionPool::Impl*>(userp)->locks[data].unlock();
}
}  // namespace

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionPool::~ConnectionPool() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

void* ConnectionPool::handle() const { return impl_->share; }

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.first == name) return h.second;
  return std::nullopt;
}

namespace {
// One transfer on the calling thread. A failure is returned in `error`
// instead of thrown: the stream's thread hands it to the loop as it is, and
// a stream stopped at its end (the usual case: the caller has read the end
// marker) then costs no exception.
Head run_transfer(const Request& request, const Callbacks& callbacks, std::optional<HttpError>& error) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) {
    error.emplace(ErrorKind::transport, false, "cannot create an HTTP handle");
    return {};
  }
  Transfer t;
  t.request = &request;
  t.callbacks = &callbacks;
  t.curl = curl;
  curl_slist* header_list = nullptr;
  for (const auto& [k, v] : request.headers) header_list = curl_slist_append(header_list, (k + ": " + v).c_str());
  // curl adds "Expect: 100-continue" to large bodies; servers answer faster without it.
  header_list = curl_slist_append(header_list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  if (g_ca_dir_only) curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  // Every request names the program; a "User-Agent" in the request's headers wins.
  static const std::string user_agent = std::string("zelkor/") + ZELKOR_VERSION;
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Fewer, larger pieces of a fast stream (curl reads 16 KiB at a time otherwise).
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  // The pool is kept alive by the request for the whole transfer.
  if (request.pool) curl_easy_setopt(curl, CURLOPT_SHARE, request.pool->handle());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // Proxies are explicit: an empty CURLOPT_PROXY stops curl from reading
  // http_proxy and friends on its own.
  curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout * 1000));
  // "Each other wait": the transfer fails when no byte moves for that long.
  long idle = std::max(1L, static_cast<long>(request.timeout + 0.999));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idle);
  if (request.total_timeout > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout * 1000));
  if (request.decode_content) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode code = curl_easy_perform(curl);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) t.head.final_url = effective;
  if (code == CURLE_OK && !t.head_delivered) {
    // A body-less answer: the head ends the transfer.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (!t.pending_status) t.pending_status = status;
    deliver_head(t);
  }
  std::string message = t.error_buffer[0] ? t.error_buffer : curl_easy_strerror(code);
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);

  if (code == CURLE_OK && t.stopped_by_callback) {
    error.emplace(ErrorKind::cancelled, t.head_delivered, "cancelled");
  } else if (code != CURLE_OK) {
    ErrorKind kind = t.stopped_by_callback ? ErrorKind::cancelled : classify(code, t.head_delivered);
    if (code == CURLE_WRITE_ERROR && t.stopped_by_callback) kind = ErrorKind::cancelled;
    error.emplace(kind, t.head_delivered, message);
  }
  return std::move(t.head);
}
}  // namespace

Head perform(const Request& request, const Callbacks& callbacks) {
  std::optional<HttpError> error;
  Head head = run_transfer(request, callbacks, error);
  if (error) throw *error;
  return head;
}

std::pair<Head, std::string> fetch_text(const Request& request) {
  std::string body;
  Callbacks cb;
  cb.on_data = [&](std::string_view d) {
    body.append(d);
    return true;
  };
  Head head = perform(request, cb);
  return {std::move(head), std::move(body)};
}

// ---------------------------------------------------------------------------
// Streams: the transfer thread fills a queue; coroutines on the loop drain it.

struct HttpStream::State {
  asio::any_io_executor loop;
  // Lives on the loop side only: the transfer thread may hold the state after
  // the stream and its event loop are gone, and a timer must not outlive the
  // loop it was made on. The stream's destructor drops it.
  std::optional<asio::steady_timer> wake;
  std::mutex mutex;
  std::condition_variable space;
  std::deque<std::string> chunks;
  size_t queued_bytes = 0;
  std::optional<Head> head;
  bool finished = false;
  // Why the transfer failed: its error as a value (read without an
  // exception by try_head), or anything else it threw.
  std::optional<HttpError> error;
  std::exception_ptr failure;
  std::atomic<bool> cancelled{false};
  bool wake_posted = false;
  // Set by close() on the loop while it waits for the transfer's end: the
  // end is then posted to the loop even though the stream was cancelled.
  bool end_awaited = false;

  explicit State(asio::any_io_executor ex) : loop(ex), wake(std::in_place, ex) {}

  // With the mutex held, once finished: throws the failure if there was one.
  void throw_failure() const {
    if (failure) std::rethrow_exception(failure);
    if (error) throw *error;
  }

  // Called on the transfer thread with the mutex held.
  void notify_locked(const std::shared_ptr<State>& self) {
    // Once cancelled, the consumer no longer waits, and the loop may be gone
    // (unless close() awaits the end on it).
    if (wake_posted || (cancelled.load() && !end_awaited)) return;
    wake_posted = true;
    asio::post(loop, [self] {
      {
        std::lock_guard lock(self->mutex);
        self->wake_posted = false;
      }
      if (self->wake) self->wake->cancel();
    });
  }
};

namespace {
// The transfer pauses while this much waits for the consumer: enough to keep
// the connection busy between the loop's turns (a fast local server's stream
// reads no slower with 64 KiB than with 256), small enough that a fast server
// does not make the process hold its whole answer.
constexpr size_t kMaxQueuedBytes = 64u << 10;
}

namespace {
// Sleeps until the transfer thread posts news. A cancelled awaiting coroutine
// (the user stopped the turn) stops the transfer and ends with the
// cancellation instead of waiting on.
asio::awaitable<void> wait_for_wake(HttpStream& stream, HttpStream::State& state) {
  state.wake->expires_at(asio::steady_timer::time_point::max());
  asio::error_code ec;
  co_await state.wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    stream.cancel();
    throw std::system_error(asio::error::operation_aborted);
  }
}
}  // namespace

HttpStream::HttpStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpStream::~HttpStream() {
  cancel();
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->end_awaited = false;  // nothing is posted to the loop any more
  }
  if (state_) state_->wake.reset();
  // Not closed: the thread ends on its own, soon after the cancel.
  if (thread_.joinable()) thread_.detach();
}

std::shared_ptr<HttpStream> HttpStream::start(asio::any_io_executor loop, Request request) {
  return start(std::move(loop), std::make_shared<const Request>(std::move(request)));
}

std::shared_ptr<HttpStream> HttpStream::start(asio::any_io_executor loop, std::shared_ptr<const Request> request) {
  auto state = std::make_shared<State>(loop);
  std::thread thread([state, request = std::move(request)] {
    debuglog::set_thread_name("http");
    Callbacks cb;
    cb.on_head = [&](const Head& h) {
      std::lock_guard lock(state->mutex);
      state->head = h;
      state->notify_locked(state);
      return !state->cancelled.load();
    };
    cb.on_data = [&](std::string_view d) {
      // Copied before the lock is taken: the loop takes the queue under the
      // same lock, and would wait for the copy.
      std::string chunk(d);
      std::unique_lock lock(state->mutex);
      state->space.wait(lock, [&] { return state->queued_bytes < kMaxQueuedBytes || state->cancelled.load(); });
      if (state->cancelled.load()) return false;
      state->chunks.push_back(std::move(chunk));
      state->queued_bytes += d.size();
      state->notify_locked(state);
      return true;
    };
    cb.should_stop = [&] { return state->cancelled.load(); };
    std::optional<HttpError> error;
    std::exception_ptr failure;
    try {
      run_transfer(*request, cb, error);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->error = std::move(error);
    state->failure = failure;
    state->notify_locked(state);
  });
  auto stream = std::make_shared<HttpStream>(state);
  stream->thread_ = std::move(thread);
  return stream;
}

asio::awaitable<void> HttpStream::close(double limit_seconds) {
  cancel();
  if (!thread_.joinable()) co_return;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::max(0.0, limit_seconds)));
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      state_->end_awaited = true;
      if (state_->finished) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Woken by the transfer's end (posted because end_awaited is set), or
    // by the deadline. A task being cancelled still waits here: the limit
    // bounds it, and a cancelled transfer ends within a poll of curl's.
    state_->wake->expires_at(deadline);
    asio::error_code ec;
    co_await state_->wake->async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  bool finished;
  {
    std::lock_guard lock(state_->mutex);
    state_->end_awaited = false;
    finished = state_->finished;
  }
  // After `finished` the thread only returns: the join waits for its exit,
  // where the TLS library frees what it kept for the thread.
  if (finished)
    thread_.join();
  else
    thread_.detach();  // still in the library (a name lookup): it ends on its own
}

void HttpStream::cancel() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled.store(true);
    state_->space.notify_all();
  }
  if (state_->wake) state_->wake->cancel();
}

asio::awaitable<Head> HttpStream::head() {
  std::optional<HttpError> error;
  auto head = co_await try_head(error);
  if (!head) throw *error;
  co_return std::move(*head);
}

asio::awaitable<std::optional<Head>> HttpStream::try_head(std::optional<HttpError>& error) {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->head) co_return *state_->head;
      if (state_->finished) {
        if (state_->failure) std::rethrow_exception(state_->failure);
        error = state_->error ? *state_->error : HttpError(ErrorKind::transport, false, "no response");
        co_return std::nullopt;
      }
    }
    if (state_->cancelled.load()) {
      error = HttpError(ErrorKind::cancelled, false, "cancelled");
      co_return std::nullopt;
    }
    co_await wait_for_wake(*this, *state_);
  }
}

asio::awaitable<std::optional<std::string>> HttpStream::read_chunk() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->chunks.empty()) {
        std::string c = std::move(state_->chunks.front());
        state_->chunks.pop_front();
        state_->queued_bytes -= c.size();
        state_->space.notify_all();
        co_return c;
      }
      if (state_->finished) {
        state_->throw_failure();
        co_return std::nullopt;
      }
    }
    if (state_->cancelled.load()) throw HttpError(ErrorKind::cancelled, true, "cancelled");
    co_await wait_for_wake(*this, *state_);
  }
}

asio::awaitable<std::optional<std::string_view>> HttpStream::read_line() {
  for (;;) {
    if (auto line = lines_.next_line()) co_return line;
    if (body_done_) {
      auto last = lines_.last_line();
      if (!last) co_return std::nullopt;
      last_line_ = std::move(*last);
      co_return std::string_view(last_line_);
    }
    if (!co_await take_chunks()) body_done_ = true;
  }
}

asio::awaitable<bool> HttpStream::take_chunks() {
  // Everything queued is taken under one lock: a fast server fills the queue
  // with many chunks between two turns of the loop.
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->chunks.empty()) {
        // The chunks themselves go to the line reader, which reads the lines
        // in place: the bytes are copied once, on the transfer's side.
        for (auto& c : state_->chunks) lines_.adopt(std::move(c));
        state_->chunks.clear();
        state_->queued_bytes = 0;
        state_->space.notify_all();
        co_return true;
      }
      if (state_->finished) {
        state_->throw_failure();
        co_return false;
      }
    }
    if (state_->cancelled.load()) throw HttpError(ErrorKind::cancelled, true, "cancelled");
    co_await wait_for_wake(*this, *state_);
  }
}

asio::awaitable<std::string> HttpStream::read_all() {
  std::string out = lines_.take_rest();
  while (auto chunk = co_await read_chunk()) out += *chunk;
  body_done_ = true;
  co_return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return b + "/" + std::string(p);
}

std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = authority.find(':');
  return std::string(authority.substr(0, colon));
}

}  // namespace zelkor::http
