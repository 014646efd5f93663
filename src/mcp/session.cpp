#include "mcp/session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/debuglog.h"

namespace zelkor::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting call looks at its abort flag.
constexpr auto kAbortPoll = std::chrono::milliseconds(20);

std::optional<int64_t> id_of(const Json& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_number_unsigned()) return static_cast<int64_t>(id.get<uint64_t>());
  if (id.is_string()) {
    // Some servers echo a numeric id as text.
    const auto& s = id.get_ref<const std::string&>();
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

// Each calling thread waits for its answers on a pipe of its own. The
// transport's thread wakes it with a byte: a pipe's wake-up lets the
// scheduler run the caller on the CPU the transport's thread is about to
// leave, where a condition variable's wakes it on another (which costs a
// round trip as much as the server's own work).
class WakePipe {
 public:
  WakePipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int write_end() const { return fds_[1]; }
  int read_end() const { return fds_[0]; }
  // Waits until a byte came or `until`, and takes the bytes there: one read
  // is enough, as a byte left from an earlier request is only a spurious
  // wake-up for the next wait (the caller looks at its answer each time).
  void wait_until(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(left + 1, 0, 1000000))) > 0) {
      char buf[64];
      (void)!::read(fds_[0], buf, sizeof buf);
    }
  }

 private:
  int fds_[2];
};

WakePipe& wake_pipe() {
  thread_local WakePipe pipe;
  return pipe;
}

// The write end of this thread's pipe while it waits: an answer it reads
// itself (Transport::pump) needs no byte to wake it.
thread_local int t_waiting_on = -1;

std::optional<double> number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

struct Session::Pending {
  std::string method;
  std::condition_variable cv;
  bool done = false;
  Reply reply;
  ProgressFn progress;
  // The waiting thread's wake pipe while it waits (under the session's
  // mutex), -1 when it waits on `cv`.
  int wake_fd = -1;
};

Session::Session(std::string server_name, const Protocol& protocol, SessionHandlers handlers,
                 const TransportFactory& open)
    : name_(std::move(server_name)), protocol_(protocol), handlers_(std::move(handlers)) {
  TransportSink sink;
  // The transport is closed (its threads joined) before this session's
  // members go, so its callbacks may use the session directly.
  sink.on_message = [this](std::string_view text) { on_message(text); };
  sink.on_lost_message = [this](std::string reason) { on_lost(reason); };
  sink.on_closed = [this](std::string reason, int status) { on_closed(reason, status); };
  transport_ = open(std::move(sink));
}

Session::~Session() { close(); }

bool Session::send(const Json& message) {
  try {
    transport_->send(wire_text(message));
    return true;
  } catch (const std::exception&) {
    log_exception("mcp_send");
    return false;
  }
}

