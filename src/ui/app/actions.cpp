// The actions that show a picker or dialog (model, provider, theme, sessions,
// copy, help) and what each does with the result.
#include <algorithm>
#include <asio/io_context.hpp>

#include "agents/custom_commands.h"
#include "api/client.h"
#include "core/debuglog.h"
#include "core/settings.h"
#include "store/session.h"
#include "store/session_store.h"
#include "text/lines.h"
#include "tui/unicode.h"
#include "ui/app/app.h"
#include "ui/commands/slash_commands.h"
#include "ui/screens/copy_dialog.h"
#include "ui/terminal_compat.h"
#include "ui/screens/help_dialog.h"
#include "ui/screens/list_pickers.h"
#include "ui/screens/provider_check.h"
#include "ui/screens/provider_picker.h"
#include "ui/widgets/chat_input.h"
#include "ui/widgets/status_bar.h"

namespace zelkor::ui {

namespace {

// The empty any stands for a dialog closed without a result and becomes R{}, which for the
// optional types used here is nullopt. any_cast needs the exact type and throws std::bad_any_cast
// otherwise, so a screen must hand back std::optional<std::string> itself, not a plain
// std::string.
template <class R>
R result_or_none(const std::any& v) {
  return v.has_value() ? std::any_cast<R>(v) : R{};
}

// For display: "abc-free" becomes "abc", and a name without the ending comes back as it was. The
// client and the settings must keep the full name, so the result goes into messages and not into
// either of them.
std::string without_free_suffix(std::string name) {
  if (name.ends_with("-free")) name.resize(name.size() - 5);
  return name;
}

}  // namespace

// --- copy and help ------------------------------------------------------------

void ZelkorApp::action_copy() {
  // show_modal takes the screen, a coroutine that receives its result, and a name. The other
  // actions here follow the same pattern and give the focus back to the input at the end of the
  // callback, whether or not something was chosen.
  show_modal(
      std::make_unique<CopyScreen>(messages_),
      [this](std::any v) -> asio::awaitable<void> {
        // No result becomes -1, which the test below treats as nothing copied. Index 0 is a valid
        // message, so the test has to be >= 0.
        int index = v.has_value() ? std::any_cast<int>(v) : -1;
        if (index >= 0) notify("Message copied to clipboard");
        refocus_input();
        co_return;
      },
      "copy");
}

void ZelkorApp::action_open_help() {
  // The custom commands that run under their name, after the built-in ones.
  std::vector<HelpRow> custom;
  // An entry with a non-empty hidden_by is left out, since typing its name would not run it. The
  // help page thus lists custom commands by the name that works.
  for (const auto& c : command_catalog().scan())
    if (c.hidden_by.empty()) custom.push_back({"/" + c.name, c.summary()});
  show_modal(
      std::make_unique<HelpScreen>(
          help_pages(bindings(), SLASH_COMMANDS, is_web_driver(process_env()), HELP_ROWS_PER_PAGE, custom)),
      [this](std::any) -> asio::awaitable<void> {
        refocus_input();
        co_return;
      },
      "help");
}

// --- theme ----------------------------------------------------------------------

void ZelkorApp::action_open_menu() {
  show_modal(
      std::make_unique<ThemePickerScreen>(theme_names(), theme().name, &settings_),
      [this](std::any v) -> asio::awaitable<void> {
        // The screen has stored the choice in the settings (and reported a
        // failure to save it).
        if (auto name = result_or_none<std::optional<std::string>>(v); name && set_theme(*name))
          notify("Theme: " + *name);
        refocus_input();
        co_return;
      },
      "theme_picker");
}

// --- model ----------------------------------------------------------------------

void ZelkorApp::action_open_models() {
  show_modal(
      std::make_unique<ModelPickerScreen>(client_->available_models(), client_->model),
      [this](std::any v) -> asio::awaitable<void> {
        // The callback awaits the change before it refocuses, so the placeholder that
        // refocus_input picks reflects the queue as apply_model left it.
        if (auto name = result_or_none<std::optional<std::string>>(v)) co_await apply_model(*name);
        refocus_input();
      },
      "model_picker");
}

// Switches the client, the settings and the status bar to the model, drops queued messages and
// stops a running turn. The name is taken by value because the coroutine may outlive the caller's
// string.
asio::awaitable<void> ZelkorApp::apply_model(std::string name) {
  client_->model = name;
  settings_.model = name;
  try {
    settings_.save();
  } catch (const std::exception& e) {
    // A failed save is reported but does not undo the switch: the client already uses the new
    // model, and the rest of the function still runs for this session.
    log_exception("settings_save");
    notify(std::string("Could not save the settings: ") + tui::sanitize(e.what()), tui::Severity::ERROR);
  }
  status_bar_->set_model_name(name);
  status_bar_->update_render();
  // Queued texts are discarded here, unlike in action_abort, which puts them back in the input.
  // Emptying the queue comes before the stop request, so the stop finds nothing waiting.
  turn_->queue().clear();
  // Also for the model already in use: the user asked for a fresh start.
  if (streaming_) request_stop(StopReason::MODEL_CHANGED);
  set_placeholder(DEFAULT_PLACEHOLDER, "open_models_placeholder");
  notify("Model: " + tui::sanitize(without_free_suffix(name)));
  co_return;
}

// --- provider -------------------------------------------------------------------

void ZelkorApp::action_open_providers() {
  // With the default provider the dialog opens with empty fields, so the built-in address and key
  // are not shown. Confirming an empty address leads apply_provider back to the default, which
  // keeps the round trip consistent.
  bool default_provider = settings_.uses_default_provider();
  open_providers(default_provider ? std::string() : settings_.endpoint(),
                 default_provider ? std::string() : settings_.api_key(), {});
}

// Also called by apply_provider after a failed test, with the typed values and the error text. The
// strings are taken by value and moved on into the screen.
void ZelkorApp::open_providers(std::string url, std::string key, std::string error) {
  show_modal(
      std::make_unique<ProviderPickerScreen>(std::move(url), std::move(key), std::move(error)),
      [this](std::any v) -> asio::awaitable<void> {
        if (auto choice = result_or_none<std::optional<ProviderChoice>>(v))
          co_await apply_provider(std::move(choice->url), std::move(choice->api_key));
        refocus_input();
      },
      "provider_picker");
}

// Picks a model for the provider just configured and returns how many it lists. Callers must have
// awaited configure_provider first, because the list is fetched through the client. A failed fetch
// counts as an empty list: the result is 0 and the model becomes DEFAULT_MODEL; otherwise the
// first listed model is taken.
asio::awaitable<size_t> ZelkorApp::reload_models_after_provider_change() {
  std::vector<std::string> models;
  try {
    models = co_await client_->fetch_models();
  } catch (const std::system_error& e) {
    // A cancelled operation is passed on, so that a coroutine being ended does not go on to
    // overwrite the model and save the settings.
    if (e.code() == asio::error::operation_aborted) throw;
    log_exception("provider_fetch_models");
  } catch (...) {
    log_exception("provider_fetch_models");
  }
  client_->model = models.empty() ? std::string(DEFAULT_MODEL) : models.front();
  settings_.model = client_->model;
  try {
    settings_.save();
  } catch (const std::exception& e) {
    log_exception("settings_save");
    notify(std::string("Could not save the settings: ") + tui::sanitize(e.what()), tui::Severity::ERROR);
  }
  status_bar_->set_model_name(client_->model.empty() ? "unknown" : client_->model);
  status_bar_->update_render();
  set_placeholder(DEFAULT_PLACEHOLDER, "provider_placeholder");
  co_return models.size();
}

// An empty address selects the default provider without a connection test. Any other address is
// tested first, and the settings are written only after it passes, so a failed test leaves the
// stored provider as it was.
asio::awaitable<void> ZelkorApp::apply_provider(std::string url, std::string key) {
  // Catches its own failures, so a settings file that cannot be written does not keep the client
  // from being configured below. The reference captures are fine because the lambda is used only
  // inside this coroutine.
  auto store = [&](std::string_view u, std::string_view k) {
    try {
      settings_.set_provider(u, k);
    } catch (const std::exception& e) {
      log_exception("settings_save");
      notify(std::string("Could not save the settings: ") + tui::sanitize(e.what()), tui::Severity::ERROR);
    }
  };
  if (url.empty()) {
    store("", "");
    co_await client_->configure_provider(DEFAULT_PROVIDER_URL(), DEFAULT_PROVIDER_KEY());
    size_t count = co_await reload_models_after_provider_change();
    notify("Provider set to default: " + std::to_string(count) + " models loaded (" + tui::sanitize(client_->model) +
           ")");
    co_return;
  }

  // The connection test: any answer below 500 counts, a 401 or 404 too
  // (many endpoints list no models, or only with another key).
  EndpointCheck check = co_await check_endpoint(io().get_executor(), url, key);
  if (!check.ok) notify(check.message, tui::Severity::ERROR, 4);
  bool ok = check.ok;
  if (!ok) {
    // The settings still hold the earlier provider at this point, so configuring from them puts
    // the client back on it.
    co_await client_->configure_provider(settings_.endpoint(), settings_.api_key());
    notify("Keeping current provider (endpoint invalid)");
    // The dialog comes back with what was typed, and says what failed.
    open_providers(std::move(url), std::move(key), check.message);
    co_return;
  }
  store(url, key);
  co_await client_->configure_provider(url, key);
  size_t count = co_await reload_models_after_provider_change();
  notify("Provider connected! " + std::to_string(count) + " models loaded (" + tui::sanitize(client_->model) + ")");
}

// --- sessions -------------------------------------------------------------------

void ZelkorApp::action_open_sessions() {
  if (streaming_) return;
  // Saved before the list is read, so that the picker can show the current conversation in its
  // latest state.
  save_session();
  std::vector<store::SessionInfo> sessions = session_store_->list();
  show_modal(
      std::make_unique<SessionPickerScreen>(std::move(sessions), current_session_ ? current_session_->id : std::string(),
                                            [store = session_store_](std::string_view id) { store->remove(id); }),
      [this](std::any v) -> asio::awaitable<void> {
        co_await apply_session_choice(result_or_none<std::optional<std::string>>(v));
        refocus_input();
      },
      "session_picker");
}

asio::awaitable<void> ZelkorApp::apply_session_choice(std::optional<std::string> choice) {
  // Nothing was chosen, so the current session stays. This is checked before *choice is read
  // below.
  if (!choice) co_return;
  // A turn may have started while the picker was open (a queued text): the
  // conversation is not swapped under it.
  if (streaming_) co_return;
  // NEW_SESSION is a marker value sharing the string with real ids, so it has to be compared
  // before the store is asked to load it.
  if (*choice == SessionPickerScreen::NEW_SESSION) {
    new_session();
    notify("New session");
    co_return;
  }
  std::optional<store::Session> s = session_store_->load(*choice);
  if (!s) co_return;
  // Copied before the session is moved into load_session, since s->name can't be relied on
  // afterwards.
  std::string name = s->name;
  co_await load_session(std::make_unique<store::Session>(std::move(*s)));
  notify("Loaded: " + tui::sanitize(name));
}

}  // namespace zelkor::ui
