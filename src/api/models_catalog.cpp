/*
 * Answers how long a context a model takes, and keeps two JSON files in the data directory: the
 * catalog and the model lists per endpoint. A catalog document comes from disk (load_catalog,
 * load_fresh_copy) or from the network (download) and goes through parse_catalog, which replaces
 * map_ as a whole. Registered contexts go into the same map, so they have to be registered after a
 * parse to survive it. A map with even one registered entry counts as filled, and load_catalog and
 * fetch_catalog then leave it alone.
 */
#include "api/models_catalog.h"

#include <sys/stat.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "build_config.h"
#include "core/atomic_file.h"
#include "core/debuglog.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/paths.h"

namespace zelkor::api {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A JSON integer above zero, as a context length.
std::optional<long long> positive_integer(const Json& value) {
  // Unsigned comes first because is_number_integer is true for it as well, and a value above the
  // range of long long must be refused before the cast. A float such as 128000.0 gives nothing.
  if (value.is_number_unsigned()) {
    auto v = value.get<unsigned long long>();
    if (v > 0 && v <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      return static_cast<long long>(v);
    return std::nullopt;
  }
  if (value.is_number_integer() && value.get<long long>() > 0) return value.get<long long>();
  return std::nullopt;
}

// {"limit": {"context": 200000}} gives 200000; a member missing or of another type on the way
// gives nothing.
std::optional<long long> context_of(const Json& model) {
  if (!model.is_object()) return std::nullopt;
  auto limit = model.find("limit");
  if (limit == model.end() || !limit->is_object()) return std::nullopt;
  auto context = limit->find("context");
  if (context == limit->end()) return std::nullopt;
  return positive_integer(*context);
}

// A copy of a document and when it was fetched.
struct Copy {
  Json document;
  double fetched_at = 0;
};

std::optional<Json> read_json_file(const fs::path& path, const char* tag) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream data;
    data << in.rdbuf();
    return Json::parse(data.str());
  } catch (...) {
    log_exception(tag);
    return std::nullopt;
  }
}

// The catalog's copy, whatever its age.
std::optional<Copy> read_cache() {
  fs::path path = catalog_cache_file();
  std::optional<Json> file = read_json_file(path, "load_catalog");
  if (!file) return std::nullopt;
  auto at = file->is_object() ? file->find("fetched_at") : file->end();
  auto catalog = file->is_object() ? file->find("catalog") : file->end();
  // Two members, one of them a number named fetched_at, mark the wrapped form; in a bare catalog
  // the members are provider objects, so it does not match.
  if (file->is_object() && file->size() == 2 && at != file->end() && at->is_number() && catalog != file->end())
    return Copy{std::move(*catalog), at->get<double>()};
  // The document alone, as earlier versions kept it: its age is the file's.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtime <= 0) return std::nullopt;
  return Copy{std::move(*file), static_cast<double>(st.st_mtime)};
}

double age_of(double fetched_at) { return epoch_seconds() - fetched_at; }

}  // namespace

std::string catalog_url() {
  const char* env = std::getenv("ZELKOR_CATALOG_URL");
  std::string base = env && *env ? env : build::CATALOG_URL;
  return http::join_url(base, "/api.json");
}

fs::path catalog_cache_file() { return paths::data_dir() / "model-catalog.json"; }

fs::path model_list_cache_file() { return paths::data_dir() / "model-lists.json"; }

// The system clock, because these times are stored and compared in later runs; a steady clock has
// no epoch to share between them.
double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<ModelListCopy> load_model_list(const std::string& base_url) {
  std::optional<Json> file = read_json_file(model_list_cache_file(), "load_model_list");
  if (!file || !file->is_object()) return std::nullopt;
  auto entry = file->find(base_url);
  if (entry == file->end() || !entry->is_object()) return std::nullopt;
  auto at = entry->find("fetched_at");
  auto models = entry->find("models");
  if (at == entry->end() || !at->is_number() || models == entry->end() || !models->is_array()) return std::nullopt;
  ModelListCopy copy;
  copy.fetched_at = at->get<double>();
  for (const Json& m : *models) {
    // One entry without a text id voids the whole list, whereas a context that is not a positive
    // integer only leaves that model without one.
    if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) return std::nullopt;
    ListedModel listed{m["id"].get<std::string>(), std::nullopt};
    if (auto c = m.find("context"); c != m.end()) listed.context = positive_integer(*c);
    copy.models.push_back(std::move(listed));
  }
  return copy;
}

