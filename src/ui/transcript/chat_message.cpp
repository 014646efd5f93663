/*
 * Shows one message of the transcript as child widgets: a user's prompt is built once, while an
 * answer grows as reasoning, text, tool calls, results, retries and a footer arrive. Each arrival
 * updates the current widget of its kind or mounts a new one through mount_child, which picks its
 * place and spacing. new_segment closes a round by forgetting the current reasoning and text
 * widgets, which stay on screen. Animated widgets are also listed in spinners_, which
 * tick_spinners walks. Handles to the block share one anchor, nulled when the block ends.
 */
#include "ui/transcript/chat_message.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "core/debuglog.h"
#include "text/lines.h"
#include "ui/transcript/display_text.h"

namespace zelkor::ui {

using tui::Spans;

// Seconds on a clock that never runs backwards. Its starting point is unspecified, so only the
// difference of two readings means something.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {
// The children of an answer are indented under the message.
constexpr int CHILD_INDENT = 3;
}  // namespace

// ---- ThinkingWidget --------------------------------------------------------------

ThinkingWidget::ThinkingWidget(TranscriptLook look, SecondsClock clock)
    : look_(look), clock_(clock ? std::move(clock) : SecondsClock(monotonic_seconds)) {
  box.padding.left = CHILD_INDENT;
  box.margin.top = 1;
  line_ = mount(std::make_unique<tui::Text>());
  // Hidden until rebuild_line finds text, so reasoning that never comes leaves no empty line.
  box.visible = false;
}

// Takes the whole reasoning so far, not a fragment. With "ab" held, "abcd" appends "cd", while
// "ax" replaces everything. The same text sent again with done set appends nothing and only closes
// the reasoning.
void ThinkingWidget::update_reasoning(std::string_view text, bool done) {
  // Time counts from the first text that is not empty, so the wait before it is not part of the
  // duration.
  if (text_.empty() && !text.empty()) start_ = clock_();
  // A growing text is appended: the turn passes the whole reasoning with
  // every fragment.
  if (text.size() >= text_.size() && text.compare(0, text_.size(), text_) == 0)
    text_.append(text.substr(text_.size()));
  else
    text_.assign(text);
  done_ = done;
  // The open body shows the earlier text. With the pointer cleared, rebuild_line mounts a fresh
  // one if the widget is still expanded and done.
  if (body_) {
    body_->remove();
    body_ = nullptr;
  }
  // Freezes the duration the first time done arrives; 0 stands for "not measured" in both fields.
  // Started at 12.0 and done at 14.5 gives 2500 ms, and later updates keep that value.
  if (done_ && start_ != 0 && elapsed_ms_ == 0) elapsed_ms_ = std::max(0.0, (clock_() - start_) * 1000.0);
  rebuild_line();
}

void ThinkingWidget::tick_spinner() {
  if (done_) return;
  ++ticks_;
  rebuild_line();
}

// Ignored while the reasoning still runs: the body is shown only for finished reasoning.
void ThinkingWidget::toggle() {
  if (!done_) return;
  expanded_ = !expanded_;
  rebuild_line();
}

// The frozen duration wins; before that the time runs up to now, and without a start it is 0.
double ThinkingWidget::duration_ms() const {
  if (elapsed_ms_ != 0) return elapsed_ms_;
  if (start_ != 0) return std::max(0.0, (clock_() - start_) * 1000.0);
  return 0;
}

bool ThinkingWidget::on_mouse(const tui::MouseEvent& m) {
  if (m.kind != tui::MouseEvent::PRESS || m.button != 0 || !done_) return false;
  toggle();
  return true;
}

