/*
 * Runs one MCP server connection through its life: handshake, tool listing, calls, unexpected end,
 * restart and stop. start() opens a session, lists the tools and publishes both together;
 * call_tool() borrows that session and may start a failed server again. List changes are handled
 * on a separate thread, and each change is told to the owner through changed(). mutex_ guards the
 * shared state and is held only briefly, while start_mutex_ is held for a whole start. After
 * stop(), only restart() makes start() possible again.
 */
#include "mcp/server.h"

#include <cmath>
#include <cstdio>

#include "core/debuglog.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace zelkor::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// A result the model reads is cut here, like a shell command's capture.
constexpr size_t kMaxResultBytes = 1u << 20;
// Added after the cut, so a truncated result is longer than kMaxResultBytes by this text.
constexpr const char* kTruncatedText = "\n\n[MCP result truncated at 1 MiB]";
// Pages of a tool listing followed before the listing is taken as endless.
constexpr int kMaxListPages = 1000;

// A missing key and a value that is not a string both give "", so callers test for empty only.
std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Bytes of base64 data (padding and line breaks not counted).
size_t base64_bytes(const std::string& data) {
  size_t chars = 0, pad = 0;
  for (char c : data) {
    if (c == '=')
      ++pad;
    else if (c != '\n' && c != '\r' && c != ' ')
      ++chars;
  }
  (void)pad;
  // Four characters carry three bytes, and rounding down accounts for the padding: "TWE=" has 3
  // characters, 9 / 4 = 2 bytes; "TQ==" has 2, 6 / 4 = 1 byte.
  return chars * 3 / 4;
}

// Cuts at a character boundary.
void cut_utf8(std::string& s, size_t max) {
  if (s.size() <= max) return;
  // s[n] is the first byte dropped. While it is a continuation byte, the cut would split a
  // character, so it moves back to the lead byte, which is dropped too: "aé" (61 C3 A9) cut at 2
  // steps back to 1 and leaves "a".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// Makes sure the schema describes an object, since tools/call sends arguments as one. A missing
// schema or one of another type is replaced by a bare object schema; one that merely lacks "type"
// gets it and keeps the rest.
Json usable_schema(const Json& tool) {
  auto it = tool.find("inputSchema");
  if (it == tool.end() || !it->is_object()) return {{"type", "object"}};
  auto type = it->find("type");
  if (type != it->end() && !(type->is_string() && type->get<std::string>() == "object")) return {{"type", "object"}};
  Json schema = *it;
  if (type == it->end()) schema["type"] = "object";
  return schema;
}

}  // namespace

// Without a default case the compiler can warn about a state not named here; the last return only
// serves a value outside the enum.
const char* state_name(ServerState state) {
  switch (state) {
    case ServerState::idle: return "idle";
    case ServerState::starting: return "starting";
    case ServerState::ready: return "ready";
    case ServerState::failed: return "failed";
    case ServerState::disabled: return "disabled";
    case ServerState::stopped: return "stopped";
  }
  return "idle";
}