// Reads the whole file, drops old entries, puts in this endpoint's list and writes everything
// back. A file that cannot be parsed or is no object is replaced by one holding this endpoint
// alone.
void save_model_list(const std::string& base_url, const std::vector<ListedModel>& models) {
  try {
    Json file = read_json_file(model_list_cache_file(), "load_model_list").value_or(Json::object());
    if (!file.is_object()) file = Json::object();
    const double now = epoch_seconds();
    // Endpoints not listed for a week are forgotten.
    for (auto it = file.begin(); it != file.end();) {
      const Json* at = it->is_object() && it->contains("fetched_at") ? &(*it)["fetched_at"] : nullptr;
      // erase returns the next entry, so only the other branch steps on. At now = 2000000 an entry
      // of 1000000 is 1000000 s old, over 604800, and goes; entries without a time go too.
      if (!at || !at->is_number() || now - at->get<double>() > CATALOG_TTL)
        it = file.erase(it);
      else
        ++it;
    }
    Json list = Json::array();
    for (const auto& m : models) {
      Json entry = {{"id", m.id}};
      if (m.context) entry["context"] = *m.context;
      list.push_back(std::move(entry));
    }
    file[base_url] = Json{{"fetched_at", now}, {"models", std::move(list)}};
    paths::create_data_dir();
    // The endpoints a user works with are theirs alone.
    write_file_atomic(model_list_cache_file(), json_text::dump_file(file), 0600);
  } catch (...) {
    log_exception("model_list_cache_write");
  }
}

asio::awaitable<ModelsCatalog::ContextMap> ModelsCatalog::fetch_catalog() {
  if (!map_.empty()) co_return map_;
  co_return co_await download();
}

// Fetching, parsing and saving each have their own try, so a failure costs only what depends on
// it: a failed fetch or parse leaves map_ and the file as they are, and after a failed save the
// new map is still in use.
asio::awaitable<ModelsCatalog::ContextMap> ModelsCatalog::download() {
  std::optional<Json> document;
  try {
    http::Request request;
    request.url = catalog_url();
    request.proxy = "";  // never the environment's proxy
    request.connect_timeout = CATALOG_TIMEOUT;
    request.timeout = CATALOG_TIMEOUT;
    request.total_timeout = CATALOG_TIMEOUT;
    auto stream = http::HttpStream::start(co_await asio::this_coro::executor, request);
    // An unreachable catalog is the usual case offline: it is logged and
    // the run goes on, without the cost of an exception.
    std::optional<http::HttpError> failed;
    auto head = co_await stream->try_head(failed);
    if (!head) {
      if (failed->kind() == http::ErrorKind::cancelled) throw *failed;  // the caller stopped us
      log(std::string("[fetch_catalog] ") + failed->what(), debuglog::Level::ERROR);
      co_return map_;
    }
    std::string body = co_await stream->read_all();
    if (head->status != 200) {
      log("[fetch_catalog] catalog answered with status " + std::to_string(head->status), debuglog::Level::ERROR);
      co_return map_;
    }
    document = Json::parse(body);
  } catch (const http::HttpError& e) {
    // This handler has to stand before the catch-all, which would log a cancellation and go on as
    // if the fetch had merely failed.
    if (e.kind() == http::ErrorKind::cancelled) throw;  // the caller stopped us
    log_exception("fetch_catalog");
    document.reset();
  } catch (...) {
    log_exception("fetch_catalog");
    document.reset();
  }
  if (!document) co_return map_;
  // Only a document that parses replaces the copy: a catalog service that
  // answers with something else must not cost the next start its windows.
  ContextMap parsed;
  try {
    parsed = parse_catalog(*document);
  } catch (...) {
    log_exception("fetch_catalog");
    co_return map_;
  }
  try {
    fs::path path = catalog_cache_file();
    paths::create_data_dir();
    Json copy = Json::object();
    copy["fetched_at"] = epoch_seconds();
    copy["catalog"] = std::move(*document);
    write_file_atomic(path, json_text::dump_file(copy));
  } catch (...) {
    log_exception("catalog_cache_write");
  }
  co_return parsed;
}

