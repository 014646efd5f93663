/*
 * Checks where a model's context length comes from: the endpoint's own listing, a downloaded
 * catalog of providers, a copy of it on disk, or a default. The parsing tests pass JSON in
 * directly. The others send the catalog request to a fake server through an environment variable
 * and keep the copies in a temporary data directory. Replies and files have to be in place before
 * the call, and age is simulated by backdating the file or its stored time. A new catalog object
 * starts with an empty map, so tests create one whenever the disk copy has to be read again.
 */
#include "api/models_catalog.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <sys/stat.h>
#include <chrono>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "store/temp_data_dir.h"
#include "support/fake_server.h"
#include "support/run_async.h"

using namespace zelkor;
using namespace zelkor::testing;
using api::ModelsCatalog;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Gives each test its own data directory, event loop and server. The catalog address is an
// environment variable and so shared by the whole process, which is why it is set before each test
// and removed after it.
class Catalog : public TempDataDir {
 protected:
  void SetUp() override {
    TempDataDir::SetUp();
    setenv("ZELKOR_CATALOG_URL", server.url("/cat").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZELKOR_CATALOG_URL");
    TempDataDir::TearDown();
  }
  // Runs the fetch to its end on the fixture's loop. A catalog whose map is already filled returns
  // it without a request.
  ModelsCatalog::ContextMap fetch(ModelsCatalog& catalog) {
    return run_async<ModelsCatalog::ContextMap>(loop, [&] { return catalog.fetch_catalog(); });
  }
  fs::path cache() const { return dir_ / "model-catalog.json"; }
  // Moves the file's modification time into the past. This ages copies that are a bare document,
  // without a stored fetch time.
  void age_cache(std::chrono::hours age) {
    fs::last_write_time(cache(), fs::file_time_type::clock::now() - age);
  }

  asio::io_context loop;
  FakeServer server;
};

// Each provider covers a rule of precedence or a shape to be skipped. The earlier provider wins
// for "shared", so 1000 beats 2000, but "quorvane" beats the others wherever it stands, so
// "only-alpha" is 444 and not 111. Within one list the later entry wins, which makes "only-beta"
// 222. Lengths that are zero, text or a float give no entry, and neither does a provider without a
// usable model table.
const char* DOCUMENT = R"({
  "alpha": {"models": {"shared": {"limit": {"context": 1000}}, "only-alpha": {"limit": {"context": 111}}}},
  "beta": {"models": [{"id": "shared", "limit": {"context": 2000}}, {"id": "only-beta", "limit": {"context": 5}},
                      {"id": "only-beta", "limit": {"context": 222}}, "not an object", {"limit": {"context": 9}}]},
  "quorvane": {"models": {"pref": {"limit": {"context": 333}}, "only-alpha": {"limit": {"context": 444}}}},
  "gamma": {"models": {"pref": {"limit": {"context": 1}}, "zero": {"limit": {"context": 0}},
            "text": {"limit": {"context": "128000"}}, "float": {"limit": {"context": 8000.0}},
            "nolimit": {"name": "x"}}},
  "delta": {"name": "no models"},
  "odd": {"models": "not a table"}
})";

}  // namespace

TEST(ModelsCatalogParse, PrecedenceAndShapes) {
  ModelsCatalog catalog;
  ModelsCatalog::ContextMap map = catalog.parse_catalog(Json::parse(DOCUMENT));
  ModelsCatalog::ContextMap expected = {
      {"shared", 1000}, {"only-alpha", 444}, {"only-beta", 222}, {"pref", 333}};
  EXPECT_EQ(map, expected);
  EXPECT_EQ(catalog.context_window_for("shared"), 1000);
  EXPECT_EQ(catalog.context_window_for("zero"), api::DEFAULT_CONTEXT_WINDOW);
  EXPECT_EQ(catalog.context_window_for("text"), api::DEFAULT_CONTEXT_WINDOW);

  // The listing's value wins over the catalog; unusable lengths are ignored.
  catalog.register_api_context("shared", Json(4096));
  // None of these may replace or erase the 4096 registered just before: only a positive whole
  // number counts, and neither a numeric string nor a fraction is converted.
  for (const Json& ignored : {Json(0), Json("8192"), Json(nullptr), Json(-5), Json(1.5)})
    catalog.register_api_context("shared", ignored);
  catalog.register_api_context("zero", Json(32768));
  EXPECT_EQ(catalog.context_window_for("shared"), 4096);
  EXPECT_EQ(catalog.context_window_for("zero"), 32768);

  // A new document replaces the map entirely.
  EXPECT_EQ(catalog.parse_catalog(Json::parse(R"({"p": {"models": {"m": {"limit": {"context": 7}}}}})")),
            (ModelsCatalog::ContextMap{{"m", 7}}));
}