// Whole numbers are written without a fraction: 30.0 gives "30", 0.5 gives "0.5". The 1e15 bound
// keeps %.0f within the buffer, as a huge double would print hundreds of digits.
std::string seconds_text(double seconds) {
  char buf[32];
  if (std::floor(seconds) == seconds && seconds < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", seconds);
  else
    std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

// Flattens a tools/call result into one text. Blocks are joined by newlines in their order, binary
// ones are replaced by a short description, and blocks of unknown type are skipped. A result that
// is not an object gives an empty text without an error.
tools::ToolResult call_result_text(const Json& result) {
  tools::ToolResult out;
  std::string text;
  bool any_text = false;
  bool first = true;
  auto add = [&](const std::string& piece) {
    // A flag rather than text.empty(): an empty first block still gets its newline.
    if (!first) text += '\n';
    text += piece;
    first = false;
  };
  auto content = result.is_object() ? result.find("content") : result.end();
  if (result.is_object() && content != result.end() && content->is_array()) {
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      std::string type = text_of(block, "type");
      if (type == "text") {
        add(text_of(block, "text"));
        any_text = true;
      } else if (type == "image" || type == "audio") {
        add("[" + type + ": " + text_of(block, "mimeType") + ", " + std::to_string(base64_bytes(text_of(block, "data"))) +
            " bytes]");
      } else if (type == "resource_link") {
        std::string uri = text_of(block, "uri"), name = text_of(block, "name");
        add(name.empty() || name == uri ? uri : uri + " (" + name + ")");
      } else if (type == "resource") {
        auto res = block.find("resource");
        if (res == block.end() || !res->is_object()) continue;
        if (auto t = res->find("text"); t != res->end() && t->is_string()) {
          add(t->get<std::string>());
          any_text = true;
        } else {
          add("[resource: " + text_of(*res, "uri") + ", " + text_of(*res, "mimeType") + "]");
        }
      }
    }
  }
  // structuredContent is used only when no text block or text resource came, so data sent in both
  // forms is not shown twice. An empty text block counts as text; an image alone does not.
  if (!any_text && result.is_object())
    if (auto sc = result.find("structuredContent"); sc != result.end() && !sc->is_null()) add(wire_text(*sc));
  bool is_error = result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                  result["isError"].get<bool>();
  // The prefix goes in before the size check, so it counts towards the limit and survives the cut.
  if (is_error) {
    text = "Error: " + text;
    out.status.outcome = tools::Outcome::error;
  }
  if (text.size() > kMaxResultBytes) {
    cut_utf8(text, kMaxResultBytes);
    text += kTruncatedText;
    out.status.truncated = true;
  }
  out.text = std::move(text);
  return out;
}

Server::Server(ServerConfig config, std::function<void()> on_tools_changed)
    : config_(std::move(config)), on_tools_changed_(std::move(on_tools_changed)) {
  if (config_.disabled) state_ = ServerState::disabled;
}

Server::~Server() { stop(); }

// Must be called without mutex_ held: the manager's callback asks listing(), which locks it again,
// and a std::mutex is not recursive.
void Server::changed() {
  if (on_tools_changed_) on_tools_changed_();
}

// Connects and completes the handshake, without publishing the session in session_. On failure it
// returns null with the cause in `error`, which start() stores as the reason.
std::shared_ptr<Session> Server::open_session(std::string& error) {
  SessionHandlers handlers;
  // Each connection has its own number, so the end of an old one (after a
  // restart) is not taken for the end of the current one.
  uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    epoch = ++epoch_;
  }
  handlers.on_closed = [this, epoch](const std::string& reason, int status) { on_closed(epoch, reason, status); };
  handlers.on_tools_changed = [this, epoch] {
    {
      std::lock_guard lock(mutex_);
      if (epoch != epoch_) return;
    }
    on_list_changed();
  };
  std::shared_ptr<Session> session;
  try {
    const ServerConfig& c = config_;
    // The session makes its own transport through this function, because the transport needs the
    // session's sink. An exception thrown on the way becomes the error text.
    session = std::make_shared<Session>(config_.name, protocol_2025_11_25(), std::move(handlers),
                                        [&c](TransportSink sink) {
                                          return c.transport == TransportKind::stdio ? start_stdio(c, std::move(sink))
                                                                                     : start_http(c, std::move(sink));
                                        });
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  // From here stop() can end the start at once: it closes this session, and
  // the handshake or the listing waiting on it answers "closed".
  bool stopped;
  {
    // Checking stopping_ and publishing the session happen under one lock, which stop() also
    // takes: either stop() finds the session in starting_ and closes it, or its flag is seen here.
    std::lock_guard lock(mutex_);
    stopped = stopping_;
    if (!stopped) starting_ = session;
  }
  if (stopped) {
    error = "stopped";
    return nullptr;
  }
  Reply r = session->initialize(config_.startup_timeout);
  switch (r.kind) {
    case Reply::Kind::result:
      return session;
    case Reply::Kind::error:
      error = "the handshake failed: " + r.message;
      break;
    case Reply::Kind::timed_out:
      error = "no answer to the handshake within " + seconds_text(config_.startup_timeout) + " s";
      break;
    case Reply::Kind::cancelled:
      error = "cancelled";
      break;
    case Reply::Kind::closed:
      error = "ended during the handshake (" + r.message + ")";
      break;
  }
  return nullptr;
}

// Follows the pages of tools/list and appends to `out`. On false, `out` may hold the first pages
// only, so callers use it only on true. `timeout` applies to each page's request.
bool Server::list_tools(Session& session, std::vector<ToolInfo>& out, std::string& error, double timeout) {
  std::string cursor;
  for (int page = 0; page < kMaxListPages; ++page) {
    Json params = Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    Reply r = session.request("tools/list", std::move(params), timeout);
    if (r.kind != Reply::Kind::result) {
      error = r.kind == Reply::Kind::error       ? "tools/list failed: " + r.message
              : r.kind == Reply::Kind::timed_out ? "no answer to tools/list within " + seconds_text(timeout) + " s"
                                                 : "ended while listing its tools (" + r.message + ")";
      return false;
    }
    const Json& result = r.result;
    if (auto list = result.find("tools"); list != result.end() && list->is_array()) {
      for (const auto& t : *list) {
        if (!t.is_object()) continue;
        ToolInfo info;
        info.name = text_of(t, "name");
        // A tool without a name could not be called, so it is left out.
        if (info.name.empty()) continue;
        info.title = text_of(t, "title");
        info.description = text_of(t, "description");
        info.input_schema = usable_schema(t);
        if (auto a = t.find("annotations"); a != t.end() && a->is_object())
          if (auto ro = a->find("readOnlyHint"); ro != a->end() && ro->is_boolean()) info.read_only = ro->get<bool>();
        out.push_back(std::move(info));
      }
    }
    std::string next = text_of(result, "nextCursor");
    if (next.empty()) return true;
    // Catches a server that repeats a cursor directly; a longer cycle, such as A, B, A, B, runs
    // into the page limit instead.
    if (next == cursor) {
      error = "tools/list gave the same page cursor twice";
      return false;
    }
    cursor = std::move(next);
  }
  error = "tools/list did not end after " + std::to_string(kMaxListPages) + " pages";
  return false;
}

// Concurrent starts queue on start_mutex_, so a caller that waited for another's success finds the
// server ready and returns true at once. mutex_ is not held during the handshake and listing,
// which keeps status() and stop() responsive.
bool Server::start() {
  std::lock_guard start_lock(start_mutex_);
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mutex_);
    if (state_ == ServerState::disabled || stopping_) return false;
    if (state_ == ServerState::ready) return true;
    state_ = ServerState::starting;
    reason_.clear();
    old = std::move(session_);
  }
  old.reset();  // outside the lock: its transport's thread may be waiting for it
  auto started = Clock::now();
  std::string error;
  std::vector<ToolInfo> listed;
  auto session = open_session(error);
  if (session) {
    // The listing gets what the handshake left of startup_timeout, but at least half a second:
    // with a limit of 10 s and 9.8 s used, it gets 0.5 s, not 0.2 s.
    double left = config_.startup_timeout - std::chrono::duration<double>(Clock::now() - started).count();
    if (!list_tools(*session, listed, error, std::max(left, 0.5))) session.reset();
  }
  if (session && session->closed()) {
    error = "ended during the start";
    session.reset();
  }
  {
    std::lock_guard lock(mutex_);
    starting_.reset();
  }
  if (!session) {
    std::lock_guard lock(mutex_);
    // Stopped while it started: that is no failure of the server's.
    if (stopping_) return false;
    log("[mcp] server " + config_.name + " failed to start: " + error, debuglog::Level::WARNING);
    state_ = ServerState::failed;
    reason_ = error;
    return false;
  }
  // The server may announce list changes from now on, over HTTP on its own stream.
  if (session->capabilities().contains("tools")) session->transport().listen();
  {
    std::lock_guard lock(mutex_);
    // starting_ is already cleared here, so a stop() arriving since then had no session to close;
    // this check drops the session instead of publishing it.
    if (stopping_) return false;
    session_ = std::move(session);
    tools_ = std::move(listed);
    state_ = ServerState::ready;
    ++generation_;
  }
  log("[mcp] server " + config_.name + " ready with " + std::to_string(tools().size()) + " tools");
  changed();
  return true;
}

