/*
 * Turns a size request, from a JSON text frame or from a query string, into a Resize. Both routes
 * pass each dimension through the cell_count overload for its type, and either dimension failing
 * discards the whole request.
 */
#include "web/frames.h"

#include <nlohmann/json.hpp>
#include <string>

#include "web/access.h"

namespace zelkor::web {
namespace {

std::optional<int> cell_count(const nlohmann::json& v) {
  long long n = 0;
  if (v.is_number_integer()) {
    n = v.get<long long>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // Checked as a double first: converting one outside the integers'
    // range (or NaN) is undefined.
    if (!(d >= 1 && d <= MAX_TERMINAL_CELLS) || d != static_cast<double>(static_cast<long long>(d))) return std::nullopt;
    n = static_cast<long long>(d);
  } else {
    return std::nullopt;
  }
  // An unsigned JSON integer too large for long long has turned negative by now, so the lower
  // bound refuses it.
  if (n < 1 || n > MAX_TERMINAL_CELLS) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<int> cell_count(const std::optional<std::string>& text) {
  // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros pass: "00080"
  // gives 80.
  if (!text || text->empty() || text->size() > 5) return std::nullopt;
  int n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > MAX_TERMINAL_CELLS) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Resize> parse_resize(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which fails the object test.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || type->get<std::string>() != "resize") return std::nullopt;
  auto cols = j.find("cols");
  auto rows = j.find("rows");
  if (cols == j.end() || rows == j.end()) return std::nullopt;
  auto c = cell_count(*cols);
  auto r = cell_count(*rows);
  if (!c || !r) return std::nullopt;
  return Resize{*c, *r};
}

std::optional<Resize> resize_from_query(std::string_view query) {
  auto c = cell_count(query_value(query, "cols"));
  auto r = cell_count(query_value(query, "rows"));
  if (!c || !r) return std::nullopt;
  return Resize{*c, *r};
}

}  // namespace zelkor::web
