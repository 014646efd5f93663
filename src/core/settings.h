#pragma once
// The user's persisted settings (config.json in the data directory).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor {

/// Base URL and key of the built-in public gateway (build-time settings).
const std::string& DEFAULT_PROVIDER_URL();
const std::string& DEFAULT_PROVIDER_KEY();

inline constexpr const char* DEFAULT_THEME = "quorvane-dark";
inline constexpr const char* DEFAULT_MODEL = "mimo-v2.5-free";

/// A setting the file holds with a value the program cannot use.
struct SettingsProblem {
  std::string key;      ///< the member's name, e.g. "provider_url"
  std::string message;  ///< what is wrong, naming the file and the key
};

struct Settings {
  // Empty means "not set": the default applies.
  std::string theme;
  std::string model;
  std::string provider_url;
  std::string provider_api_key;
  /// "auto" (calls run at once) or "ask" (calls that change something wait
  /// for the user). Empty: not set, "auto". Written to the file only once
  /// set, so a file that never had it stays as it was.
  std::string approval;

  /// The settings of the file that have the wrong type (a number where a
  /// string belongs). Their field stays empty, so the default applies and
  /// the wrong value is never taken for the user's choice; the file keeps
  /// it as it is until the field is set. A wrong `provider_url` or
  /// `provider_api_key` sets the whole provider to the built-in gateway and
  /// its key: the user's key never goes to an endpoint it was not meant for.
  std::vector<SettingsProblem> problems;

  /// The field's value, or its default when empty; "" for unknown names.
  std::string effective(std::string_view field) const;
  std::string endpoint() const { return effective("provider_url"); }
  std::string api_key() const { return effective("provider_api_key"); }
  bool uses_default_provider() const;

  /// Stores a provider; the default gateway's URL (or an empty one) clears both
  /// fields. Saves.
  void set_provider(std::string_view url, std::string_view api_key);

  /// Writes config.json (atomically, mode 0600); throws std::system_error.
  /// Members of the file that are not settings of this struct (such as
  /// "mcp_servers") are written back as they were read, in their place.
  void save() const;

  /// Reads config.json, creating or repairing it when needed. Throws when the
  /// repaired file cannot be written.
  static Settings load();

  /// The settings file's text for these settings.
  std::string to_file_text() const;

  /// The compact JSON text of a member of the file that this struct does not
  /// interpret (e.g. "mcp_servers"), as it was read; nothing when the file
  /// has no such member.
  std::optional<std::string> raw_member(std::string_view key) const;

  /// The file's object as it was read (compact JSON text), the source of the
  /// members written back by save(); empty for settings not read from a file.
  std::string _document;
  /// Fields left empty because of a problem whose stored value save() writes
  /// back as it was read while the field stays empty.
  std::vector<std::string> _kept;
};

}  // namespace zelkor