// Sets stopping_ first, so no new start, listing thread or restart after an exit begins. Sessions
// are moved or copied out under the lock and closed outside it, because their callbacks and the
// listing thread take the same lock.
void Server::stop() {
  std::shared_ptr<Session> s, starting;
  std::thread relister;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    s = std::move(session_);
    starting = starting_;
    relister = std::move(relister_);
    if (state_ != ServerState::disabled && state_ != ServerState::idle) state_ = ServerState::stopped;
    // Counted only when tools actually go away, so stopping an empty server does not make the
    // manager rebuild its table.
    if (!tools_.empty()) ++generation_;
    tools_.clear();
  }
  // Closing comes before the join: the listing thread may be waiting for an answer on this
  // session, and would otherwise hold up the join until its timeout.
  if (s) {
    s->cancel_all("the client is stopping");
    s->close();
  }
  if (relister.joinable()) relister.join();
  s.reset();
  // A start under way is not waited out to its startup_timeout: its session
  // is ended now, and the start gives up on seeing stopping_.
  if (starting) starting->close();
  starting.reset();
  // Taken only to wait: once it is free, a start that was under way has returned.
  std::lock_guard start_lock(start_mutex_);
}

bool Server::restart() {
  stop();
  {
    std::lock_guard lock(mutex_);
    if (config_.disabled) return false;
    // stop() left this set, and start() refuses while it is. Clearing the exits as well gives a
    // restart by hand a fresh allowance of one automatic start.
    stopping_ = false;
    exits_.clear();
    restart_allowed_ = false;
    exit_status_ = -1;
    state_ = ServerState::idle;
  }
  changed();
  return start();
}

