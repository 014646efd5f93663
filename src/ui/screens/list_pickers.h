#pragma once
// The theme, model and session pickers: a title, a list window around the
// selection and a hint line in a 60 x 18 dialog.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/session.h"
#include "tui/screen.h"
#include "ui/screens/picker_list.h"

namespace zelkor {
struct Settings;
}

namespace zelkor::ui {

/// All registered themes, filtered by typing; Enter applies the selection
/// (and stores it in the settings when given). Result: the theme name.
class ThemePickerScreen : public tui::ModalScreen<std::optional<std::string>> {
 public:
  static constexpr size_t VISIBLE = 9;
  /// `settings` may be null; it must outlive the screen.
  ThemePickerScreen(std::vector<std::string> themes, std::string current, Settings* settings = nullptr);

  const PickerList& list() const { return *list_; }

 private:
  void refilter();
  void choose();

  std::vector<std::string> themes_;
  std::vector<size_t> shown_;  ///< indexes into themes_ that match the filter
  Settings* settings_;
  tui::Input* filter_ = nullptr;
  PickerList* list_ = nullptr;
};

/// The model names the endpoint offers. Result: the full name of the choice.
class ModelPickerScreen : public tui::ModalScreen<std::optional<std::string>> {
 public:
  static constexpr size_t VISIBLE = 14;
  ModelPickerScreen(std::vector<std::string> models, std::string current);

  /// A row's name: "-free" at the end dropped, longer than 50 characters cut
  /// to 49 and "…".
  static std::string display_name(std::string_view model);
  const PickerList& list() const { return *list_; }

 private:
  void move(long delta);
  std::vector<std::string> models_;
  PickerList* list_ = nullptr;
};

/// The stored sessions, newest first, a subagent's session indented under
/// the session that started it: Enter loads, n starts a new one, d deletes
/// at once. Result: a session id, NEW_SESSION, or nothing.
class SessionPickerScreen : public tui::ModalScreen<std::optional<std::string>> {
 public:
  static constexpr size_t VISIBLE = 14;
  static inline const std::string NEW_SESSION = "__new__";
  /// `remove` deletes a session's file (store::delete_session unless given);
  /// it throws store::SessionError.
  using Remove = std::function<void(std::string_view id)>;
  SessionPickerScreen(std::vector<store::SessionInfo> sessions, std::string current_id, Remove remove = {});

  /// The row label: id, " - " and the title the name carries (none for a
  /// bare "YYYY-MM-DD HH:MM" name), cut to 50 characters.
  static std::string short_name(const store::SessionInfo& session);
  const PickerList& list() const { return *list_; }
  const std::vector<store::SessionInfo>& sessions() const { return sessions_; }

 private:
  void finish(std::optional<std::string> result);
  void delete_selected();
  /// Puts each session's children right after it (depths_ says how deep).
  void arrange();
  std::string row_label(size_t i) const;

  std::vector<store::SessionInfo> sessions_;
  std::string current_id_;
  Remove remove_;
  std::vector<int> depths_;
  bool deleted_current_ = false;
  PickerList* list_ = nullptr;
};

/// Cuts `text` to `max` characters: the first max - 1 and "…".
std::string cut_with_ellipsis(std::string_view text, size_t max);

}  // namespace zelkor::ui