// Redraws the header from the current state, then mounts or removes the body to agree with
// expanded_. Updates, ticks and toggles all end here.
void ThinkingWidget::rebuild_line() {
  box.visible = !text_.empty();
  std::string title = detail::extract_thinking_title(text_);
  Spans spans;
  if (!done_) {
    spans.push_back({"  " + look_.spinner_frame(ticks_) + " ", look_.style(&Palette::warning).bold()});
    spans.push_back({title.empty() ? "Thinking" : "Thinking: " + title, look_.style(&Palette::warning)});
  } else {
    spans.push_back({"  ", look_.muted()});
    spans.push_back({expanded_ ? "-" : "+", look_.muted().bold()});
    spans.push_back({" ", look_.muted()});
    spans.push_back({"Thought", look_.style(&Palette::warning).bold()});
    if (!title.empty()) spans.push_back({": " + title, look_.style(&Palette::text)});
    spans.push_back({" " + look_.chars->middle_dot + " " + detail::format_duration(duration_ms()), look_.muted()});
  }
  line_->update(std::move(spans));
  // The Markdown is converted only when the body is mounted; a body already there is left alone.
  if (expanded_ && done_ && !body_) {
    try {
      auto md = std::make_unique<tui::MarkdownView>();
      md->set_unicode(look_.unicode);
      md->update(html_to_markdown(text_));
      body_ = mount(std::move(md));
    } catch (...) {
      // When the conversion throws, the reasoning is still readable as plain muted text.
      log_exception("thinking_markdown");
      body_ = mount(std::make_unique<tui::Text>(text_, look_.muted()));
    }
  } else if (!expanded_ && body_) {
    body_->remove();
    body_ = nullptr;
  }
  refresh(true);
}

// ---- ContentWidget ------------------------------------------------------------------

ContentWidget::ContentWidget(TranscriptLook look) {
  box.padding.left = CHILD_INDENT;
  box.margin.top = 1;
  set_unicode(look.unicode);
}

// Only stores the text. Conversion waits until the widget is measured or drawn, so many fragments
// between two frames cost one conversion.
void ContentWidget::update_content(std::string_view text) {
  text_.assign(text);
  stale_ = true;
  refresh(true);
}

void ContentWidget::convert() {
  if (!stale_) return;
  stale_ = false;
  update(text_.empty() ? std::string() : converter_.convert(text_));
}

// Measuring and drawing both convert first, so whichever comes first after an update sees the new
// text; the other finds stale_ already cleared.
int ContentWidget::content_height(int content_width) {
  convert();
  return MarkdownView::content_height(content_width);
}

void ContentWidget::render_content(tui::Canvas& canvas, tui::Rect content, const tui::Style& text_style) {
  convert();
  MarkdownView::render_content(canvas, content, text_style);
}

// ---- RetryWidget, WaitingWidget, FooterWidget ---------------------------------------

RetryWidget::RetryWidget(std::string message, TranscriptLook look) : look_(look) {
  box.padding.left = CHILD_INDENT;
  set_message(std::move(message));
}

void RetryWidget::set_message(std::string message) {
  message_ = std::move(message);
  update(Spans{{"  " + message_, look_.style(&Palette::accent).italic()}});
}

WaitingWidget::WaitingWidget(std::string text, TranscriptLook look) : look_(look), text_(std::move(text)) {
  box.padding.left = CHILD_INDENT;
  rebuild();
}

void WaitingWidget::tick_spinner() {
  ++frame_;
  rebuild();
}

void WaitingWidget::update_text(std::string text) {
  text_ = std::move(text);
  rebuild();
}

// `since` must be a reading of the same clock, in seconds: since 100 with the clock at 103 shows
// 3000 ms, formatted. The figure moves on only when the line is rebuilt, as each tick does.
void WaitingWidget::show_elapsed(SecondsClock clock, double since) {
  clock_ = std::move(clock);
  since_ = since;
  rebuild();
}

void WaitingWidget::rebuild() {
  Spans spans{{"  " + look_.spinner_frame(frame_) + " ", look_.style(&Palette::warning).bold()},
              {text_, look_.muted().italic()}};
  if (clock_)
    spans.push_back({" " + look_.chars->middle_dot + " " + detail::format_duration((clock_() - since_) * 1000.0),
                     look_.muted()});
  update(std::move(spans));
}

FooterWidget::FooterWidget(std::string mode, std::string model, std::string duration, TranscriptLook look)
    : look_(look) {
  box.padding.left = CHILD_INDENT;
  box.margin.top = 1;
  rebuild(std::move(mode), std::move(model), std::move(duration));
}

FooterWidget::FooterWidget(std::string mode, std::string model, double duration_ms, TranscriptLook look)
    : FooterWidget(std::move(mode), std::move(model), detail::format_duration(duration_ms), look) {}

