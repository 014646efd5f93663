#pragma once
// The program's MCP servers: started together, their tools joined to the
// built-in ones for the next request, stopped together at the end.
//
// The tool table a round uses is never changed under it: table() returns a
// new read-only table (the built-in tools plus every ready server's tools)
// whenever the set changed, and the same one otherwise. A round keeps the
// table it started with; the next round asks again. table() never waits: a
// round that should offer a set a server has just announced first awaits
// listings_done() (mcp/listing_wait.h), which leaves its loop free.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/config.h"
#include "mcp/server.h"
#include "tools/registry.h"

namespace zelkor::mcp {

/// An MCP tool as it joins the tool table.
struct ToolEntry {
  std::string exposed_name;  // "mcp__{server}__{tool}" (mangled, unique)
  std::string server;
  ToolInfo tool;
};

/// Told of progress of an MCP call run through the table: the exposed tool
/// name and the notification. On a transport's thread.
using TableProgressFn = std::function<void(const std::string& exposed_name, const Progress& progress)>;

class Manager {
 public:
  explicit Manager(std::vector<ServerConfig> configs);
  /// Stops every server.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Starts every server that is not disabled, each on a thread of its own;
  /// returns at once.
  void start_all();
  /// Waits until every started server is ready or failed, at most the
  /// longest startup_timeout (from start_all) and a little more. Returns
  /// the servers that are not ready, in configuration order.
  std::vector<ServerStatus> wait_started();

  /// Told (on any thread) whenever the tool set or a server's state changed.
  void set_on_change(std::function<void()> on_change);
  void set_progress_handler(TableProgressFn on_progress);

  /// The tools of every ready server, named for the model, in configuration
  /// order and each server's listing order.
  std::vector<ToolEntry> tools() const;
  /// `base` with every MCP tool added (the same table while nothing changed),
  /// from each server's last complete listing. Never blocks.
  tools::ToolTablePtr table(const tools::ToolTablePtr& base);
  /// Whether a server is listing its tools again after announcing a change.
  bool listing() const;
  /// Calls `done` once no server is listing any more: at once on this
  /// thread when none is, else on the thread that ends the last listing.
  /// Forgotten (never called) after stop_all().
  void when_listed(std::function<void()> done);
  /// The names of the MCP tools whose readOnlyHint is true (what the
  /// read-only modes and subagents may call), or of all of them.
  std::vector<std::string> tool_names(bool read_only_only) const;

  std::vector<ServerStatus> statuses() const;
  /// Null for an unknown name.
  std::shared_ptr<Server> server(const std::string& name) const;
  bool restart(const std::string& name);
  /// Stops every MCP call in flight (the turn was stopped).
  void cancel_calls(const std::string& reason = "cancelled by the user");
  /// Stops every server, in parallel. Idempotent.
  void stop_all();

 private:
  void changed();
  uint64_t generation() const;

  std::vector<std::shared_ptr<Server>> servers_;
  std::vector<std::thread> starters_;
  mutable std::mutex mutex_;
  std::condition_variable started_cv_;
  size_t starting_ = 0;
  double longest_startup_ = 0;
  std::function<void()> on_change_;
  std::shared_ptr<TableProgressFn> on_progress_;
  bool stopped_ = false;
  std::vector<std::function<void()>> listed_waiters_;
  // The last table given out and what it was built from.
  tools::ToolTablePtr table_, table_base_;
  uint64_t table_generation_ = ~0ull;
};

}  // namespace zelkor::mcp
