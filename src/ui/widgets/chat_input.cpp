/*
 * Turns keys and the wheel into submitted prompts, recalled entries or calls to the application's
 * callbacks, and hands the rest to the text area. Browsing rests on nav_index_: unset, the input
 * shows the user's own text; set, it is an index into the history's entries while that text waits
 * in draft_. Submitting records the prompt and ends browsing.
 */
#include "ui/widgets/chat_input.h"

#include "core/debuglog.h"
#include "store/history.h"
#include "text/lines.h"
#include "tui/unicode.h"

namespace zelkor::ui {
namespace {

const tui::Key ENTER("enter"), CTRL_U("ctrl+u"), PAGE_UP("pageup"), PAGE_DOWN("pagedown"), UP("up"),
    DOWN("down");

// Runs a callback of the application; a failure is logged under `tag` and
// the key goes on to the text area.
bool call_logged(const std::function<void()>& fn, std::string_view tag) {
  try {
    fn();
    return true;
  } catch (...) {
    log_exception(tag);
    return false;
  }
}

}  // namespace

// ---- PromptHistory ----

std::shared_ptr<PromptHistory> PromptHistory::shared() {
  static std::shared_ptr<PromptHistory> list = std::make_shared<PromptHistory>(store::load_history(), true);
  return list;
}

PromptHistory::PromptHistory(std::vector<std::string> entries, bool persist)
    : entries_(std::move(entries)), persist_(persist) {}

bool PromptHistory::record(const std::string& text) {
  // Only a direct repeat is dropped: recording a, b, a keeps three entries.
  if (!entries_.empty() && entries_.back() == text) return false;
  entries_.push_back(text);
  if (persist_) store::append_history(text);
  return true;
}

// ---- ChatInput ----

ChatInput::ChatInput(std::string id, std::shared_ptr<PromptHistory> history)
    : TextArea(std::move(id)), history_(history ? std::move(history) : PromptHistory::shared()) {
  box.width = tui::Dim::automatic();
  box.background = tui::Color::theme(tui::ThemeSlot::SURFACE);
  // The border keeps its colour when focused.
  box.border = tui::Border::solid(tui::Color::theme(tui::ThemeSlot::BORDER));
  // One column each side so the caret never touches the border.
  box.padding = tui::Edges::vh(0, 1);
  min_rows = 1;
  max_rows = 12;
}

bool ChatInput::is_line_start() const {
  try {
    tui::Location at = cursor();
    if (at.column == 0) return true;
    const std::string& l = line(at.row);
    // The column is converted to a byte offset, since a character may take several bytes. Blanks
    // before the caret still count as a line start: in "  x" column 2 passes and column 3 does
    // not.
    std::string_view before(l.data(), tui::byte_of_column(l, at.column));
    return text::lstrip(before).empty();
  } catch (...) {
    return false;
  }
}

void ChatInput::show_entry(const std::string& t) {
  set_text(t);
  // With the caret on the first row, the next Up goes straight on to an older entry.
  set_cursor({0, 0});
}

void ChatInput::history_previous() {
  const auto& entries = history_->entries();
  if (entries.empty()) return;
  // The first step saves the draft and starts one past the newest entry: with 3 entries the index
  // goes from 3 to 2. At 0 it stays on the oldest.
  if (!nav_index_) {
    draft_ = text();
    nav_index_ = entries.size();
  }
  if (*nav_index_ > 0) {
    --*nav_index_;
    show_entry(entries[*nav_index_]);
  }
}

void ChatInput::history_next() {
  if (!nav_index_) return;
  const auto& entries = history_->entries();
  // With 3 entries, index 1 moves on to 2; from 2 there is no next one, so browsing ends and the
  // draft returns.
  if (*nav_index_ + 1 < entries.size()) {
    ++*nav_index_;
    show_entry(entries[*nav_index_]);
  } else {
    nav_index_.reset();
    show_entry(draft_);
  }
}

bool ChatInput::submit() {
  std::string trimmed(text::strip(text()));
  // False lets on_key pass Enter on to the text area.
  if (trimmed.empty() || !on_submit) return false;
  // Recorded before the callback runs, so the prompt can be recalled even if that throws.
  history_->record(trimmed);
  nav_index_.reset();
  // A copy is called, so the callback may replace on_submit while it runs.
  auto cb = on_submit;
  try {
    cb(trimmed);
  } catch (...) {
    log_exception("chatinput_submit");
  }
  return true;
}

bool ChatInput::on_key(const tui::KeyEvent& k) {
  if (k.is(ENTER) && submit()) return true;
  const std::string typed = k.text();
  if (typed == "@" && on_file_pick && is_line_start()) {
    if (call_logged(on_file_pick, "chatinput_file_pick")) return true;
  }
  if (typed == "/" && on_command_menu && is_line_start()) {
    if (call_logged(on_command_menu, "chatinput_command_menu")) return true;
  }
  if (k.is(CTRL_U) && on_provider) {
    if (call_logged(on_provider, "chatinput_ctrl_u")) return true;
  }
  if (k.is(PAGE_UP) || k.is(PAGE_DOWN)) {
    const auto& fn = k.is(PAGE_UP) ? on_scroll_up : on_scroll_down;
    if (fn && call_logged(fn, "chatinput_page_scroll")) return true;
  }
  if (k.is(UP) || k.is(DOWN)) {
    // From the first (last) row as shown; inside a wrapped line the cursor moves.
    const bool up = k.is(UP);
    try {
      // Down on the last row is consumed even when not browsing; history_next then changes
      // nothing.
      if (!history_->empty() && (up ? cursor_at_first_visual_row() : cursor_at_last_visual_row())) {
        up ? history_previous() : history_next();
        return true;
      }
    } catch (...) {
      log_exception(up ? "chatinput_up" : "chatinput_down");
    }
  }
  return TextArea::on_key(k);
}

bool ChatInput::on_mouse(const tui::MouseEvent& m) {
  if (m.kind == tui::MouseEvent::WHEEL_UP || m.kind == tui::MouseEvent::WHEEL_DOWN) {
    bool up = m.kind == tui::MouseEvent::WHEEL_UP;
    const auto& fn = up ? on_scroll_up : on_scroll_down;
    if (fn) call_logged(fn, up ? "mouse_scroll_up" : "mouse_scroll_down");
    return true;  // the wheel over the input goes no further
  }
  return TextArea::on_mouse(m);
}

}  // namespace zelkor::ui