void FooterWidget::update_footer(std::string mode, std::string model, double duration_ms) {
  rebuild(std::move(mode), std::move(model), detail::format_duration(duration_ms));
}

// An empty mode clears and hides the footer; a later update with a mode shows it again.
void FooterWidget::rebuild(std::string mode, std::string model, std::string duration) {
  box.visible = !mode.empty();
  if (mode.empty()) {
    update(Spans{});
    return;
  }
  std::string dot = " " + look_.chars->middle_dot + " ";
  update(Spans{{"  " + look_.chars->diamond + " ", look_.style(&Palette::accent).bold()},
               {std::move(mode), look_.muted().bold()},
               {dot, look_.muted()},
               {std::move(model), look_.muted()},
               {dot, look_.muted()},
               {std::move(duration), look_.muted()}});
}

// ---- ChatMessage ---------------------------------------------------------------------

ChatMessage::ChatMessage(std::string role_, std::string content, bool queued_, TranscriptLook look,
                         SecondsClock clock)
    : role(std::move(role_)),
      raw_content(std::move(content)),
      queued(queued_),
      look_(look),
      clock_(clock ? std::move(clock) : SecondsClock(monotonic_seconds)) {
  box.margin.top = 1;
  // Only the user role gets its children here. Any other role starts with none and keeps the text
  // in raw_content until set_content shows it.
  if (role == "user") build_user_block(raw_content);
}

ChatMessage::~ChatMessage() {
  // No handle was ever made, so there is no anchor to end.
  if (!anchor_) return;
  // A handle still naming the block here means it was removed behind the
  // transcript's back: whoever holds the handle would write into freed
  // memory at its next use.
  assert((anchor_->block == nullptr || anchor_.use_count() == 1) && "a live handle names a destroyed block");
  // Handles share ownership of the anchor and may outlive the block; this makes them read null
  // even where the assertion is compiled out.
  anchor_->block = nullptr;
}

// The anchor is made on first request and shared by all handles, so one store ends them all and
// same_as can compare them. After end_handles, a new handle reads null too.
BlockHandle ChatMessage::handle() {
  if (!anchor_) anchor_ = std::make_shared<detail::BlockAnchor>(detail::BlockAnchor{this});
  return BlockHandle(anchor_);
}

// The anchor itself is kept, with a null block, which is what the destructor's assertion accepts
// while handles remain.
void ChatMessage::end_handles() {
  if (anchor_) anchor_->block = nullptr;
}

// Looked up anew at each call, so no widget pointer is kept. An index at or past the count gives
// null: index 2 in a block of two tools.
ToolWidget* ToolHandle::get() const {
  ChatMessage* block = block_.get();
  if (!block || index_ >= block->tool_widgets().size()) return nullptr;
  return block->tool_widgets()[index_];
}

void ChatMessage::build_user_block(std::string_view content) {
  // Only a prompt with a code fence is shown as Markdown. The view is mounted after the conversion
  // succeeded, so a throw there leaves no child behind and the plain form below takes over.
  if (content.find("```") != std::string_view::npos) {
    try {
      auto md = std::make_unique<tui::MarkdownView>();
      md->set_unicode(look_.unicode);
      md->update(html_to_markdown(content));
      mount(std::move(md));
      return;
    } catch (...) {
      log_exception("user_markdown");
    }
  }
  // The quote bar is the block's left border, so every line of the prompt
  // carries it: the lines typed and the lines wrapped.
  Spans spans{{std::string(content), look_.style(&Palette::text)}};
  if (queued) {
    spans.push_back({"  ", look_.muted()});
    spans.push_back({"QUEUED", look_.style(&Palette::warning).bold()});
  }
  auto* text = mount(std::make_unique<tui::Text>(std::move(spans)));
  tui::Color bar = look_.color(&Palette::secondary);
  text->box.border = look_.unicode ? tui::Border::solid(bar, tui::side::LEFT) : tui::Border::ascii(bar, tui::side::LEFT);
  text->box.padding.left = 1;
}

