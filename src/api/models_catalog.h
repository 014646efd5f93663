#pragma once
// Context windows per model: from the public catalog (cached for a week) and
// from the endpoint's own model listing.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace zelkor::api {

inline constexpr long long DEFAULT_CONTEXT_WINDOW = 1'000'000;
/// A cache file older than this (seconds) is ignored.
inline constexpr long long CATALOG_TTL = 604'800;
/// Time limit of the catalog request, in seconds.
inline constexpr double CATALOG_TIMEOUT = 20.0;
/// The provider whose entries win over every other provider's.
inline constexpr const char* PREFERRED_PROVIDER = "quorvane";

/// The catalog document's address: $ZELKOR_CATALOG_URL when set and not
/// empty, else the build-time setting, followed by "/api.json".
std::string catalog_url();

/// "model-catalog.json" in the data directory.
std::filesystem::path catalog_cache_file();

class ModelsCatalog {
 public:
  using ContextMap = std::map<std::string, long long>;

  /// When the map is empty: fetches the catalog (20 s limit, no proxy),
  /// caches the document and parses it. Network, status, format and cache
  /// write failures are logged and leave the map as it is; a document of the
  /// wrong shape throws from the parse (the caller logs it).
  asio::awaitable<ContextMap> fetch_catalog();
  /// When the map is empty: fills it from a cache file younger than a week.
  /// Read failures are logged; a document of the wrong shape throws.
  ContextMap load_catalog();
  /// Replaces the map from a catalog document; "quorvane" entries win, then
  /// the first other provider listing a model. Throws std::runtime_error when
  /// the document or one of its providers is not an object.
  ContextMap parse_catalog(const nlohmann::ordered_json& document);
  /// Stores a positive integer context length for the model; ignores anything else.
  void register_api_context(const std::string& model, const nlohmann::ordered_json& length);
  /// The model's window: the map, then the cache, then DEFAULT_CONTEXT_WINDOW.
  long long context_window_for(const std::optional<std::string>& model);

 private:
  ContextMap map_;
};

}  // namespace zelkor::api
