#pragma once
// The help: pages of keys and commands; F1 turns the page. The pages are
// made from the application's key bindings and its slash commands, so a key
// or a command added there is listed without touching the help.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui/screen.h"
#include "tui/text.h"
#include "tui/widget.h"

namespace zelkor::ui {

struct SlashCommand;

struct HelpRow {
  std::string key;
  std::string description;
  friend bool operator==(const HelpRow&, const HelpRow&) = default;
};
using HelpPages = std::vector<std::vector<HelpRow>>;

/// Rows on one page: what the dialog shows without cutting a row.
inline constexpr size_t HELP_ROWS_PER_PAGE = 11;

/// "Ctrl+Q", "F1", "Esc", "PgUp": a binding's key as the help writes it.
std::string help_key_name(std::string_view key);

/// The help's pages: the bound keys first (the keys of one action on one
/// row, in the order they were bound; hidden bindings left out), then the
/// keys of the prompt input, then every slash command, then `custom` (the
/// user's custom commands). In a browser (`browser`) a key the browser keeps
/// for itself (Ctrl+N, Ctrl+T, Ctrl+W) is replaced by the slash command of
/// its action, which still works.
HelpPages help_pages(const std::vector<tui::Binding>& bindings, std::span<const SlashCommand> commands,
                     bool browser = false, size_t rows_per_page = HELP_ROWS_PER_PAGE,
                     std::span<const HelpRow> custom = {});

/// Result: none (the optional is always empty).
class HelpScreen : public tui::ModalScreen<std::optional<bool>> {
 public:
  explicit HelpScreen(HelpPages pages);
  void on_mount() override;
  size_t page() const { return page_; }
  size_t page_count() const { return pages_.size(); }
  /// " Ctrl+N         New session": a blank, the key padded to 14, a blank, the description.
  static std::string row_text(const HelpRow& row);

 private:
  void show_page();
  void next_page();
  HelpPages pages_;
  size_t page_ = 0;
  tui::Text* page_line_ = nullptr;
  tui::Widget* rows_ = nullptr;
};

}  // namespace zelkor::ui
