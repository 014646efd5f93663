#include "ui/screens/picker_list.h"

#include <algorithm>

#include "text/lines.h"

namespace zelkor::ui {

using tui::Color;
using tui::Dim;
using tui::ThemeSlot;

void ListWindow::open_at(size_t sel) {
  selection = count ? std::min(sel, count - 1) : 0;
  size_t last_start = count > visible ? count - visible : 0;
  offset = std::min(selection, last_start);
}

void ListWindow::reset(size_t n) {
  count = n;
  selection = 0;
  offset = 0;
}

void ListWindow::up() {
  if (selection == 0) return;
  --selection;
  if (selection < offset) offset = selection;
}

void ListWindow::down() {
  if (selection + 1 >= count) return;
  ++selection;
  if (selection >= offset + visible) offset = selection - visible + 1;
}

void ListWindow::move_clamped(long delta) {
  if (count == 0) {
    selection = offset = 0;
    return;
  }
  long s = static_cast<long>(selection) + delta;
  selection = static_cast<size_t>(std::clamp(s, 0L, static_cast<long>(count) - 1));
  if (selection < offset) offset = selection;
  if (selection >= offset + visible) offset = selection - visible + 1;
  offset = std::min(offset, count > visible ? count - visible : 0);
}

void ListWindow::remove(size_t index) {
  if (index >= count) return;
  --count;
  if (selection >= count) selection = count ? count - 1 : 0;
  offset = std::min(offset, count > visible ? count - visible : 0);
  offset = std::min(offset, selection);
}

PickerList::PickerList(std::string id, size_t visible) : Widget(std::move(id)) {
  window.visible = visible;
  box.height = Dim::fr(1);
  view_ = mount(std::make_unique<tui::ListView>());
  view_->can_focus = false;  // the filter field (or the screen) keeps the keys
  view_->box.height = Dim::fr(1);
  // A click selects and chooses; the wheel moves inside the window only, so
  // the selection follows what the list shows.
  view_->on_highlight = [this](size_t i) { window.selection = window.offset + i; };
  view_->on_select = [this](size_t i) {
    window.selection = window.offset + i;
    if (on_click) on_click(window.selection);
  };
  empty_ = mount(std::make_unique<tui::Text>());
  empty_->wrap = false;
  empty_->box.visible = false;
}

void PickerList::set_items(size_t count, ItemFn item) {
  item_ = std::move(item);
  window.count = count;
  redraw();
}

std::optional<size_t> PickerList::selected() const {
  if (window.count == 0) return std::nullopt;
  return window.selection;
}

void PickerList::redraw() {
  bool empty = window.count == 0;
  empty_->box.visible = empty;
  view_->box.visible = !empty;
  if (empty) {
    empty_->update(empty_text, empty_muted ? tui::fg(ThemeSlot::TEXT_MUTED) : tui::Style{});
    view_->set_rows(0, [](size_t) { return tui::Spans{}; });
  } else {
    size_t first = std::min(window.offset, window.count - 1);
    size_t shown = std::min(window.visible, window.count - first);
    view_->set_rows(
        shown, [this, first](size_t i) { return item_(first + i); },
        window.selection >= first ? window.selection - first : 0);
  }
  refresh(true);
}

tui::Widget* mount_dialog_box(tui::Widget& screen, std::string id, int width, int height, tui::Edges padding,
                              int max_height) {
  auto* box = screen.mount(std::make_unique<tui::Widget>(std::move(id)));
  box->box.width = Dim::cells(width);
  box->box.height = height > 0 ? Dim::cells(height) : Dim::automatic();
  if (max_height > 0) box->box.max_height = Dim::cells(max_height);
  box->box.padding = padding;
  box->box.background = Color::theme(ThemeSlot::SURFACE);
  box->box.border = tui::Border::solid(Color::theme(ThemeSlot::BORDER));
  return box;
}

tui::Text* mount_title(tui::Widget& parent, std::string text, int margin_below) {
  auto* t = parent.mount(std::make_unique<tui::Text>(std::move(text), tui::fg(ThemeSlot::PRIMARY).bold()));
  t->box.align_h = tui::Align::CENTER;
  t->box.margin.bottom = margin_below;
  return t;
}

tui::Text* mount_hint(tui::Widget& parent, std::string text) {
  auto* t = parent.mount(std::make_unique<tui::Text>(std::move(text), tui::fg(ThemeSlot::TEXT_MUTED)));
  t->box.align_h = tui::Align::CENTER;
  t->wrap = false;
  return t;
}

tui::Input* mount_filter(tui::Widget& parent, std::unique_ptr<tui::Input> field, int margin_above, int margin_below) {
  auto* f = parent.mount(std::move(field));
  f->placeholder = "Type to filter...";
  f->box.border = tui::Border::solid(Color::theme(ThemeSlot::BORDER));
  f->box.border.focus_color = Color::theme(ThemeSlot::PRIMARY);
  f->box.margin.top = margin_above;
  f->box.margin.bottom = margin_below;
  return f;
}

bool filter_matches(std::string_view item, std::string_view lowered_filter) {
  if (lowered_filter.empty()) return true;
  return text::ascii_lower(item).find(lowered_filter) != std::string::npos;
}

void bind_list_keys(tui::Widget& screen, PickerList& list, std::function<void()> choose,
                    std::function<void()> cancel, std::string choose_action) {
  screen.define_action("up", [&list] {
    list.window.up();
    list.redraw();
  });
  screen.define_action("down", [&list] {
    list.window.down();
    list.redraw();
  });
  screen.define_action(choose_action, std::move(choose));
  screen.define_action("cancel", std::move(cancel));
  screen.bind("up", "up");
  screen.bind("down", "down");
  screen.bind("enter", std::move(choose_action));
  screen.bind("escape", "cancel");
}

}  // namespace zelkor::ui
