#include "ui/transcript/chat_area.h"

#include "text/lines.h"

#include "tui/unicode.h"

#include <algorithm>

#include "tui/app.h"
#include "ui/transcript/display_text.h"

namespace zelkor::ui {

using tui::Spans;

namespace {
// Lines of a shell escape's output shown before the total.
constexpr size_t SHELL_MAX_LINES = 30;
// Lines of a shell escape's command shown in its header.
constexpr size_t SHELL_COMMAND_LINES = 5;

// A shell escape's output: a static block of its own in the transcript.
class ShellOutputBlock : public tui::Text {
 public:
  using tui::Text::Text;
  std::string_view type_name() const override { return "ShellOutput"; }
};
class NoteBlock : public tui::Text {
 public:
  using tui::Text::Text;
  std::string_view type_name() const override { return "Note"; }
};
}  // namespace

// ---- ChatScroll, CompactionDivider ---------------------------------------------------

ChatScroll::ChatScroll(ChatArea* area) : tui::ScrollView("chat-scroll"), chat_area(area) {
  on_user_scroll = [this] {
    if (chat_area) chat_area->on_user_scroll();
  };
}

CompactionDivider::CompactionDivider(TranscriptLook look) : look_(look) {
  box.padding.left = 3;
  box.margin.top = 1;
}

tui::Spans CompactionDivider::line_for(int content_width) const {
  int w = std::max(0, content_width - 3);
  tui::Style rule = look_.style(&Palette::border_active);
  if (w <= 14) return Spans{{"  " + std::string(LABEL), rule}};
  int fill = w - static_cast<int>(LABEL.size());
  int left = fill / 2, right = fill - left;
  auto repeat = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += look_.chars->box_horizontal;
    return s;
  };
  return Spans{{"  ", look_.muted()}, {repeat(left) + std::string(LABEL) + repeat(right), rule}};
}

void CompactionDivider::render_content(tui::Canvas& canvas, tui::Rect content, const tui::Style& text_style) {
  // Drawn from the width of this frame, so a resize redraws it to fit.
  tui::draw_spans(canvas, content.x, content.y, line_for(content.w), text_style, content.right());
}

// ---- ChatArea -------------------------------------------------------------------------

ChatArea::ChatArea(std::string id, TranscriptLook look, SecondsClock clock)
    : tui::Widget(std::move(id)), look_(look), clock_(clock ? std::move(clock) : SecondsClock(monotonic_seconds)) {
  can_focus = true;
  box.height = tui::Dim::fr(1);
  box.background = tui::Color::theme(tui::ThemeSlot::BACKGROUND);
  box.padding = tui::Edges{0, 1, 1, 1};
  scroll_ = mount(std::make_unique<ChatScroll>(this));
}

ChatArea::~ChatArea() {
  *alive_ = false;
  // The blocks go with the transcript: a turn or timer that outlives it
  // finds its handles empty.
  end_blocks(0, scroll_->children().size());
}

void ChatArea::end_blocks(size_t from, size_t to) {
  const auto& kids = scroll_->children();
  for (size_t i = from; i < to && i < kids.size(); ++i)
    if (auto* m = dynamic_cast<ChatMessage*>(kids[i].get())) m->end_handles();
}

template <class W>
W* ChatArea::add_block(std::unique_ptr<W> block) {
  block->id = "msg-" + std::to_string(++counter_);
  // Blocks stand one row apart; consecutive shell outputs stand together.
  const auto& kids = scroll_->children();
  bool shell = dynamic_cast<ShellOutputBlock*>(block.get()) != nullptr;
  bool after_shell = !kids.empty() && dynamic_cast<ShellOutputBlock*>(kids.back().get()) != nullptr;
  block->box.margin.top = shell && after_shell ? 0 : 1;
  W* raw = scroll_->mount(std::move(block));
  schedule_prune();
  return raw;
}

ChatMessage* ChatArea::add_user_message(std::string content, bool queued) {
  auto* m = add_block(std::make_unique<ChatMessage>("user", std::move(content), queued, look_, clock_));
  if (!queued) scroll_to_bottom(true);
  return m;
}

ChatMessage* ChatArea::add_assistant_message(std::string content) {
  if (content.empty()) content = " ";
  auto* m = add_block(std::make_unique<ChatMessage>("assistant", std::move(content), false, look_, clock_));
  // The newest answer is the one a turn fills: pruning keeps it until its
  // footer is set or a newer answer starts.
  if (ChatMessage* previous = live_.get()) previous->set_live(false);
  live_ = m->handle();
  m->set_live(true);
  scroll_to_bottom();
  return m;
}

void ChatArea::add_compaction_divider() {
  add_block(std::make_unique<CompactionDivider>(look_));
  scroll_to_bottom();
}

ChatMessage* ChatArea::add_compaction_summary(std::string summary) {
  auto* m = add_block(std::make_unique<ChatMessage>("assistant", std::string(), false, look_, clock_));
  m->set_content(std::move(summary));
  scroll_to_bottom();
  return m;
}