Reply Session::request(const std::string& method, Json params, double timeout_seconds, const AbortFlag* abort,
                       ProgressFn progress) {
  auto p = std::make_shared<Pending>();
  p->method = method;
  p->progress = std::move(progress);
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      Reply r;
      r.message = closed_reason_;
      r.exit_status = exit_status_;
      return r;
    }
    id = next_id_++;
    pending_[id] = p;
  }
  bool with_progress = static_cast<bool>(p->progress);
  if (!send(protocol_.request(id, method, std::move(params), with_progress))) {
    std::unique_lock lock(mutex_);
    // The process is gone: its end, with the exit status, is on its way.
    p->cv.wait_for(lock, std::chrono::seconds(1), [&] { return p->done; });
    pending_.erase(id);
    if (p->done) return p->reply;
    Reply r;
    r.message = closed_ ? closed_reason_ : "the server cannot be reached";
    r.exit_status = exit_status_;
    return r;
  }
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
  WakePipe& pipe = wake_pipe();
  std::unique_lock lock(mutex_);
  if (pipe.ok()) p->wake_fd = pipe.write_end();
  for (;;) {
    if (p->done) {
      p->wake_fd = -1;
      return p->reply;
    }
    auto now = Clock::now();
    bool stop_for_abort = aborted(abort);
    if (now >= deadline || stop_for_abort) {
      pending_.erase(id);
      p->wake_fd = -1;
      lock.unlock();
      Reply r;
      r.kind = stop_for_abort ? Reply::Kind::cancelled : Reply::Kind::timed_out;
      send(protocol_.cancelled(id, stop_for_abort ? "cancelled by the user" : "timed out"));
      return r;
    }
    auto until = abort ? std::min(deadline, now + kAbortPoll) : deadline;
    if (p->wake_fd >= 0) {
      lock.unlock();
      // Read the answer here when no other caller does (no hand-over from
      // the transport's thread), else be woken by whoever reads it.
      t_waiting_on = p->wake_fd;
      bool pumped = false;
      try {
        pumped = transport_->pump(until, pipe.read_end());
      } catch (...) {
        // Nobody may write to this thread's pipe once the request is given
        // up: the answer is no longer awaited here.
        t_waiting_on = -1;
        lock.lock();
        pending_.erase(id);
        p->wake_fd = -1;
        throw;
      }
      t_waiting_on = -1;
      lock.lock();
      // pump() may have taken the byte that told of the answer: the answer
      // is looked at (under the lock it is given under) before waiting.
      if (!pumped && !p->done) {
        lock.unlock();
        pipe.wait_until(until);
        lock.lock();
      }
    } else {
      p->cv.wait_until(lock, until);
    }
  }
}

bool Session::notify(const std::string& method, Json params) {
  return send(protocol_.notification(method, std::move(params)));
}

Reply Session::initialize(double timeout_seconds, const AbortFlag* abort) {
  Reply r = request("initialize", protocol_.initialize_params(), timeout_seconds, abort);
  if (r.kind != Reply::Kind::result) return r;
  const Json& result = r.result;
  std::string version;
  if (auto it = result.find("protocolVersion"); it != result.end() && it->is_string()) version = it->get<std::string>();
  if (!protocol_.accepts(version)) {
    Reply bad;
    bad.kind = Reply::Kind::error;
    bad.code = -32602;
    bad.message = version.empty() ? "the server named no protocol version"
                                  : "the server speaks protocol version " + version + ", which this client does not";
    return bad;
  }
  {
    std::lock_guard lock(mutex_);
    version_ = version;
    if (auto it = result.find("serverInfo"); it != result.end() && it->is_object()) server_info_ = *it;
    if (auto it = result.find("capabilities"); it != result.end() && it->is_object()) capabilities_ = *it;
  }
  transport_->set_protocol_version(version);
  if (!notify("notifications/initialized", nullptr)) {
    Reply lost;
    lost.message = "the server cannot be reached";
    return lost;
  }
  return r;
}

void Session::cancel_all(const std::string& reason) {
  // Only tool calls: a listing under way (the server announced new tools
  // just as the user stopped a turn) goes on.
  std::map<int64_t, std::shared_ptr<Pending>> stopped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->method == "tools/call") {
        stopped.insert(*it);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, p] : stopped) {
    send(protocol_.cancelled(id, reason));
    Reply r;
    r.kind = Reply::Kind::cancelled;
    finish(p, std::move(r));
  }
}

size_t Session::in_flight() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void Session::finish(const std::shared_ptr<Pending>& p, Reply reply) {
  {
    std::lock_guard lock(mutex_);
    if (p->done) return;
    p->reply = std::move(reply);
    p->done = true;
    // Written under the lock: the waiter forgets its pipe under it too, so
    // the byte never goes to a descriptor that has been closed and reused.
    if (p->wake_fd >= 0) {
      if (p->wake_fd != t_waiting_on) {
        char byte = 1;
        (void)!::write(p->wake_fd, &byte, 1);
      }
      return;
    }
  }
  p->cv.notify_all();
}