// Records an end that was not asked for. Ends of older connections and those caused by stop() are
// ignored, so neither overwrites the current state.
void Server::on_closed(uint64_t epoch, const std::string& reason, int exit_status) {
  {
    std::lock_guard lock(mutex_);
    if (epoch != epoch_ || stopping_) return;
    auto now = Clock::now();
    // Exits at 0 s and 30 s count as two and block the automatic start; with exits at 0 s and 70 s
    // the first is dropped and it stays allowed.
    std::erase_if(exits_, [&](auto t) { return now - t > std::chrono::minutes(1); });
    exits_.push_back(now);
    // The first exit lets the next call start it again; a second one within
    // a minute leaves it stopped until it is restarted by hand.
    restart_allowed_ = exits_.size() < 2;
    state_ = ServerState::failed;
    reason_ = reason;
    exit_status_ = exit_status;
    // tools_ is untouched, but tools() may now return nothing, depending on restart_allowed_, so
    // the manager must look again.
    ++generation_;
  }
  log("[mcp] server " + config_.name + " ended: " + reason, debuglog::Level::WARNING);
  changed();
}

void Server::on_list_changed() {
  std::thread last;
  {
    std::lock_guard lock(mutex_);
    if (state_ != ServerState::ready || stopping_) return;
    // Announcements during a listing are merged: however many arrive, the running loop sees one
    // flag and lists once more.
    relist_wanted_ = true;
    if (relist_running_) return;
    relist_running_ = true;
    // The old thread object is moved out first, since assigning over a joinable std::thread ends
    // the program.
    last = std::move(relister_);
    relister_ = std::thread([this] { relist_loop(); });
  }
  // The last listing thread has ended its work but may still be telling the
  // manager (which takes the manager's lock, and through it this server's):
  // it is joined without holding the lock it may be waiting for.
  if (last.joinable()) {
    // A thread cannot join itself, so a call arriving on the last listing thread lets it go
    // instead.
    if (last.get_id() == std::this_thread::get_id())
      last.detach();
    else
      last.join();
  }
}

void Server::relist_loop() {
  debuglog::set_thread_name("mcp-list");
  for (;;) {
    std::shared_ptr<Session> s;
    {
      // The wanted flag is read and the running flag cleared under one lock: an announcement is
      // either picked up here or finds no loop running and starts a new one. None falls between.
      std::lock_guard lock(mutex_);
      if (!relist_wanted_ || stopping_ || !session_) {
        relist_running_ = false;
        relist_wanted_ = false;
      } else {
        // Cleared before the request goes out, so a change announced while the answer is on its
        // way causes another pass.
        relist_wanted_ = false;
        s = session_;
      }
    }
    if (!s) {
      // Whoever waits for the listing hears that it is over, done or not.
      changed();
      return;
    }
    std::vector<ToolInfo> listed;
    std::string error;
    bool ok = list_tools(*s, listed, error, config_.startup_timeout);
    if (!ok) log("[mcp] server " + config_.name + ": listing again failed: " + error, debuglog::Level::WARNING);
    bool updated = false;
    {
      std::lock_guard lock(mutex_);
      // A listing from a session that has since been replaced is discarded, and after a failed
      // listing the previous tools stay.
      if (ok && s == session_ && !stopping_) {
        tools_ = std::move(listed);
        ++generation_;
        updated = true;
      }
    }
    // relist_running_ is still set, so this refreshes the tools without releasing those waiting
    // for the end of listing; the last changed() above does that.
    if (updated) changed();
  }
}

