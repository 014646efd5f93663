/*
 * Checks the model catalog along its three inputs: a document parsed directly, one fetched over
 * HTTP from a local fake server, and one read back from the cache file in the data directory. The
 * fixture points the catalog URL at the fake server, and fetch tests queue their replies before
 * they run the coroutine on the fixture's loop. They then look at the returned map, the requests
 * the server recorded and the cache file. Catalog objects keep their map between calls, so tests
 * of the cache begin with a new object.
 */
#include "api/models_catalog.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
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

class Catalog : public TempDataDir {
 protected:
  void SetUp() override {
    TempDataDir::SetUp();
    // This is only the base address: requests arrive at "/cat/api.json", so the catalog adds the
    // file name itself. The variable belongs to the whole process, hence the unsetenv in TearDown.
    setenv("ZELKOR_CATALOG_URL", server.url("/cat").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZELKOR_CATALOG_URL");
    TempDataDir::TearDown();
  }
  ModelsCatalog::ContextMap fetch(ModelsCatalog& catalog) {
    return run_async<ModelsCatalog::ContextMap>(loop, [&] { return catalog.fetch_catalog(); });
  }
  fs::path cache() const { return dir_ / "model-catalog.json"; }
  // Makes the cache look old by moving its modification time back instead of waiting. The file
  // must exist already, because last_write_time throws for a missing path.
  void age_cache(std::chrono::hours age) {
    fs::last_write_time(cache(), fs::file_time_type::clock::now() - age);
  }

  asio::io_context loop;
  FakeServer server;
};

// The order of providers counts. "shared" keeps 1000 from "alpha", the first to name it, while
// "quorvane" overrides the others wherever it stands: "only-alpha" goes from 111 to 444, and
// "pref" stays 333 although "gamma" follows with 1. "models" may be an object keyed by id or a
// list of objects with an "id"; inside one list the later duplicate wins, so "only-beta" is 222
// and not 5.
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
  // Entries with a zero, text, float or absent length are left out, as are list items without an
  // id, and providers without a usable "models" are passed over without failing the document.
  ModelsCatalog::ContextMap expected = {
      {"shared", 1000}, {"only-alpha", 444}, {"only-beta", 222}, {"pref", 333}};
  EXPECT_EQ(map, expected);
  EXPECT_EQ(catalog.context_window_for("shared"), 1000);
  EXPECT_EQ(catalog.context_window_for("zero"), api::DEFAULT_CONTEXT_WINDOW);
  EXPECT_EQ(catalog.context_window_for("text"), api::DEFAULT_CONTEXT_WINDOW);

  // The listing's value wins over the catalog; unusable lengths are ignored.
  catalog.register_api_context("shared", Json(4096));
  // Each of these must leave the 4096 in place: zero, text, null, a negative and a fraction.
  // "zero" has no entry from the document, so registering 32768 below adds one.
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
  // A provider that is not an object fails the whole document, even though "a" is well formed.
  // That is stricter than a bad "models" value inside a provider, which is skipped.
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
  // Compared as parsed JSON, so the cache may be laid out differently from the reply.
  EXPECT_EQ(Json::parse(read(cache())), Json::parse(DOCUMENT));

  // A filled map is not fetched again.
  fetch(catalog);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Catalog, FailedFetchLeavesCacheAndMapAlone) {
  write(cache(), R"({"quorvane": {"models": {"cached": {"limit": {"context": 64}}}}})");
  const std::string before = read(cache());
  // Two kinds of failure: an error status with a valid JSON body, and a success status whose body
  // is not JSON. Since the map is still empty after the first, the second call sends a request
  // again and takes the second reply.
  server.enqueue_for("/cat/api.json", status_reply(500, R"({"error": "down"})"));
  server.enqueue_for("/cat/api.json", status_reply(200, "<html>not json</html>"));
  ModelsCatalog catalog;
  EXPECT_TRUE(fetch(catalog).empty());
  EXPECT_TRUE(fetch(catalog).empty());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(read(cache()), before);
  // The lookup then falls back on the (fresh) cache.
  EXPECT_EQ(catalog.context_window_for("cached"), 64);
}

TEST_F(Catalog, RegisteredValuesStopTheFetch) {
  ModelsCatalog catalog;
  // One registered value is enough to make the map non-empty, and a non-empty map is returned
  // without a request.
  catalog.register_api_context("m", Json(100));
  EXPECT_EQ(fetch(catalog), (ModelsCatalog::ContextMap{{"m", 100}}));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Catalog, CacheAge) {
  write(cache(), R"({"p": {"models": {"m": {"limit": {"context": 64}}}}})");
  // Six days is still accepted and eight is not, so the age limit lies between them. Each block
  // needs its own catalog: one that had already loaded 64 could answer from its map whatever the
  // file's age.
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
  // Without a model name the answer is the default, even though the cache holds a length for "m".
  EXPECT_EQ(catalog.context_window_for(std::nullopt), api::DEFAULT_CONTEXT_WINDOW);
  EXPECT_EQ(catalog.load_catalog().size(), 1u);  // filled by the lookup
}

TEST_F(Catalog, BadCacheFallsBackToDefault) {
  write(cache(), "{torn");
  ModelsCatalog catalog;
  EXPECT_EQ(catalog.context_window_for("m"), api::DEFAULT_CONTEXT_WINDOW);
  // parse_catalog throws on this shape; a lookup has to turn that into the default and not let it
  // out.
  write(cache(), R"({"p": []})");  // a provider that is not an object
  EXPECT_EQ(catalog.context_window_for("m"), api::DEFAULT_CONTEXT_WINDOW);
}

TEST_F(Catalog, FetchModelsFetchesTheCatalogFirst) {
  // The order of the two requests matters. If the listing came first, registering 4096 for "a"
  // would fill the map and stop the catalog fetch, and "b", which has no length in the listing,
  // would lose its 600.
  server.enqueue_for("/cat/api.json", status_reply(200, R"({"quorvane": {"models": {"a": {"limit": {"context": 500}},
      "b": {"limit": {"context": 600}}}}})"));
  server.enqueue_for("/v1/models", status_reply(200, R"({"data": [{"id": "a", "context_length": 4096}, {"id": "b"}]})"));
  api::ChatClient client{loop.get_executor(), "a", server.url("/v1"), "sk-test"};
  run_async<std::vector<std::string>>(loop, [&] { return client.fetch_models(); });
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/cat/api.json");
  EXPECT_EQ(requests[1].path, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization"), "");  // the key goes to the endpoint only
  EXPECT_EQ(client.context_window_for("a"), 4096);
  EXPECT_EQ(client.context_window_for("b"), 600);
}

TEST_F(Catalog, LargeDocumentLoads) {
  Json doc = Json::object();
  // Adds providers of 500 models until their tables reach 5 MB of text. The provider number is
  // part of each model id, so no id repeats and no entry displaces another.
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
  // The last model of the first provider: 1000 + 499.
  EXPECT_EQ(map.at("model-0-499"), 1499);
  ModelsCatalog from_cache;
  // The new catalog starts with an empty map, so equality shows that the large document also
  // survives being written to the cache and read back.
  EXPECT_EQ(from_cache.load_catalog(), map);
}
