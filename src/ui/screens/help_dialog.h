#pragma once
// The help: two pages of keys and what they do; F1 turns the page.
#include <optional>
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

/// The pages as shown in a browser (`zelkor web`), which keeps some keys
/// for itself (Ctrl+N, Ctrl+T, Ctrl+W): their rows name what works there.
extern const std::vector<std::vector<HelpRow>> WEB_PAGE_DATA;

/// Result: none (the optional is always empty).
class HelpScreen : public tui::ModalScreen<std::optional<bool>> {
 public:
  /// `in_browser`: the pages of WEB_PAGE_DATA.
  explicit HelpScreen(bool in_browser = false);
  void on_mount() override;
  size_t page() const { return page_; }
  /// " Ctrl+N         New session": a blank, the key padded to 14, a blank, the description.
  static std::string row_text(const HelpRow& row);

 private:
  void show_page();
  void next_page();
  const std::vector<std::vector<HelpRow>>& pages_;
  size_t page_ = 0;
  tui::Text* page_line_ = nullptr;
  tui::Widget* rows_ = nullptr;
};

}  // namespace zelkor::ui