ModelsCatalog::ContextMap ModelsCatalog::load_catalog() {
  if (!map_.empty()) return map_;
  std::optional<Copy> copy = read_cache();
  if (!copy || age_of(copy->fetched_at) >= CATALOG_TTL) return map_;
  return parse_catalog(copy->document);
}

// Unlike load_catalog this does not look at the map first: a fresh copy replaces it, registered
// contexts included.
bool ModelsCatalog::load_fresh_copy() {
  std::optional<Copy> copy = read_cache();
  if (!copy || age_of(copy->fetched_at) >= CATALOG_FRESH) return false;
  try {
    parse_catalog(copy->document);
    return true;
  } catch (...) {
    log_exception("load_catalog");
    return false;
  }
}

ModelsCatalog::ContextMap ModelsCatalog::parse_catalog(const Json& document) {
  if (!document.is_object()) throw std::runtime_error("the model catalog is not a JSON object");
  // Kept apart because the preferred provider can stand anywhere in the document; map_ is touched
  // only after the loop, so a throw leaves it as it was.
  ContextMap preferred, fallback;
  for (auto provider = document.begin(); provider != document.end(); ++provider) {
    if (!provider->is_object())
      throw std::runtime_error("provider \"" + provider.key() + "\" of the model catalog is not an object");
    auto models_it = provider->find("models");
    if (models_it == provider->end()) continue;
    // Models come as an id-keyed table or as a list of objects with "id";
    // a later list entry replaces an earlier one with the same id.
    std::vector<std::pair<std::string, const Json*>> models;
    if (models_it->is_object()) {
      for (auto m = models_it->begin(); m != models_it->end(); ++m) models.emplace_back(m.key(), &m.value());
    } else if (models_it->is_array()) {
      std::map<std::string, size_t> position;
      for (const Json& m : *models_it) {
        if (!m.is_object()) continue;
        auto id = m.find("id");
        if (id == m.end() || !id->is_string()) continue;
        const std::string& key = id->get_ref<const std::string&>();
        // models.size() is the index a new entry will get. For ids a, b, a the third finds
        // position 0, so models[0] points to the last a and the size stays 2.
        auto [at, fresh] = position.try_emplace(key, models.size());
        if (fresh)
          models.emplace_back(key, &m);
        else
          models[at->second].second = &m;
      }
    } else {
      continue;  // an odd "models" member costs this provider only
    }
    bool is_preferred = provider.key() == PREFERRED_PROVIDER;
    for (const auto& [id, model] : models) {
      std::optional<long long> context = context_of(*model);
      if (!context) continue;
      // For the other providers try_emplace keeps the first value for an id, in document order,
      // which ordered_json preserves.
      if (is_preferred)
        preferred[id] = *context;
      else
        fallback.try_emplace(id, *context);
    }
  }
  // A model with 128000 here and 200000 in preferred ends with 200000; ids found only in fallback
  // keep their value.
  for (const auto& [id, context] : preferred) fallback[id] = context;
  map_ = std::move(fallback);
  return map_;
}

void ModelsCatalog::register_api_context(const std::string& model, const Json& length) {
  // The dereferenced value is a long long, so this calls the other overload, not itself.
  if (auto value = positive_integer(length)) register_api_context(model, *value);
}

void ModelsCatalog::register_api_context(const std::string& model, long long length) {
  // A registered value overwrites the catalog's for that model.
  if (length > 0) map_[model] = length;
}

// Looks twice, with a load in between that does something only while the map is empty. As long as
// no usable copy exists, each call on an empty map tries the file again; a model absent from the
// map, or none given, gets the default.
long long ModelsCatalog::context_window_for(const std::optional<std::string>& model) {
  if (model) {
    auto it = map_.find(*model);
    if (it != map_.end()) return it->second;
  }
  try {
    load_catalog();
  } catch (...) {
    log_exception("load_catalog");
  }
  if (model) {
    auto it = map_.find(*model);
    if (it != map_.end()) return it->second;
  }
  return DEFAULT_CONTEXT_WINDOW;
}

}  // namespace zelkor::api
