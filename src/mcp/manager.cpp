#include "mcp/manager.h"

#include <chrono>
#include <set>

#include "core/debuglog.h"
#include "mcp/names.h"

namespace zelkor::mcp {

namespace {
// Beyond a server's call timeout: time for its own answer (the cancellation
// sent, the error text made) to come back before the dispatcher gives up.
constexpr double CALL_TIMEOUT_GRACE_SECONDS = 5;
}  // namespace

Manager::Manager(std::vector<ServerConfig> configs) : on_progress_(std::make_shared<TableProgressFn>()) {
  for (auto& c : configs)
    servers_.push_back(std::make_shared<Server>(std::move(c), [this] { changed(); }));
}

Manager::~Manager() { stop_all(); }

void Manager::changed() {
  std::function<void()> cb;
  std::vector<std::function<void()>> listed;
  {
    std::lock_guard lock(mutex_);
    cb = on_change_;
    if (!listed_waiters_.empty() && !listing()) listed.swap(listed_waiters_);
  }
  if (cb) cb();
  for (auto& done : listed) done();
}

bool Manager::listing() const {
  for (const auto& s : servers_)
    if (s->listing()) return true;
  return false;
}

void Manager::when_listed(std::function<void()> done) {
  {
    // Under the lock that changed() takes to look: a listing that ends
    // meanwhile either is seen here or finds this waiter.
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (listing()) {
      listed_waiters_.push_back(std::move(done));
      return;
    }
  }
  done();
}

void Manager::set_on_change(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(on_change);
}

void Manager::set_progress_handler(TableProgressFn on_progress) {
  std::lock_guard lock(mutex_);
  on_progress_ = std::make_shared<TableProgressFn>(std::move(on_progress));
}

void Manager::start_all() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (auto& s : servers_) {
    if (s->config().disabled || s->status().state != ServerState::idle) continue;
    ++starting_;
    longest_startup_ = std::max(longest_startup_, s->config().startup_timeout);
    starters_.emplace_back([this, s] {
      debuglog::set_thread_name("mcp-start");
      s->start();
      {
        std::lock_guard l(mutex_);
        --starting_;
      }
      started_cv_.notify_all();
    });
  }
}

std::vector<ServerStatus> Manager::wait_started() {
  {
    std::unique_lock lock(mutex_);
    // A start is bounded by its own startup_timeout; the margin covers
    // ending a server that did not make it.
    auto limit = std::chrono::duration<double>(longest_startup_ + 6);
    started_cv_.wait_for(lock, limit, [&] { return starting_ == 0; });
  }
  std::vector<ServerStatus> out;
  for (const auto& s : servers_) {
    ServerStatus st = s->status();
    if (st.state != ServerState::ready && st.state != ServerState::disabled) out.push_back(std::move(st));
  }
  return out;
}

std::vector<ToolEntry> Manager::tools() const {
  std::vector<ToolEntry> out;
  std::set<std::string> taken;
  for (const auto& s : servers_) {
    const std::string& server = s->config().name;
    for (auto& t : s->tools()) {
      ToolEntry e;
      e.exposed_name = unique_tool_name(server, t.name, taken);
      e.server = server;
      e.tool = std::move(t);
      out.push_back(std::move(e));
    }
  }
  return out;
}

uint64_t Manager::generation() const {
  // Every change of a server's tools bumps its own count; their sum changes
  // whenever any of them does.
  uint64_t sum = 0;
  for (const auto& s : servers_) sum += s->tools_generation();
  return sum;
}

tools::ToolTablePtr Manager::table(const tools::ToolTablePtr& base) {
  uint64_t gen = generation();
  std::lock_guard lock(mutex_);
  if (table_ && table_base_ == base && table_generation_ == gen) return table_;
  auto table = std::make_shared<tools::ToolTable>(base ? *base : tools::ToolTable());
  std::shared_ptr<TableProgressFn> progress = on_progress_;
  for (auto& e : tools()) {
    std::shared_ptr<Server> server;
    for (const auto& s : servers_)
      if (s->config().name == e.server) server = s;
    std::string tool = e.tool.name;
    std::string exposed = e.exposed_name;
    tools::Executor run = [server, tool, exposed, progress](const tools::Json& args, const tools::ToolContext& ctx) {
      ProgressFn on_progress;
      if (progress && *progress) on_progress = [progress, exposed](const Progress& p) { (*progress)(exposed, p); };
      return server->call_tool(tool, args, ctx.abort, std::move(on_progress));
    };
    table->register_tool(e.exposed_name, e.tool.description, e.tool.input_schema, std::move(run), true);
    // The server's own timeout answers a call that takes too long (and tells
    // the server); the dispatcher's limit only backs it up.
    table->set_time_limit(e.exposed_name, server->config().timeout + CALL_TIMEOUT_GRACE_SECONDS);
    // A tool the server marks read-only changes nothing: it never waits for approval.
    table->set_read_only(e.exposed_name, e.tool.read_only);
  }
  table_ = std::move(table);
  table_base_ = base;
  table_generation_ = gen;
  return table_;
}

std::vector<std::string> Manager::tool_names(bool read_only_only) const {
  std::vector<std::string> out;
  for (const auto& e : tools())
    if (!read_only_only || e.tool.read_only) out.push_back(e.exposed_name);
  return out;
}

std::vector<ServerStatus> Manager::statuses() const {
  std::vector<ServerStatus> out;
  for (const auto& s : servers_) out.push_back(s->status());
  return out;
}

std::shared_ptr<Server> Manager::server(const std::string& name) const {
  for (const auto& s : servers_)
    if (s->config().name == name) return s;
  return nullptr;
}

bool Manager::restart(const std::string& name) {
  auto s = server(name);
  return s && s->restart();
}

void Manager::cancel_calls(const std::string& reason) {
  for (const auto& s : servers_) s->cancel_calls(reason);
}

void Manager::stop_all() {
  std::vector<std::thread> starters;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    starters.swap(starters_);
    listed_waiters_.clear();
  }
  // Each shutdown may take seconds (the stdio sequence): all at once.
  std::vector<std::thread> stoppers;
  for (const auto& s : servers_) stoppers.emplace_back([s] { s->stop(); });
  for (auto& t : stoppers) t.join();
  for (auto& t : starters)
    if (t.joinable()) t.join();
}

}  // namespace zelkor::mcp
