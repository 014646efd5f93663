#pragma once
// The provider picker: the endpoint's base URL and its API key (masked).
// Result: both values trimmed, both empty to go back to the built-in
// provider, or nothing when cancelled.
#include <optional>
#include <string>

#include "tui/screen.h"
#include "tui/textarea.h"

namespace zelkor::ui {

struct ProviderChoice {
  std::string url;
  std::string api_key;
  friend bool operator==(const ProviderChoice&, const ProviderChoice&) = default;
};

class ProviderPickerScreen : public tui::ModalScreen<std::optional<ProviderChoice>> {
 public:
  /// Both empty while the built-in provider is in use. `error`, when not
  /// empty, is shown under the title: the dialog comes back with what was
  /// typed after the endpoint check failed.
  ProviderPickerScreen(std::string current_url, std::string current_key, std::string error = {});

  /// What saving returns for the typed values.
  static ProviderChoice result_for(std::string_view url, std::string_view key);

 private:
  void save();
  tui::Input* endpoint_ = nullptr;
  tui::Input* key_ = nullptr;
};

/// `url` without the user-info part ("https://user:secret@host/v1" gives
/// "https://host/v1"), for showing an endpoint in a message.
std::string redact_url(std::string_view url);

}  // namespace zelkor::ui