void ChatArea::add_shell_output(std::string_view command, std::string_view result, std::string_view failure) {
  const CharCapability& c = *look_.chars;
  tui::Style border = look_.style(&Palette::border), text = look_.style(&Palette::text);
  const bool failed = !failure.empty();
  if (failed) border = look_.style(&Palette::error);
  Spans spans{{"  $ ", look_.style(failed ? &Palette::error : &Palette::accent).bold()}};
  auto cmd = detail::display_lines(command, SHELL_COMMAND_LINES, c.ellipsis);
  std::string header;
  for (size_t i = 0; i < cmd.lines.size(); ++i) header += (i ? "\n" : "") + cmd.lines[i];
  if (cmd.cut()) header += "\n... (" + std::to_string(cmd.total) + " lines total)";
  spans.push_back({std::move(header), look_.style(&Palette::text).bold()});
  if (failed) {
    std::string_view why = failure;
    const std::string dot = " " + c.middle_dot + " ";
    if (why.starts_with(dot)) why.remove_prefix(dot.size());
    spans.push_back({"  " + c.cross + " " + tui::sanitize(text::strip(why)), look_.style(&Palette::error)});
  }
  auto out = detail::display_lines(result, SHELL_MAX_LINES, c.ellipsis);
  std::string bar = "  " + c.box_vertical + " ";
  for (auto& line : out.lines) {
    spans.push_back({"\n" + bar, border});
    spans.push_back({std::move(line), text});
  }
  if (out.cut()) {
    spans.push_back({"\n" + bar, border});
    spans.push_back({"  ... (" + std::to_string(out.total) + " lines total)", look_.muted()});
  }
  add_block(std::make_unique<ShellOutputBlock>(std::move(spans)));
  scroll_to_bottom();
}

void ChatArea::add_note(std::string_view text) {
  // Control characters of a file name never reach the terminal.
  add_block(std::make_unique<NoteBlock>(Spans{{"  " + tui::sanitize(text), look_.muted()}}));
  scroll_to_bottom();
}

void ChatArea::clear_messages() {
  live_.reset();
  end_blocks(0, scroll_->children().size());
  scroll_->remove_children();
}

bool ChatArea::at_bottom() { return scroll_->is_at_bottom(); }

void ChatArea::scroll_to_bottom(bool force) {
  if (force) {
    user_scrolled_ = false;
    // Blocks added while the user read back were kept; following again is
    // when they may go.
    schedule_prune();
  } else if (user_scrolled_) {
    return;
  }
  scroll_->scroll_end();
}

void ChatArea::user_scroll_up() {
  scroll_->page_up();
  // Decided now, from where the page move left the view: a later decision
  // would let the auto-scroll timer pull the view back to the bottom first.
  user_scrolled_ = !at_bottom();
}

void ChatArea::user_scroll_down() {
  scroll_->page_down();
  user_scrolled_ = !at_bottom();
}

void ChatArea::on_user_scroll() { user_scrolled_ = !at_bottom(); }

bool ChatArea::on_key(const tui::KeyEvent& key) {
  static const tui::Key PAGE_UP("pageup"), PAGE_DOWN("pagedown"), UP("up"), DOWN("down"), HOME("home"), END("end");
  if (key.is(PAGE_UP)) {
    user_scroll_up();
    return true;
  }
  if (key.is(PAGE_DOWN)) {
    user_scroll_down();
    return true;
  }
  if (key.is(UP) || key.is(DOWN) || key.is(HOME) || key.is(END)) return scroll_->on_key(key);
  // The transcript takes the focus when clicked (a reasoning line); what is
  // typed then belongs to the prompt input. Other keys (Escape, Tab, the
  // application's shortcuts) go on to the bindings as usual.
  static const tui::Key ENTER("enter"), BACKSPACE("backspace"), DELETE("delete"), LEFT("left"), RIGHT("right");
  bool typing = !key.text().empty() || key.is(ENTER) || key.is(BACKSPACE) || key.is(DELETE) || key.is(LEFT) ||
                key.is(RIGHT);
  if (!key_target_ || !typing) return false;
  key_target_->focus();
  return key_target_->handle_key(key);
}

bool ChatArea::on_paste(const std::string& text) {
  if (!key_target_) return false;
  key_target_->focus();
  return key_target_->on_paste(text);
}

void ChatArea::schedule_prune() {
  // Many blocks added between two frames (a stored conversation being
  // shown again): those beyond what pruning keeps go at once, before any
  // of them is measured or drawn.
  if (!user_scrolled_ && block_count() > 2 * MAX_VISIBLE_WIDGETS) prune();
  if (prune_scheduled_) return;
  tui::App* a = app();
  if (!a) return;
  prune_scheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  a->call_after_refresh([this, alive] {
    auto still = alive.lock();
    if (!still || !*still) return;
    prune_scheduled_ = false;
    prune();
  });
}

void ChatArea::prune() {
  if (user_scrolled_) return;
  const auto& kids = scroll_->children();
  if (kids.size() <= MAX_VISIBLE_WIDGETS) return;
  size_t excess = kids.size() - MAX_VISIBLE_WIDGETS;
  // The oldest blocks go, in runs, except an answer a turn still works in.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < kids.size() && excess > 0; ++i) {
    auto* m = dynamic_cast<ChatMessage*>(kids[i].get());
    if (m && m->in_use()) continue;
    if (!runs.empty() && runs.back().second == i)
      ++runs.back().second;
    else
      runs.emplace_back(i, i + 1);
    --excess;
  }
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    end_blocks(it->first, it->second);
    scroll_->remove_children(it->first, it->second);
  }
}

}  // namespace zelkor::ui
