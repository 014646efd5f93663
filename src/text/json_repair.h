#pragma once
// Reading JSON that models write: strict JSON within a nesting bound, and the
// repair of texts that are almost JSON (trailing commas, single quotes, bare
// keys, non-JSON literals, text cut off or wrapped in prose).
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::text {

/// Values nested deeper than this are treated as unreadable: nothing read
/// here needs more, and it keeps every later walk over the value shallow.
inline constexpr int MAX_JSON_DEPTH = 500;

/// Standard JSON, or nothing. Texts whose brackets nest deeper than
/// MAX_JSON_DEPTH are refused before any of them is built.
std::optional<nlohmann::ordered_json> parse_json(std::string_view text);

/// True when `value` nests lists and objects deeper than `limit`. Iterative,
/// so it is safe on any value.
bool json_too_deep(const nlohmann::ordered_json& value, int limit);

/// Tries the ten rewrites of a broken text and then the relaxed literal
/// reader; the first object or list found, or nothing. `known_bad` is a text
/// the caller already failed to parse (skipped when a rewrite gives it).
std::optional<nlohmann::ordered_json> repair_json(std::string_view text, std::string_view known_bad = {});

// The steps of the repair, called on their own by the tests.
namespace detail {

/// Appends the closing brackets of every bracket left open (outside strings),
/// innermost first.
std::string _complete_json(std::string_view text);

/// Reads one literal in a notation looser than JSON: single- or double-quoted
/// strings with backslash escapes (adjacent strings joined), numbers, True,
/// False, None, lists, tuples (as lists) and objects, trailing commas allowed.
/// Only a top-level list or object counts; an object needs text keys.
std::optional<nlohmann::ordered_json> _read_relaxed_literal(std::string_view text);

/// The four text rewrites of the repair.
std::string _strip_trailing_commas(std::string_view text);
std::string _normalize_literals(std::string_view text);
std::string _quote_bare_keys(std::string_view text);
std::string _swap_quotes(std::string_view text);

}  // namespace detail

}  // namespace zelkor::text