// Runs one call and turns each outcome into a result instead of an exception. A second pass
// happens only after an expired session; a call cut off by the server's end is not repeated, as it
// may already have taken effect.
tools::ToolResult Server::call_tool(const std::string& tool, const Json& arguments, const AbortFlag* abort,
                                    ProgressFn progress) {
  // Locks mutex_ itself, so it must be called with the lock released. A known exit status is
  // preferred to the reason text; a negative one means none is known.
  auto not_running = [&] {
    tools::ToolResult r;
    std::lock_guard lock(mutex_);
    r.text = "Error: MCP server " + config_.name + " is not running";
    if (exit_status_ >= 0)
      r.text += " (exit status " + std::to_string(exit_status_) + ")";
    else if (!reason_.empty())
      r.text += " (" + reason_ + ")";
    r.status.outcome = tools::Outcome::error;
    return r;
  };
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = arguments.is_object() ? arguments : Json::object();
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Session> s;
    bool start_again = false;
    {
      std::lock_guard lock(mutex_);
      if (state_ == ServerState::ready)
        s = session_;
      else if (state_ == ServerState::failed && restart_allowed_ && !stopping_) {
        // The allowance is used up under the lock, so of several calls at once only one starts the
        // server; the others answer that it is not running.
        restart_allowed_ = false;
        start_again = true;
      }
    }
    if (start_again) {
      log("[mcp] starting server " + config_.name + " again");
      if (!start()) return not_running();
      std::lock_guard lock(mutex_);
      s = session_;
    }
    if (!s) return not_running();
    // params and progress are passed without moving them, since a second attempt needs them again.
    Reply r = s->request("tools/call", params, config_.timeout, abort, progress);
    tools::ToolResult out;
    switch (r.kind) {
      case Reply::Kind::result:
        return call_result_text(r.result);
      case Reply::Kind::error:
        // A second expiry is reported as an ordinary error, which keeps a server that forgets each
        // session from causing an endless loop.
        if (r.code == SESSION_EXPIRED_CODE && attempt == 0) {
          // The server forgot the session (it restarted): a new handshake, once.
          {
            std::lock_guard lock(mutex_);
            // Another call may already have put a new session in place; then its state is left
            // alone and the retry simply uses it.
            if (session_ == s) state_ = ServerState::failed, restart_allowed_ = true, reason_ = "session expired";
          }
          continue;
        }
        out.text = "Error: MCP server " + config_.name + ": " + r.message;
        out.status.outcome = tools::Outcome::error;
        return out;
      case Reply::Kind::timed_out:
        out.text = "Error: MCP server " + config_.name + " did not answer within " + seconds_text(config_.timeout) + " s";
        out.status.outcome = tools::Outcome::timed_out;
        return out;
      case Reply::Kind::cancelled:
        out.text = INTERRUPTED_TEXT;
        out.status.outcome = tools::Outcome::cancelled;
        return out;
      case Reply::Kind::closed: {
        std::lock_guard lock(mutex_);
        // The reply can bring the exit status before on_closed() has stored it; a status already
        // known is kept.
        if (exit_status_ < 0 && r.exit_status >= 0) exit_status_ = r.exit_status;
      }
        return not_running();
    }
  }
}

// The copied pointer keeps the session alive if start() or stop() takes it out meanwhile, and the
// cancelling runs without the lock.
void Server::cancel_calls(const std::string& reason) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mutex_);
    s = session_;
  }
  if (s) s->cancel_all(reason);
}

ServerStatus Server::status() const {
  std::lock_guard lock(mutex_);
  ServerStatus st;
  st.name = config_.name;
  st.transport = config_.transport;
  st.state = state_;
  st.reason = reason_;
  // Counts the stored tools, which can be more than tools() offers: after a second exit within a
  // minute, tools() is empty but this is not.
  st.tool_count = tools_.size();
  return st;
}

std::vector<ToolInfo> Server::tools() const {
  std::lock_guard lock(mutex_);
  // A server that exited once keeps its tools: the next call starts it again.
  if (state_ == ServerState::ready || (state_ == ServerState::failed && restart_allowed_)) return tools_;
  return {};
}

// Covers only listings after an announced change; the first one, made by start(), sets neither
// flag.
bool Server::listing() const {
  std::lock_guard lock(mutex_);
  return relist_running_ || relist_wanted_;
}

// Only ever increases, which Manager::generation() relies on: if one server's count could fall, it
// might cancel another's rise in the sum.
uint64_t Server::tools_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace zelkor::mcp