TEST(ModelsCatalogParse, WrongShapesFail) {
  ModelsCatalog catalog;
  // A provider that is not an object rejects the whole document, even though "a" is well formed.
  // That is stricter than a bad "models" value inside a provider, which is only skipped.
  EXPECT_THROW(catalog.parse_catalog(Json::parse(R"({"a": {"models": {}}, "b": []})")), std::runtime_error);
  EXPECT_THROW(catalog.parse_catalog(Json::parse("[1]")), std::runtime_error);
}

TEST_F(Catalog, FetchWritesCacheAndParses) {
  server.enqueue_for("/cat/api.json", status_reply(200, DOCUMENT));
  ModelsCatalog catalog;
  ModelsCatalog::ContextMap map = fetch(catalog);
  EXPECT_EQ(map.at("pref"), 333);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].path, "/cat/api.json");
  ASSERT_TRUE(fs::exists(cache()));
  // The document as received, with the time it was fetched.
  Json copy = Json::parse(read(cache()));
  // The copy wraps the document in an object with its fetch time, so the catalog sits one level
  // deeper than in the reply.
  EXPECT_EQ(copy["catalog"], Json::parse(DOCUMENT));
  EXPECT_NEAR(copy["fetched_at"].get<double>(), api::epoch_seconds(), 60);

  // A filled map is not fetched again.
  fetch(catalog);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Catalog, FailedFetchLeavesCacheAndMapAlone) {
  // This copy is a bare document without a fetch time, a form the lookup at the end accepts as
  // well.
  write(cache(), R"({"quorvane": {"models": {"cached": {"limit": {"context": 64}}}}})");
  const std::string before = read(cache());
  // One server error and one successful reply that is not JSON. Each fetch uses up one of them,
  // and the count of two shows that neither was retried.
  server.enqueue_for("/cat/api.json", status_reply(500, R"({"error": "down"})"));
  server.enqueue_for("/cat/api.json", status_reply(200, "<html>not json</html>"));
  ModelsCatalog catalog;
  // The fetch reports its failure as an empty map and does not read the disk copy itself. Because
  // the map stays empty, the second call asks the server again.
  EXPECT_TRUE(fetch(catalog).empty());
  EXPECT_TRUE(fetch(catalog).empty());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(read(cache()), before);
  // The lookup then falls back on the (fresh) cache.
  EXPECT_EQ(catalog.context_window_for("cached"), 64);
}

TEST_F(Catalog, RegisteredValuesStopTheFetch) {
  ModelsCatalog catalog;
  // A registered length goes into the same map that a fetch would fill, so the map is no longer
  // empty and the download is skipped.
  catalog.register_api_context("m", Json(100));
  EXPECT_EQ(fetch(catalog), (ModelsCatalog::ContextMap{{"m", 100}}));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Catalog, CacheAge) {
  write(cache(), R"({"p": {"models": {"m": {"limit": {"context": 64}}}}})");
  // Six days old is still accepted and eight days is not. The age comes from the file's
  // modification time, as this copy stores none. Each block uses a new catalog, since a map filled
  // by the first would answer without looking at the file again.
  age_cache(std::chrono::hours(24 * 6));
  {
    ModelsCatalog catalog;
    EXPECT_EQ(catalog.context_window_for("m"), 64);
  }
  age_cache(std::chrono::hours(24 * 8));
  {
    ModelsCatalog catalog;
    EXPECT_EQ(catalog.context_window_for("m"), api::DEFAULT_CONTEXT_WINDOW);
    EXPECT_TRUE(catalog.load_catalog().empty());
  }
}

TEST_F(Catalog, LookupWithoutModelTriesTheCache) {
  write(cache(), R"({"p": {"models": {"m": {"limit": {"context": 64}}}}})");
  ModelsCatalog catalog;
  // There is no model to look up, so the default is the only possible answer, but the copy is
  // still read into the map on the way.
  EXPECT_EQ(catalog.context_window_for(std::nullopt), api::DEFAULT_CONTEXT_WINDOW);
  EXPECT_EQ(catalog.load_catalog().size(), 1u);  // filled by the lookup
}

