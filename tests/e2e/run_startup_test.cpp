// `zelkor run` never waits long for the model catalog or the model list: a
// catalog host that hangs costs at most 2 s, fresh copies cost no request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Uses the wall clock because the stamps go into files that another process reads; a steady clock
// has no calendar epoch to compare them with.
double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Adds 1 for each recorded path that ends in the suffix, so "/models" also counts "/v1/models".
size_t count_paths(const FakeServer& server, const std::string& suffix) {
  size_t n = 0;
  for (const auto& r : server.requests()) n += r.path.ends_with(suffix);
  return n;
}

}  // namespace

TEST(RunStartup, AHangingCatalogHostCostsAtMostTwoSeconds) {
  FakeServer catalog;
  Reply hang = status_reply(200, "{}");
  // Six seconds is far past the 2.1 s checked below, so a run that waited for this reply would
  // fail the test.
  hang.head_delay_ms = 6000;
  catalog.set_default(hang);
  FakeServer server;
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  server.set_default(answer({"answered"}));
  OneShot zelkor(server);
  auto start = std::chrono::steady_clock::now();
  auto r = zelkor.run({"hi"}, {{"ZELKOR_CATALOG_URL", catalog.url("/slow")}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "answered\n");
  // Without this request the time check below could pass although no hanging host had been met.
  ASSERT_EQ(count_paths(catalog, "/slow/api.json"), 1u);
  for (const auto& q : server.requests()) {
    if (!q.path.ends_with("/chat/completions")) continue;
    // Measured from before the process was started, so its start-up time counts against the limit
    // as well.
    double after = std::chrono::duration<double>(q.at - start).count();
    EXPECT_LT(after, 2.1) << "the first chat request came " << after << " s after the start";
  }
  // Nothing usable came: no copy of the catalog was written.
  EXPECT_FALSE(fs::exists(fs::path(zelkor.data_dir()) / "model-catalog.json"));
}

TEST(RunStartup, FreshCopiesAreUsedOlderOnesFetched) {
  FakeServer catalog;
  catalog.set_default(status_reply(200, R"({"quorvane": {"models": {"test-model": {"limit": {"context": 4000}}}}})"));
  FakeServer server;
  server.set_default(answer({"fine"}));
  OneShot zelkor(server);
  const std::string endpoint = server.url("/v1");
  // Ages are in seconds. The copy on disk says 9000 for the context and the server says 4000,
  // which shows later whose value ended up in the file.
  auto write_copies = [&](double catalog_age, double list_age) {
    json copy = {{"fetched_at", epoch_now() - catalog_age},
                 {"catalog", {{"quorvane", {{"models", {{"test-model", {{"limit", {{"context", 9000}}}}}}}}}}}};
    std::ofstream(fs::path(zelkor.data_dir()) / "model-catalog.json") << copy.dump();
    json lists = {{endpoint, {{"fetched_at", epoch_now() - list_age}, {"models", {{{"id", "test-model"}}}}}}};
    std::ofstream(fs::path(zelkor.data_dir()) / "model-lists.json") << lists.dump();
  };
  std::map<std::string, std::optional<std::string>> env = {{"ZELKOR_CATALOG_URL", catalog.url("/c")}};

  // 23 hours and 50 minutes are still fresh; the 25 hours and 70 minutes further down are not. The
  // two pairs bracket the age limits from both sides.
  write_copies(23 * 3600, 50 * 60);
  auto r = zelkor.run({"hi"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(catalog.request_count(), 0u);
  EXPECT_EQ(count_paths(server, "/models"), 0u);
  EXPECT_EQ(count_paths(server, "/chat/completions"), 1u);

  write_copies(25 * 3600, 70 * 60);
  // Queued only now, since the first run must not ask for the list. The second model tells the
  // fetched list from the one-entry copy.
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"},{"id":"new-model"}]})"));
  r = zelkor.run({"hi"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The counts run on from one run to the next: 0 after the first, so 1 here means one fetch by
  // this run.
  EXPECT_EQ(catalog.request_count(), 1u);
  EXPECT_EQ(count_paths(server, "/models"), 1u);
  json copy = json::parse(read_text_file(zelkor.data_dir() + "/model-catalog.json"));
  EXPECT_EQ(copy["catalog"]["quorvane"]["models"]["test-model"]["limit"]["context"], 4000);
  EXPECT_NEAR(copy["fetched_at"].get<double>(), epoch_now(), 60);
  json lists = json::parse(read_text_file(zelkor.data_dir() + "/model-lists.json"));
  EXPECT_EQ(lists[endpoint]["models"].size(), 2u);

  // Now fresh again: the next run asks for nothing.
  r = zelkor.run({"hi"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(catalog.request_count(), 1u);
  EXPECT_EQ(count_paths(server, "/models"), 1u);
}
