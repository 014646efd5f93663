// MCP tools joining the tool table: a new read-only table when the set
// changes, the same one otherwise, and names resolving to themselves.
#include "mcp/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "mcp_support.h"
#include "support/process.h"
#include "tools/registry.h"

namespace zelkor::mcp {
namespace {

TEST(McpManager, TableSnapshotsAndNameResolution) {
  auto base = std::make_shared<const tools::ToolTable>(tools::build_tool_table());
  ServerConfig off = testing::scripted_stdio("off");
  off.disabled = true;
  ServerConfig broken = testing::scripted_stdio("broken", {{"SCRIPTED_MODE", "crash_on_start"}});
  Manager manager({testing::scripted_stdio("one"), off, broken});
  std::atomic<int> changes{0};
  manager.set_on_change([&] { ++changes; });
  manager.start_all();
  auto not_ready = manager.wait_started();
  ASSERT_EQ(not_ready.size(), 1u);
  EXPECT_EQ(not_ready[0].name, "broken");
  EXPECT_EQ(not_ready[0].state, ServerState::failed);
  EXPECT_GT(changes.load(), 0);

  auto statuses = manager.statuses();
  EXPECT_EQ(statuses[1].state, ServerState::disabled);

  auto table = manager.table(base);
  EXPECT_EQ(table->records().size(), base->records().size() + 13);
  EXPECT_EQ(manager.table(base), table);  // nothing changed: the same table
  EXPECT_EQ(base->find_tool("mcp__one__echo"), nullptr);  // the shared table is untouched
  // The server's own timeout answers a long call, not the dispatcher's
  // 120 s: the record's limit lies a little beyond it.
  EXPECT_DOUBLE_EQ(table->find_tool("mcp__one__echo")->time_limit, 605);
  EXPECT_DOUBLE_EQ(table->find_tool("read")->time_limit, 0);
  // readOnlyHint marks the record (what approvals look at).
  EXPECT_TRUE(table->find_tool("mcp__one__echo")->read_only);
  EXPECT_FALSE(table->find_tool("mcp__one__grow")->read_only);

  // MCP names resolve to themselves; built-in names as they always did.
  ASSERT_TRUE(table->find_tool("mcp__one__echo"));
  EXPECT_EQ(table->find_tool("mcp__one__echo")->name, "mcp__one__echo");
  EXPECT_EQ(table->resolve_tool_name("functions.mcp__one__echo"), "mcp__one__echo");
  EXPECT_EQ(table->resolve_tool_name("mcp__read"), "read");
  EXPECT_EQ(table->resolve_tool_name("Read"), "read");
  EXPECT_TRUE(table->find_tool("mcp__one__bad_schema_name"));
  auto def = tools::tool_definition(*table->find_tool("mcp__one__echo"));
  EXPECT_EQ(def["function"]["description"], "scripted echo");
  EXPECT_EQ(def["function"]["parameters"]["properties"]["text"]["type"], "string");

  // Through the table's executor.
  const auto* echo = table->find_tool("mcp__one__echo");
  auto via_table = echo->execute({{"text", "via table"}}, tools::ToolContext{});
  EXPECT_EQ(via_table.text, "echo: via table");
  EXPECT_TRUE(via_table.status.ok());

  // The server announces a change: the next request gets a new table; the
  // one a round holds stays as it was.
  int before = changes.load();
  manager.server("one")->call_tool("notify_first", Json::object());
  for (int i = 0; i < 100 && changes.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto next = manager.table(base);
  EXPECT_NE(next, table);
  EXPECT_EQ(table->records().size(), base->records().size() + 13);

  manager.stop_all();
  EXPECT_EQ(manager.table(base)->records().size(), base->records().size());
  // A table that outlives the servers answers its calls without them.
  auto late = echo->execute({{"text", "late"}}, tools::ToolContext{});
  EXPECT_EQ(late.text, "Error: MCP server one is not running");
  EXPECT_EQ(late.status.outcome, tools::Outcome::error);
}

// A server slow to list its tools again after announcing a change: the
// table is given at once from the last complete listing, and the new set
// comes once the listing is done, which when_listed tells.
TEST(McpManager, ATableNeverWaitsForASlowListing) {
  auto base = std::make_shared<const tools::ToolTable>(tools::build_tool_table());
  Manager manager({testing::scripted_stdio("slow", {{"SCRIPTED_RELIST_MS", "150"}})});
  manager.start_all();
  ASSERT_TRUE(manager.wait_started().empty());
  auto before = manager.table(base);
  EXPECT_FALSE(manager.listing());

  // "grow" announces a new tool before its answer: the listing is under way
  // (seven pages, each late) once the call is back.
  EXPECT_EQ(manager.server("slow")->call_tool("grow", Json::object()).text, "grew");
  EXPECT_TRUE(manager.listing());
  auto t0 = std::chrono::steady_clock::now();
  auto during = manager.table(base);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(during, before);
  EXPECT_EQ(during->find_tool("mcp__slow__grown"), nullptr);

  std::promise<void> listed;
  manager.when_listed([&] { listed.set_value(); });
  ASSERT_EQ(listed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(manager.listing());
  auto after = manager.table(base);
  EXPECT_NE(after->find_tool("mcp__slow__grown"), nullptr);
  EXPECT_EQ(before->find_tool("mcp__slow__grown"), nullptr);  // the old table as it was

  // Nothing under way: told at once, on this thread.
  bool at_once = false;
  manager.when_listed([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

}  // namespace
}  // namespace zelkor::mcp
