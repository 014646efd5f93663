#include "ui/screens/provider_picker.h"

#include "core/settings.h"
#include "text/lines.h"
#include "tui/text.h"
#include "ui/screens/picker_list.h"

namespace zelkor::ui {

using tui::Color;
using tui::ThemeSlot;

namespace {

tui::Input* mount_field(tui::Widget& parent, std::string id, std::string value, std::string placeholder) {
  auto* f = parent.mount(std::make_unique<tui::Input>(std::move(id)));
  f->set_value(value);
  f->placeholder = std::move(placeholder);
  f->box.border = tui::Border::solid(Color::theme(ThemeSlot::BORDER));
  f->box.border.focus_color = Color::theme(ThemeSlot::PRIMARY);
  f->box.margin.bottom = 1;
  return f;
}

}  // namespace

ProviderChoice ProviderPickerScreen::result_for(std::string_view url, std::string_view key) {
  std::string u(text::strip(url)), k(text::strip(key));
  if (u.empty() || u == DEFAULT_PROVIDER_URL()) return {};
  return {std::move(u), std::move(k)};
}

ProviderPickerScreen::ProviderPickerScreen(std::string current_url, std::string current_key, std::string error) {
  auto* dialog = mount_dialog_box(*this, "provider-dialog", 70, 0, tui::Edges::vh(1, 2), error.empty() ? 22 : 26);
  dialog->box.min_height = 18;
  mount_title(*dialog, " Configure API Provider ", 1);
  if (!error.empty()) {
    auto* e = dialog->mount(std::make_unique<tui::Text>(std::move(error), tui::fg(ThemeSlot::ERROR)));
    e->box.margin.bottom = 1;
  }
  auto* label = dialog->mount(std::make_unique<tui::Text>(" API endpoint (base URL) ", tui::fg(ThemeSlot::TEXT_MUTED)));
  label->box.margin.bottom = 1;
  endpoint_ = mount_field(*dialog, "provider-endpoint", current_url.empty() ? DEFAULT_PROVIDER_URL() : current_url,
                          DEFAULT_PROVIDER_URL());
  dialog->mount(std::make_unique<tui::Text>(" API key ", tui::Style{}));
  key_ = mount_field(*dialog, "provider-key", std::move(current_key), "Enter API key");
  key_->password = true;  // never shown: a key on screen ends up in screenshots and recordings
  auto* hint = mount_hint(*dialog, " Enter: save  |  Esc: cancel ");
  hint->box.margin.top = 1;

  endpoint_->on_submit = [this](const std::string&) { save(); };
  key_->on_submit = [this](const std::string&) { save(); };
  define_action("save", [this] { save(); });
  define_action("cancel", [this] { dismiss(std::nullopt); });
  bind("enter", "save");
  bind("escape", "cancel");
}

void ProviderPickerScreen::save() { dismiss(result_for(endpoint_->value(), key_->value())); }

std::string redact_url(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

}  // namespace zelkor::ui
