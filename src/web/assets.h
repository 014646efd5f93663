#pragma once
// The files the page loads, embedded into the program at build time so an
// installed program serves them without its source tree or the network.
#include <optional>
#include <span>
#include <string_view>

namespace zelkor::web {

struct Asset {
  std::string_view name;          // "xterm.js": the file name under the static route
  std::string_view content_type;  // "text/javascript; charset=utf-8"
  std::string_view body;
};

/// The asset named `name` exactly, or nothing. Only the table's own names
/// match: there is no file system behind it, so no path can reach anything else.
std::optional<Asset> find_asset(std::string_view name);

/// Every asset, in table order.
std::span<const Asset> all_assets();

/// The page template, with the keys of fill_template.
std::string_view page_template();

}  // namespace zelkor::web
