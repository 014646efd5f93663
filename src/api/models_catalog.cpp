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
  if (value.is_number_unsigned()) {
    auto v = value.get<unsigned long long>();
    if (v > 0 && v <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      return static_cast<long long>(v);
    return std::nullopt;
  }
  if (value.is_number_integer() && value.get<long long>() > 0) return value.get<long long>();
  return std::nullopt;
}

std::optional<long long> context_of(const Json& model) {
  if (!model.is_object()) return std::nullopt;
  auto limit = model.find("limit");
  if (limit == model.end() || !limit->is_object()) return std::nullopt;
  auto context = limit->find("context");
  if (context == limit->end()) return std::nullopt;
  return positive_integer(*context);
}

std::optional<Json> read_cache() {
  fs::path path = catalog_cache_file();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtime <= 0) return std::nullopt;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now - st.st_mtime >= CATALOG_TTL) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream data;
    data << in.rdbuf();
    return Json::parse(data.str());
  } catch (...) {
    log_exception("load_catalog");
    return std::nullopt;
  }
}

}  // namespace

std::string catalog_url() {
  const char* env = std::getenv("ZELKOR_CATALOG_URL");
  std::string base = env && *env ? env : build::CATALOG_URL;
  return http::join_url(base, "/api.json");
}

fs::path catalog_cache_file() { return paths::data_dir() / "model-catalog.json"; }

asio::awaitable<ModelsCatalog::ContextMap> ModelsCatalog::fetch_catalog() {
  if (!map_.empty()) co_return map_;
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
    if (e.kind() == http::ErrorKind::cancelled) throw;  // the caller stopped us
    log_exception("fetch_catalog");
    document.reset();
  } catch (...) {
    log_exception("fetch_catalog");
    document.reset();
  }
  if (!document) co_return map_;
  try {
    fs::path path = catalog_cache_file();
    paths::create_data_dir();
    write_file_atomic(path, json_text::dump_file(*document));
  } catch (...) {
    log_exception("catalog_cache_write");
  }
  co_return parse_catalog(*document);
}

ModelsCatalog::ContextMap ModelsCatalog::load_catalog() {
  if (!map_.empty()) return map_;
  std::optional<Json> document = read_cache();
  if (!document) return map_;
  return parse_catalog(*document);
}

ModelsCatalog::ContextMap ModelsCatalog::parse_catalog(const Json& document) {
  if (!document.is_object()) throw std::runtime_error("the model catalog is not a JSON object");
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
      if (is_preferred)
        preferred[id] = *context;
      else
        fallback.try_emplace(id, *context);
    }
  }
  for (const auto& [id, context] : preferred) fallback[id] = context;
  map_ = std::move(fallback);
  return map_;
}

void ModelsCatalog::register_api_context(const std::string& model, const Json& length) {
  if (auto value = positive_integer(length)) map_[model] = *value;
}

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
