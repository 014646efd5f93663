#pragma once
// The user's persisted settings (config.json in the data directory).
#include <string>
#include <string_view>

namespace zelkor {

/// Base URL and key of the built-in public gateway (build-time settings).
const std::string& DEFAULT_PROVIDER_URL();
const std::string& DEFAULT_PROVIDER_KEY();

inline constexpr const char* DEFAULT_THEME = "quorvane-dark";
inline constexpr const char* DEFAULT_MODEL = "mimo-v2.5-free";

struct Settings {
  // Empty means "not set": the default applies.
  std::string theme;
  std::string model;
  std::string provider_url;
  std::string provider_api_key;

  /// The field's value, or its default when empty; "" for unknown names.
  std::string effective(std::string_view field) const;
  std::string endpoint() const { return effective("provider_url"); }
  std::string api_key() const { return effective("provider_api_key"); }
  bool uses_default_provider() const;

  /// Stores a provider; the default gateway's URL (or an empty one) clears both
  /// fields. Saves.
  void set_provider(std::string_view url, std::string_view api_key);

  /// Writes config.json (atomically, mode 0600); throws std::system_error.
  void save() const;

  /// Reads config.json, creating or repairing it when needed. Throws when the
  /// repaired file cannot be written.
  static Settings load();

  /// The settings file's text for these settings.
  std::string to_file_text() const;
};

}  // namespace zelkor