// `index` is the place the child is about to take, so its predecessor is at index - 1. A row is
// left before the first child, after anything that is not a tool call, after new_segment, and
// where a non-block call follows a block call. Two non-block calls in a row get no break.
void ChatMessage::apply_break(tui::Widget& child, size_t index, bool is_tool, bool tool_is_block) {
  tui::Widget* prev = index == 0 ? nullptr : children()[index - 1].get();
  auto* prev_tool = dynamic_cast<ToolWidget*>(prev);
  bool brk = break_next_ || !prev || !prev_tool;
  if (!brk && is_tool && prev_tool->is_block() && !tool_is_block) brk = true;
  if (brk) {
    child.add_class("break");
    // A larger margin the child already has is kept.
    child.box.margin.top = std::max(child.box.margin.top, 1);
  }
  // Used up by the first child mounted after new_segment; the ones after it follow the ordinary
  // rule.
  break_next_ = false;
}

template <class W>
W* ChatMessage::mount_child(std::unique_ptr<W> child, bool is_tool, bool tool_is_block, const tui::Widget* before) {
  // New children go above the waiting line, so it stays last, and above `before` if that stands
  // higher. With [tool, waiting] and before = tool, the index goes from 2 to 1 to 0. Both must be
  // children of this block. The waiting line itself goes to the end, as waiting_ is still null
  // while it is mounted.
  size_t index = children().size();
  if (waiting_) index = static_cast<size_t>(index_of(waiting_));
  if (before) index = std::min(index, static_cast<size_t>(index_of(before)));
  apply_break(*child, index, is_tool, tool_is_block);
  if (index == children().size()) return mount(std::move(child));
  // Mounted between two children: the one after it now follows a child that
  // is no tool call, which the break rule spaces.
  tui::Widget& next = *children()[index];
  if (!is_tool) {
    next.add_class("break");
    next.box.margin.top = std::max(next.box.margin.top, 1);
  }
  return mount(std::move(child), static_cast<int>(index));
}

void ChatMessage::remove_from_spinners(const tui::Widget* w) {
  spinners_.erase(std::remove(spinners_.begin(), spinners_.end(), w), spinners_.end());
}

// One reasoning widget serves the whole segment; the next one is made only after new_segment.
ThinkingWidget* ChatMessage::ensure_thinking() {
  if (!thinking_) {
    thinking_ = mount_child(std::make_unique<ThinkingWidget>(look_, clock_));
    spinners_.push_back(thinking_);
  }
  return thinking_;
}

ContentWidget* ChatMessage::ensure_content() {
  // A round's text stands above its tool calls, as a stored answer shows
  // it, also when the calls were shown first.
  if (!content_) content_ = mount_child(std::make_unique<ContentWidget>(look_), false, false, segment_tool_);
  return content_;
}

void ChatMessage::new_segment() {
  // Sending the widget its own text with done set freezes its duration and makes it expandable.
  if (thinking_) {
    thinking_->update_reasoning(thinking_->text(), true);
    remove_from_spinners(thinking_);
    thinking_ = nullptr;
  }
  content_ = nullptr;
  // Otherwise the next round's text would be placed above the calls of this one.
  segment_tool_ = nullptr;
  break_next_ = true;
}

void ChatMessage::update_reasoning(std::string_view text, bool done) { ensure_thinking()->update_reasoning(text, done); }

// Taken by value, so the text lives in the coroutine until its body runs, which is when it is
// awaited.
asio::awaitable<void> ChatMessage::update_content(std::string content) {
  set_content(std::move(content));
  co_return;
}

// raw_content changes even when nothing is shown. Text in braces that looks like a call of one of
// this block's tools is not displayed, and an existing text widget keeps what it had.
void ChatMessage::set_content(std::string content) {
  raw_content = std::move(content);
  std::string_view trimmed = text::strip(raw_content);
  // This cheap test comes first so that tool names are gathered only for text that could be JSON.
  if (!trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}') {
    std::vector<std::string> names;
    names.reserve(tools_.size());
    for (auto* t : tools_) names.push_back(t->tool_name());
    if (detail::looks_like_tool_json(trimmed, names)) return;
  }
  ensure_content()->update_content(raw_content);
}