void Session::on_message(std::string_view text) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    // What a server writes on stdout that is not JSON (a stray print) is
    // not an answer; it is logged without its text, which may hold anything.
    log("[mcp " + name_ + "] a message that is not JSON (" + std::to_string(text.size()) + " bytes) ignored",
        debuglog::Level::WARNING);
    return;
  }
  if (message.is_array()) {
    for (const auto& m : message) handle(m);
    return;
  }
  handle(message);
}

void Session::handle(const Json& message) {
  if (!message.is_object()) return;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method != message.end() && method->is_string()) {
    if (id != message.end() && !id->is_null()) {
      answer_request(message);
      return;
    }
    const auto& name = method->get_ref<const std::string&>();
    const Json params = message.contains("params") ? message["params"] : Json::object();
    if (name == "notifications/tools/list_changed") {
      if (handlers_.on_tools_changed) handlers_.on_tools_changed();
    } else if (name == "notifications/progress" && params.is_object()) {
      auto token = params.find("progressToken");
      std::optional<int64_t> key = token == params.end() ? std::nullopt : id_of(*token);
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lock(mutex_);
        if (key)
          if (auto it = pending_.find(*key); it != pending_.end()) p = it->second;
      }
      if (p && p->progress) {
        Progress pr;
        pr.progress = number(params, "progress").value_or(0);
        pr.total = number(params, "total");
        if (auto m = params.find("message"); m != params.end() && m->is_string()) pr.message = m->get<std::string>();
        p->progress(pr);
      }
    } else if (name == "notifications/message" && debuglog::enabled()) {
      log("[mcp " + name_ + " log] " + wire_text(params), debuglog::Level::DEBUG);
    }
    return;
  }
  if (id == message.end()) return;
  std::optional<int64_t> key = id_of(*id);
  if (!key) return;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(*key);
    if (it == pending_.end()) return;  // an answer to a call that already ended
    p = it->second;
    pending_.erase(it);
  }
  Reply r;
  if (auto err = message.find("error"); err != message.end()) {
    r.kind = Reply::Kind::error;
    if (err->is_object()) {
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) r.code = c->get<int>();
      if (auto m = err->find("message"); m != err->end() && m->is_string()) r.message = m->get<std::string>();
    }
    if (r.message.empty()) r.message = "error " + std::to_string(r.code);
  } else {
    r.kind = Reply::Kind::result;
    if (auto res = message.find("result"); res != message.end()) r.result = *res;
  }
  finish(p, std::move(r));
}

void Session::answer_request(const Json& message) {
  const Json& id = message["id"];
  const auto& method = message["method"].get_ref<const std::string&>();
  if (method == "ping") {
    send(protocol_.result(id, Json::object()));
    return;
  }
  // Roots, sampling, elicitation and the rest are not offered.
  send(protocol_.error(id, -32601, "Method not found"));
}

void Session::on_lost(const std::string& reason) {
  log("[mcp " + name_ + "] " + reason + " dropped", debuglog::Level::WARNING);
  std::map<int64_t, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(pending_);
  }
  for (auto& [id, p] : waiting) {
    Reply r;
    r.kind = Reply::Kind::error;
    r.code = -32603;
    r.message = "the server sent " + reason + ", which was not read";
    finish(p, std::move(r));
  }
}

void Session::on_closed(const std::string& reason, int exit_status) {
  std::map<int64_t, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closed_reason_ = reason;
    exit_status_ = exit_status;
    waiting.swap(pending_);
  }
  // The owner hears of the end before the waiting calls return, so a caller
  // that got "closed" finds the server's state already saying so.
  if (handlers_.on_closed) handlers_.on_closed(reason, exit_status);
  for (auto& [id, p] : waiting) {
    Reply r;
    r.message = reason;
    r.exit_status = exit_status;
    finish(p, std::move(r));
  }
}

void Session::close() {
  std::map<int64_t, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      closed_ = true;
      closed_reason_ = "stopped";
    }
    waiting.swap(pending_);
  }
  for (auto& [id, p] : waiting) {
    Reply r;
    r.message = "stopped";
    finish(p, std::move(r));
  }
  if (transport_) transport_->close();
}

bool Session::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace zelkor::mcp
