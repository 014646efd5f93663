#pragma once
// Context windows per model: from the public catalog (kept in the data
// directory with the time it was fetched) and from the endpoint's own model
// listing; and the copy of each endpoint's model list.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::api {

inline constexpr long long DEFAULT_CONTEXT_WINDOW = 1'000'000;
/// A copy of the catalog older than this (seconds) is not used at all.
inline constexpr long long CATALOG_TTL = 604'800;
/// A copy of the catalog younger than this (seconds) is used as it is: the
/// catalog service is not asked.
inline constexpr long long CATALOG_FRESH = 86'400;
/// The same for the copy of an endpoint's model list.
inline constexpr long long MODEL_LIST_FRESH = 3'600;
/// Time limit of the catalog request, in seconds.
inline constexpr double CATALOG_TIMEOUT = 20.0;
/// The provider whose entries win over every other provider's.
inline constexpr const char* PREFERRED_PROVIDER = "quorvane";

/// The catalog document's address: $ZELKOR_CATALOG_URL when set and not
/// empty, else the build-time setting, followed by "/api.json".
std::string catalog_url();

/// "model-catalog.json" in the data directory: {"fetched_at": seconds since
/// the epoch, "catalog": the document as received}. (A file holding the
/// document alone, as earlier versions wrote it, counts as fetched at its
/// modification time.)
std::filesystem::path catalog_cache_file();

/// "model-lists.json" in the data directory: per endpoint URL, the models
/// its listing gave and when.
std::filesystem::path model_list_cache_file();

/// One model of an endpoint's listing.
struct ListedModel {
  std::string id;
  /// The listing's context length when it is a positive integer.
  std::optional<long long> context;
  bool operator==(const ListedModel&) const = default;
};

struct ModelListCopy {
  std::vector<ListedModel> models;
  double fetched_at = 0;  ///< seconds since the epoch
};

/// The stored model list of the endpoint `base_url` (without trailing
/// slashes), whatever its age; nothing when there is none or the file cannot
/// be read (logged).
std::optional<ModelListCopy> load_model_list(const std::string& base_url);
/// Stores the endpoint's list as fetched now (the file is private to its
/// owner; lists not refreshed for a week are dropped). Failures are logged.
void save_model_list(const std::string& base_url, const std::vector<ListedModel>& models);

/// Seconds since the epoch, now.
double epoch_seconds();

class ModelsCatalog {
 public:
  using ContextMap = std::map<std::string, long long>;

  /// When the map is empty: fetches the catalog (download()).
  asio::awaitable<ContextMap> fetch_catalog();
  /// Fetches the catalog (20 s limit, no proxy) and, when the document
  /// parses, keeps it as the copy and takes its map. Network, status, format
  /// and cache write failures are logged and leave the map and the copy as
  /// they are. Cancellation throws.
  asio::awaitable<ContextMap> download();
  /// When the map is empty: fills it from a copy younger than a week.
  /// Read failures are logged; a document of the wrong shape throws.
  ContextMap load_catalog();
  /// Whether nothing is known yet (no catalog, nothing registered).
  bool load_catalog_map_empty() const { return map_.empty(); }
  /// Fills the map from a copy younger than CATALOG_FRESH and says whether
  /// it did; a missing, older or unusable copy gives false (logged).
  bool load_fresh_copy();
  /// Replaces the map from a catalog document; "quorvane" entries win, then
  /// the first other provider listing a model. Throws std::runtime_error when the
  /// document or one of its providers is not an object.
  ContextMap parse_catalog(const nlohmann::ordered_json& document);
  /// Stores a positive integer context length for the model; ignores anything else.
  void register_api_context(const std::string& model, const nlohmann::ordered_json& length);
  void register_api_context(const std::string& model, long long length);
  /// The model's window: the map, then the cache, then DEFAULT_CONTEXT_WINDOW.
  long long context_window_for(const std::optional<std::string>& model);

 private:
  ContextMap map_;
};

}  // namespace zelkor::api
