#pragma once
// The files the page loads, embedded into the program at build time so an
// installed program serves them without its source tree or the network.
#include <optional>
#include <span>
#include <string_view>

namespace zelkor::web {

struct Asset {
  std::string_view name;          // "xterm.js": the file name under the static route
  std::string_view hashed_name;   // "xterm.0123456789ab.js": the name with a hash of the content
  std::string_view content_type;  // "text/javascript; charset=utf-8"
  std::string_view body;
  std::string_view gzip;          // the body in gzip form; empty when it would not be smaller
};

/// The asset named `name` exactly, by its plain or its hashed name, or
/// nothing; `hashed` tells which matched. Only the table's own names match:
/// there is no file system behind it, so no path can reach anything else.
std::optional<Asset> find_asset(std::string_view name, bool* hashed = nullptr);

/// Every asset, in table order.
std::span<const Asset> all_assets();

/// The page template, with the keys of fill_template.
std::string_view page_template();

}  // namespace zelkor::web
