#pragma once
// The help: two pages of keys and what they do; F1 turns the page.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/screen.h"
#include "tui/text.h"

namespace zelkor::ui {

struct HelpRow {
  std::string_view key;
  std::string_view description;
};

/// The help's pages, in order.
extern const std::vector<std::vector<HelpRow>> PAGE_DATA;

/// A custom command as the help lists it: "/{name}" and its description.
struct CustomHelpRow {
  std::string key;
  std::string description;
};

/// Result: none (the optional is always empty).
class HelpScreen : public tui::ModalScreen<std::optional<bool>> {
 public:
  /// `custom`: the custom commands, shown on a page of their own after the
  /// others when there are any.
  explicit HelpScreen(std::vector<CustomHelpRow> custom = {});
  void on_mount() override;
  size_t page() const { return page_; }
  size_t page_count() const { return PAGE_DATA.size() + (custom_.empty() ? 0 : 1); }
  /// " Ctrl+N         New session": a blank, the key padded to 14, a blank, the description.
  static std::string row_text(const HelpRow& row);

 private:
  void show_page();
  void next_page();
  std::vector<CustomHelpRow> custom_;
  size_t page_ = 0;
  tui::Text* page_line_ = nullptr;
  tui::Widget* rows_ = nullptr;
};

}  // namespace zelkor::ui
