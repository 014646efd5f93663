#include "api/models_catalog.h"

#include <nlohmann/json.hpp>

#include "core/debuglog.h"

namespace zelkor::api {

asio::awaitable<ModelsCatalog::ContextMap> ModelsCatalog::fetch_catalog() { co_return map_; }

ModelsCatalog::ContextMap ModelsCatalog::load_catalog() { return map_; }

ModelsCatalog::ContextMap ModelsCatalog::parse_catalog(const nlohmann::ordered_json&) { return map_; }

void ModelsCatalog::register_api_context(const std::string& model, const nlohmann::ordered_json& length) {
  if (length.is_number_integer() && length.get<long long>() > 0) map_[model] = length.get<long long>();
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
