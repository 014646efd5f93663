#pragma once
// Context windows per model: from the public catalog (cached for a week) and
// from the endpoint's own model listing.
#include <asio/awaitable.hpp>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace zelkor::api {

inline constexpr long long DEFAULT_CONTEXT_WINDOW = 1'000'000;

class ModelsCatalog {
 public:
  using ContextMap = std::map<std::string, long long>;

  /// Fetches the catalog when the map is empty; never throws.
  asio::awaitable<ContextMap> fetch_catalog();
  /// Fills the map from a fresh cache file when empty.
  ContextMap load_catalog();
  /// Replaces the map from a catalog document.
  ContextMap parse_catalog(const nlohmann::ordered_json& document);
  /// Stores a positive integer context length for the model; ignores anything else.
  void register_api_context(const std::string& model, const nlohmann::ordered_json& length);
  long long context_window_for(const std::optional<std::string>& model);

 private:
  ContextMap map_;
};

}  // namespace zelkor::api