TEST_F(Catalog, BadCacheFallsBackToDefault) {
  // Neither broken JSON nor a wrong shape may escape from the lookup as an exception, although
  // parsing the second document directly would throw.
  write(cache(), "{torn");
  ModelsCatalog catalog;
  EXPECT_EQ(catalog.context_window_for("m"), api::DEFAULT_CONTEXT_WINDOW);
  write(cache(), R"({"p": []})");  // a provider that is not an object
  EXPECT_EQ(catalog.context_window_for("m"), api::DEFAULT_CONTEXT_WINDOW);
}

TEST_F(Catalog, FetchModelsAsksTheCatalogAndTheListTogether) {
  server.enqueue_for("/cat/api.json", status_reply(200, R"({"quorvane": {"models": {"a": {"limit": {"context": 500}},
      "b": {"limit": {"context": 600}}}}})"));
  server.enqueue_for("/v1/models", status_reply(200, R"({"data": [{"id": "a", "context_length": 4096}, {"id": "b"}]})"));
  api::ChatClient client{loop.get_executor(), "a", server.url("/v1"), "sk-test"};
  run_async<std::vector<std::string>>(loop, [&] { return client.fetch_models(); });
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The two requests run together and may arrive in either order, so they are told apart by path
  // and not by position.
  for (const auto& r : requests) {
    if (r.path == "/cat/api.json")
      EXPECT_EQ(r.header("authorization"), "");  // the key goes to the endpoint only
    else
      EXPECT_EQ(r.path, "/v1/models");
  }
  // The listing's length wins over the catalog's, whichever came first.
  EXPECT_EQ(client.context_window_for("a"), 4096);
  // The listing gives no length for "b", so the catalog's 600 remains.
  EXPECT_EQ(client.context_window_for("b"), 600);
}