ToolWidget* ChatMessage::add_tool_call(ToolCallPtr tc) {
  auto w = std::make_unique<ToolWidget>(std::move(tc), std::nullopt, look_);
  // Read before the widget is moved into mount_child, which needs it for the spacing.
  bool block = w->is_block();
  ToolWidget* t = mount_child(std::move(w), true, block);
  tools_.push_back(t);
  spinners_.push_back(t);
  if (!segment_tool_) segment_tool_ = t;
  return t;
}

// Matches the id first, then falls back to the oldest pending call. With a and b pending, "b"
// finds b, while "x" or an empty id finds a. Null when nothing is pending.
ToolWidget* ChatMessage::pending_tool(std::string_view tc_id) {
  if (!tc_id.empty())
    for (auto* t : tools_)
      if (t->is_pending() && t->call_id() == tc_id) return t;
  for (auto* t : tools_)
    if (t->is_pending()) return t;
  return nullptr;
}

ToolWidget* ChatMessage::add_tool_result(std::string_view tc_id, const tools::ToolResult& result) {
  if (ToolWidget* target = pending_tool(tc_id)) {
    target->set_result(result);
    remove_from_spinners(target);
    return target;
  }
  // A result without a pending call gets a line of its own. It is complete from the start, so it
  // never joins spinners_.
  auto w = std::make_unique<ToolWidget>(make_tool_call("", "?", "{}"), result, look_);
  ToolWidget* t = mount_child(std::move(w), true, false);
  tools_.push_back(t);
  return t;
}

ToolWidget* ChatMessage::add_tool_result(std::string_view tc_id, tools::ToolStatus status,
                                         std::shared_ptr<const std::string> text) {
  ToolWidget* target = pending_tool(tc_id);
  if (!target) {
    // Shown on an extra line, as a result without a pending call.
    auto w = std::make_unique<ToolWidget>(make_tool_call("", "?", "{}"), std::nullopt, look_);
    target = mount_child(std::move(w), true, false);
    tools_.push_back(target);
  }
  target->set_result(std::move(status), std::move(text));
  remove_from_spinners(target);
  return target;
}

// One retry line at a time: a repeated retry changes its text in place.
void ChatMessage::add_retry_message(std::string msg) {
  if (retry_)
    retry_->set_message(std::move(msg));
  else
    retry_ = mount_child(std::make_unique<RetryWidget>(std::move(msg), look_));
}

void ChatMessage::clear_retry_messages() {
  if (!retry_) return;
  retry_->remove();
  retry_ = nullptr;
}

// Calling it again only changes the text; without `since`, an elapsed time set earlier stays.
// `since` must come from this block's clock_.
void ChatMessage::show_waiting(std::string text, std::optional<double> since) {
  if (waiting_) {
    waiting_->update_text(std::move(text));
  } else {
    waiting_ = mount_child(std::make_unique<WaitingWidget>(std::move(text), look_));
    spinners_.push_back(waiting_);
  }
  if (since) waiting_->show_elapsed(clock_, *since);
}

void ChatMessage::hide_waiting() {
  if (!waiting_) return;
  // Taken off the list before removal, or the next tick would reach a widget that is gone.
  remove_from_spinners(waiting_);
  waiting_->remove();
  waiting_ = nullptr;
}

void ChatMessage::set_footer(std::string mode, std::string model, double duration_ms) {
  if (footer_)
    footer_->update_footer(std::move(mode), std::move(model), duration_ms);
  else
    footer_ = mount_child(std::make_unique<FooterWidget>(std::move(mode), std::move(model), duration_ms, look_));
  // The answer is finished: from here on ChatArea::prune may remove the block.
  live_ = false;
}

void ChatMessage::tick_spinners() {
  // A copy: a tick never changes the list, but a widget could be removed by
  // what a redraw triggers.
  auto list = spinners_;
  for (auto* w : list) {
    // The list holds plain widgets, so the type is found here. A new kind of animated widget needs
    // its own branch, or its ticks are silently skipped.
    if (auto* t = dynamic_cast<ThinkingWidget*>(w))
      t->tick_spinner();
    else if (auto* tool = dynamic_cast<ToolWidget*>(w))
      tool->tick_spinner();
    else if (auto* wait = dynamic_cast<WaitingWidget*>(w))
      wait->tick_spinner();
  }
}

bool ChatMessage::in_use() const { return live_; }

}  // namespace zelkor::ui
