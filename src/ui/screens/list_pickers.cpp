#include "ui/screens/list_pickers.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "core/debuglog.h"
#include "core/settings.h"
#include "text/lines.h"
#include "tui/app.h"
#include "ui/terminal_compat.h"

namespace zelkor::ui {
namespace {

using tui::Edges;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "2025-01-02 10:30": the name a new session gets before it has a title.
bool is_bare_timestamp(std::string_view n) {
  static constexpr std::string_view SHAPE = "dddd-dd-dd dd:dd";
  if (n.size() != SHAPE.size()) return false;
  for (size_t i = 0; i < n.size(); ++i)
    if (SHAPE[i] == 'd' ? !is_digit(n[i]) : n[i] != SHAPE[i]) return false;
  return true;
}

}  // namespace

std::string cut_with_ellipsis(std::string_view t, size_t max) {
  if (text::code_points(t) <= max) return std::string(t);
  return std::string(text::utf8_prefix(t, max - 1)) + "\u2026";
}

// --- Theme picker -----------------------------------------------------------

ThemePickerScreen::ThemePickerScreen(std::vector<std::string> themes, std::string current, Settings* settings)
    : themes_(std::move(themes)), settings_(settings) {
  auto* dialog = mount_dialog_box(*this, "theme-dialog", 60, 18, Edges::vh(0, 1));
  mount_title(*dialog, "Select Theme  \u00b7  enter to apply");
  filter_ = mount_filter(*dialog, std::make_unique<tui::Input>("theme-search"), 1, 1);
  list_ = dialog->mount(std::make_unique<PickerList>("theme-list", VISIBLE));
  list_->empty_text = " No matching themes ";
  list_->empty_muted = true;
  mount_hint(*dialog, " Enter: apply  |  Esc: cancel ");

  filter_->on_change = [this](const std::string&) { refilter(); };
  filter_->on_submit = [this](const std::string&) { choose(); };
  list_->on_click = [this](size_t) { choose(); };
  bind_list_keys(*this, *list_, [this] { choose(); }, [this] { dismiss(std::nullopt); });

  for (size_t i = 0; i < themes_.size(); ++i) shown_.push_back(i);
  auto at = std::find(themes_.begin(), themes_.end(), current);
  list_->window.count = shown_.size();
  list_->window.open_at(at == themes_.end() ? 0 : static_cast<size_t>(at - themes_.begin()));
  list_->set_items(shown_.size(), [this](size_t i) { return tui::Spans{{themes_[shown_[i]] + " ", {}}}; });
}

void ThemePickerScreen::refilter() {
  std::string f = text::ascii_lower(filter_->value());
  shown_.clear();
  for (size_t i = 0; i < themes_.size(); ++i)
    if (filter_matches(themes_[i], f)) shown_.push_back(i);
  list_->window.reset(shown_.size());
  list_->set_items(shown_.size(), [this](size_t i) { return tui::Spans{{themes_[shown_[i]] + " ", {}}}; });
}

void ThemePickerScreen::choose() {
  auto sel = list_->selected();
  if (!sel) return;
  std::string name = themes_[shown_[*sel]];
  if (settings_) {
    settings_->theme = name;
    try {
      settings_->save();
    } catch (const std::exception& e) {
      log_exception("theme_save");
      // The theme still applies for this run; the user learns why it will
      // not come back at the next start.
      if (tui::App* a = app()) a->notify(std::string("Could not save the theme: ") + e.what(), tui::Severity::ERROR);
    }
  }
  dismiss(std::move(name));
}

// --- Model picker -----------------------------------------------------------

std::string ModelPickerScreen::display_name(std::string_view model) {
  std::string_view shown = model;
  if (shown.size() >= 5 && shown.substr(shown.size() - 5) == "-free") shown.remove_suffix(5);
  return cut_with_ellipsis(shown, 50);
}

ModelPickerScreen::ModelPickerScreen(std::vector<std::string> models, std::string current)
    : models_(std::move(models)) {
  auto* dialog = mount_dialog_box(*this, "model-dialog", 60, 18, Edges::vh(0, 1));
  mount_title(*dialog, " Select Model ");
  list_ = dialog->mount(std::make_unique<PickerList>("model-list", VISIBLE));
  list_->empty_text = " No models available ";
  mount_hint(*dialog, " Enter: select | Esc: cancel ");

  list_->on_click = [this](size_t i) { dismiss(models_[i]); };
  const long page = static_cast<long>(VISIBLE) - 1;
  define_action("up", [this] { move(-1); });
  define_action("down", [this] { move(1); });
  define_action("page_up", [this, page] { move(-page); });
  define_action("page_down", [this, page] { move(page); });
  define_action("home", [this] { move(-static_cast<long>(models_.size())); });
  define_action("end", [this] { move(static_cast<long>(models_.size())); });
  define_action("choose", [this] {
    if (auto sel = list_->selected()) dismiss(models_[*sel]);
    else dismiss(std::nullopt);
  });
  define_action("cancel", [this] { dismiss(std::nullopt); });
  bind("up", "up");
  bind("down", "down");
  bind("pageup", "page_up");
  bind("pagedown", "page_down");
  bind("home", "home");
  bind("end", "end");
  bind("enter", "choose");
  bind("escape", "cancel");

  auto at = std::find(models_.begin(), models_.end(), current);
  list_->window.count = models_.size();
  list_->window.selection = at == models_.end() ? 0 : static_cast<size_t>(at - models_.begin());
  list_->window.move_clamped(0);
  list_->set_items(models_.size(), [this](size_t i) { return tui::Spans{{display_name(models_[i]), {}}}; });
}

void ModelPickerScreen::move(long delta) {
  list_->window.move_clamped(delta);
  list_->redraw();
}

// --- Session picker ---------------------------------------------------------

std::string SessionPickerScreen::short_name(const store::SessionInfo& s) {
  std::string title;
  if (!is_bare_timestamp(s.name)) {
    size_t dash = s.name.find(" - ");
    title = dash == std::string::npos ? s.name : std::string(text::strip(std::string_view(s.name).substr(dash + 3)));
  }
  std::string label = title.empty() ? s.id : s.id + " - " + title;
  return cut_with_ellipsis(label, 50);
}

SessionPickerScreen::SessionPickerScreen(std::vector<store::SessionInfo> sessions, std::string current_id,
                                         Remove remove)
    : sessions_(std::move(sessions)), current_id_(std::move(current_id)), remove_(std::move(remove)) {
  if (!remove_) remove_ = [](std::string_view id) { store::delete_session(id); };
  auto when = [](const store::SessionInfo& s) { return s.updated_at != 0.0 ? s.updated_at : s.created_at; };
  std::stable_sort(sessions_.begin(), sessions_.end(),
                   [&](const store::SessionInfo& a, const store::SessionInfo& b) { return when(a) > when(b); });
  arrange();

  auto* dialog = mount_dialog_box(*this, "session-dialog", 60, 18, Edges::vh(0, 1));
  mount_title(*dialog, " Sessions  (N)ew  (D)elete ");
  list_ = dialog->mount(std::make_unique<PickerList>("session-list", VISIBLE));
  list_->empty_text = " No sessions ";
  mount_hint(*dialog, " Enter: select | Esc: cancel ");

  list_->on_click = [this](size_t i) { finish(sessions_[i].id); };
  bind_list_keys(
      *this, *list_,
      [this] {
        auto sel = list_->selected();
        finish(sel ? std::optional<std::string>(sessions_[*sel].id) : std::nullopt);
      },
      [this] { finish(std::nullopt); });
  define_action("new", [this] { finish(NEW_SESSION); });
  define_action("delete", [this] { delete_selected(); });
  bind("n", "new");
  bind("d", "delete");

  size_t sel = 0;
  for (size_t i = 0; i < sessions_.size(); ++i)
    if (sessions_[i].id == current_id_) sel = i;
  list_->window.count = sessions_.size();
  list_->window.open_at(sel);
  list_->set_items(sessions_.size(), [this](size_t i) { return tui::Spans{{row_label(i), {}}}; });
}

void SessionPickerScreen::arrange() {
  // A subagent's session follows the session that started it, indented;
  // one whose parent is gone (or that is part of a loop) stays at the top.
  std::unordered_set<std::string> ids;
  for (const auto& s : sessions_) ids.insert(s.id);
  std::vector<store::SessionInfo> ordered;
  std::vector<int> depths;
  std::vector<bool> placed(sessions_.size(), false);
  std::function<void(size_t, int)> place = [&](size_t i, int depth) {
    placed[i] = true;
    ordered.push_back(sessions_[i]);
    depths.push_back(depth);
    for (size_t k = 0; k < sessions_.size(); ++k)
      if (!placed[k] && sessions_[k].parent_id == sessions_[i].id) place(k, depth + 1);
  };
  for (size_t i = 0; i < sessions_.size(); ++i)
    if (!placed[i] && (sessions_[i].parent_id.empty() || !ids.count(sessions_[i].parent_id))) place(i, 0);
  for (size_t i = 0; i < sessions_.size(); ++i)
    if (!placed[i]) place(i, 0);
  sessions_ = std::move(ordered);
  depths_ = std::move(depths);
}

std::string SessionPickerScreen::row_label(size_t i) const {
  if (depths_[i] == 0) return short_name(sessions_[i]);
  return std::string(static_cast<size_t>(2 * depths_[i]), ' ') + get_chars().arrow_right + " " +
         short_name(sessions_[i]);
}

void SessionPickerScreen::finish(std::optional<std::string> result) {
  // With the current session's file gone, staying in it would write the file
  // again at the next save: whatever else the user does, a new session starts.
  if (deleted_current_ && !result) result = NEW_SESSION;
  dismiss(std::move(result));
}

void SessionPickerScreen::delete_selected() {
  auto sel = list_->selected();
  if (!sel) return;
  const std::string id = sessions_[*sel].id;
  try {
    remove_(id);
  } catch (const std::exception& e) {
    log_exception("session_delete");
    if (tui::App* a = app()) a->notify(std::string("Could not delete the session: ") + e.what(), tui::Severity::ERROR);
    return;
  }
  if (id == current_id_) deleted_current_ = true;
  sessions_.erase(sessions_.begin() + static_cast<long>(*sel));
  depths_.erase(depths_.begin() + static_cast<long>(*sel));
  // Its children, if any, move up to the top level.
  arrange();
  list_->window.remove(*sel);
  list_->set_items(sessions_.size(), [this](size_t i) { return tui::Spans{{row_label(i), {}}}; });
}

}  // namespace zelkor::ui
