/*
 * Serves embedded files from a generated table by linear scan; a returned Asset is a copy whose
 * views still point into the embedded data.
 */
#include "web/assets.h"

namespace zelkor::web {
namespace detail {
// Generated at build time from web/ (see src/web/web.cmake).
extern const Asset EMBEDDED_ASSETS[];
extern const size_t EMBEDDED_ASSET_COUNT;
extern const std::string_view EMBEDDED_PAGE;
}  // namespace detail

std::optional<Asset> find_asset(std::string_view name, bool* hashed) {
  for (const Asset& a : all_assets()) {
    if (a.name != name && a.hashed_name != name) continue;
    // When both names are equal, the match counts as hashed.
    if (hashed) *hashed = a.hashed_name == name;
    return a;
  }
  return std::nullopt;
}

std::span<const Asset> all_assets() { return {detail::EMBEDDED_ASSETS, detail::EMBEDDED_ASSET_COUNT}; }

std::string_view page_template() { return detail::EMBEDDED_PAGE; }

}  // namespace zelkor::web
