#pragma once
// The JSON text of the scripting formats of `zelkor run`: every string valid
// JSON whatever the endpoint or a tool produced (invalid UTF-8 becomes
// U+FFFD) and safe to print on a terminal (every control character escaped,
// C1 and DEL included).
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::cli {

/// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

/// Builds one JSON value: members and elements in the order they are given.
class JsonWriter {
 public:
  /// `spaced`: ", " and ": " between members, as people write JSON by hand;
  /// otherwise "," and ":".
  explicit JsonWriter(bool spaced) : spaced_(spaced) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  /// The next member's name (inside an object).
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& number(long long value);
  /// A real number in its shortest form that reads back the same (2.0, 0.5).
  JsonWriter& real(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  /// The number, or null when there is none.
  JsonWriter& number_or_null(const std::optional<long long>& value);
  /// The text, or null when there is none.
  JsonWriter& string_or_null(const std::optional<std::string>& text);
  /// A parsed value, its strings written as string() writes them.
  JsonWriter& value(const nlohmann::ordered_json& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  bool spaced_;
  std::string out_;
  /// Per open object or array: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace zelkor::cli