// Fresh copies answer without a request; older ones are fetched again; a
// catalog host or an endpoint that hangs costs a run at most its wait, and
// the older copies stand in.
TEST_F(Catalog, CopiesSpareTheRequestsWhileFresh) {
  const std::string url = server.url("/v1");
  // Writes both copies with ages in seconds. Saving a list stamps it with the current time, so the
  // file is read back and its stored time moved into the past. Lists are keyed by endpoint
  // address, and that key must be the same one the client is given.
  auto write_copies = [&](double catalog_age, double list_age) {
    Json catalog = {{"fetched_at", api::epoch_seconds() - catalog_age},
                    {"catalog", Json::parse(R"({"quorvane": {"models": {"m1": {"limit": {"context": 777}}}}})")}};
    write(cache(), catalog.dump());
    api::save_model_list(url, {{"m1", 8192}, {"m2", std::nullopt}});
    Json lists = Json::parse(read(dir_ / "model-lists.json"));
    lists[url]["fetched_at"] = api::epoch_seconds() - list_age;
    write(dir_ / "model-lists.json", lists.dump());
  };
  {
    // Both ages lie just inside their limits; the next block uses 25 hours and 61 minutes, and
    // both copies are then fetched again.
    write_copies(23 * 3600, 59 * 60);
    api::ChatClient client{loop.get_executor(), "not-listed", url, "k"};
    auto start = [&] { return client.fetch_models_at_start(std::nullopt); };
    auto offered = run_async<std::vector<std::string>>(loop, start);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(offered, (std::vector<std::string>{"m1", "m2"}));
    // The configured model is not in the list, so the client switches to the first one offered.
    // Its length is the list's 8192 and not the catalog's 777.
    EXPECT_EQ(client.model, "m1");
    EXPECT_EQ(client.context_window_for("m1"), 8192);
  }
  {
    write_copies(25 * 3600, 61 * 60);
    server.enqueue_for("/cat/api.json", status_reply(200, R"({"p": {"models": {"m3": {"limit": {"context": 333}}}}})"));
    server.enqueue_for("/v1/models", status_reply(200, R"({"data": [{"id": "m3"}]})"));
    api::ChatClient client{loop.get_executor(), "m1", url, "k"};
    auto offered =
        run_async<std::vector<std::string>>(loop, [&] { return client.fetch_models_at_start(std::nullopt); });
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(offered, (std::vector<std::string>{"m3"}));
    // The new listing has no length for this model, so the value comes from the new catalog.
    EXPECT_EQ(client.context_window_for("m3"), 333);
    EXPECT_EQ(Json::parse(read(cache()))["catalog"].begin().key(), "p");
    auto list = api::load_model_list(url);
    ASSERT_TRUE(list);
    // The saved list keeps the missing length as missing; the catalog's 333 is not written into
    // it.
    EXPECT_EQ(list->models, (std::vector<api::ListedModel>{{"m3", std::nullopt}}));
    EXPECT_NEAR(list->fetched_at, api::epoch_seconds(), 60);
  }
  {
    // Both hosts hang: the wait ends them, the older copies are used.
    server.forget_requests();
    write_copies(3 * 24 * 3600, 5 * 3600);
    Reply hang = status_reply(200, "{}");
    hang.head_delay_ms = 4000;  // far past the wait; the server ends its replies before the test ends
    server.enqueue_for("/cat/api.json", hang);
    server.enqueue_for("/v1/models", hang);
    api::ChatClient client{loop.get_executor(), "other", url, "k"};
    auto start = std::chrono::steady_clock::now();
    auto offered = run_async<std::vector<std::string>>(
        loop, [&] { return client.fetch_models_at_start(std::chrono::milliseconds(500)); });
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The bound lies between the wait of 500 ms and the server's delay of 4000 ms, so it fails if
    // the wait is not applied but leaves room for a slow machine.
    EXPECT_LT(waited, 2.0);
    EXPECT_EQ(offered, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(client.model, "m1");
    EXPECT_EQ(client.context_window_for("m1"), 8192);
    // The old list has no length for "m2" and the old catalog knows only "m1", so the default is
    // what remains.
    EXPECT_EQ(client.context_window_for("m2"), api::DEFAULT_CONTEXT_WINDOW);
  }
}

// A fetched document replaces the copy only when it parses; lists are kept
// per endpoint.
TEST_F(Catalog, OnlyAUsableDocumentReplacesTheCopy) {
  const std::string before = R"({"fetched_at": 1, "catalog": {"p": {"models": {"m": {"limit": {"context": 64}}}}}})";
  write(cache(), before);
  // This is valid JSON of the wrong shape, so checking the syntax alone would not be enough to
  // protect the copy.
  server.enqueue_for("/cat/api.json", status_reply(200, R"({"p": [], "q": 1})"));
  ModelsCatalog catalog;
  EXPECT_TRUE(run_async<ModelsCatalog::ContextMap>(loop, [&] { return catalog.download(); }).empty());
  EXPECT_EQ(read(cache()), before);

  api::save_model_list("http://one/v1", {{"a", 10}});
  // Both lists share one file, so the second save has to keep the entry written by the first.
  api::save_model_list("http://two/v1", {{"b", std::nullopt}});
  EXPECT_EQ(api::load_model_list("http://one/v1")->models, (std::vector<api::ListedModel>{{"a", 10}}));
  EXPECT_EQ(api::load_model_list("http://two/v1")->models, (std::vector<api::ListedModel>{{"b", std::nullopt}}));
  EXPECT_FALSE(api::load_model_list("http://three/v1"));
  // The struct keyword is needed because a function of the same name hides the type.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "model-lists.json").c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write(dir_ / "model-lists.json", "{torn");
  // A damaged file counts as having no list and does not throw.
  EXPECT_FALSE(api::load_model_list("http://one/v1"));
}

TEST_F(Catalog, LargeDocumentLoads) {
  Json doc = Json::object();
  // Adds providers of 500 models each until the model tables alone pass five million bytes. The
  // provider's number is part of each model name, so no two entries compete and precedence plays
  // no part.
  for (size_t p = 0, size = 0; size < 5'000'000; ++p) {
    Json models = Json::object();
    for (int m = 0; m < 500; ++m)
      models["model-" + std::to_string(p) + "-" + std::to_string(m)] =
          Json{{"name", "A model with a long description " + std::to_string(m)}, {"limit", Json{{"context", 1000 + m}}}};
    size += models.dump().size();
    doc["provider-" + std::to_string(p)] = Json{{"models", models}};
  }
  server.enqueue_for("/cat/api.json", status_reply(200, doc.dump()));
  ModelsCatalog catalog;
  ModelsCatalog::ContextMap map = fetch(catalog);
  // Lengths are 1000 plus the model's number, so the last model of the first provider has 1499.
  EXPECT_EQ(map.at("model-0-499"), 1499);
  // A second object has nothing in memory, so an equal map proves that the large document was
  // written and read back whole.
  ModelsCatalog from_cache;
  EXPECT_EQ(from_cache.load_catalog(), map);
}
