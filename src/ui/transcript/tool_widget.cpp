/*
 * Turns a tool call's record and its result into a header line and, for a completed block tool, a
 * body beneath it. Results, progress, spinner ticks and toggling mark the header or the body stale
 * and ask for a frame; sync compares the record with the name and arguments seen last. The stale
 * parts are built later, by ensure_built, when the widget is measured, drawn or asked whether it
 * can expand. A null result_ means pending in all of this code, and block_ holds the kind of
 * display last styled.
 */
#include "ui/transcript/tool_widget.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/models.h"
#include "core/debuglog.h"
#include "text/lines.h"
#include "tui/app.h"
#include "tui/markdown_view.h"
#include "ui/transcript/display_text.h"
#include "ui/transcript/tool_text.h"

namespace zelkor::ui {

namespace {
using Json = nlohmann::json;
using tui::Spans;
using tui::StyledLines;
}  // namespace

// ---- Records -----------------------------------------------------------------

ToolCallPtr make_tool_call(const api::ToolCall& call) { return make_tool_call(call.id, call.name, call.arguments); }

ToolCallPtr make_tool_call(std::string id, std::string name, std::string arguments) {
  auto r = std::make_shared<ToolCallRecord>();
  r->id = std::move(id);
  r->name = std::move(name);
  r->arguments = std::move(arguments);
  return r;
}

ToolCallPtr tool_call_from_json(std::string_view json_text) {
  auto r = std::make_shared<ToolCallRecord>();
  // With exceptions turned off, malformed text comes back as a discarded value, so the caller gets
  // an empty record and nothing is thrown.
  Json v = Json::parse(json_text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return r;
  // A string comes out without its quotes, another value as its JSON text, so arguments given as
  // an object {"a":1} are stored as the text {"a":1}. An absent or null key gives an empty string.
  auto text_of = [](const Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  r->id = text_of(v, "id");
  if (v.contains("type")) r->type = text_of(v, "type");
  auto fn = v.find("function");
  // The nested form is used only when "function" is an object; otherwise the name and arguments
  // are looked up at the top level.
  const Json& src = (fn != v.end() && fn->is_object()) ? *fn : v;
  r->name = text_of(src, "name");
  // Absent arguments become an empty JSON object, while null ones become empty text through
  // text_of.
  r->arguments = src.contains("arguments") ? text_of(src, "arguments") : "{}";
  return r;
}

// ---- The widget ------------------------------------------------------------------

ToolWidget::ToolWidget(ToolCallPtr call, std::optional<tools::ToolResult> result, TranscriptLook look)
    : call_(call ? std::move(call) : std::make_shared<ToolCallRecord>()), look_(look) {
  if (result) {
    // The status has to be stored before the text: keep_text asks keeps_text, which reads status_
    // to decide whether an inline call's text stays.
    status_ = std::move(result->status);
    keep_text(std::move(result->text));
  }
  // styled_ is still false here, so this first sync sets block_ and the box whatever the record
  // holds.
  sync(true);
}

bool ToolWidget::keeps_text() const {
  // The conversation keeps the text the model read; the widget keeps what
  // it draws: a block's output (it can be expanded to all of it), and an
  // inline call's text only when it failed (its first line follows the
  // label). An inline call that did its job shows its status alone, and a
  // long turn of reads would otherwise hold every file twice.
  return tools::is_block_tool(call_->name) || !status_.ok();
}

namespace {
// One empty string shared by the calls whose text is dropped. It is not null, because a null
// result_ would make a completed call look pending.
const std::shared_ptr<const std::string>& no_text() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}
}  // namespace

void ToolWidget::keep_text(std::string text) {
  result_ = keeps_text() ? std::make_shared<const std::string>(std::move(text)) : no_text();
}

std::string ToolWidget::tool_name() const { return call_->name.empty() ? "?" : call_->name; }

bool ToolWidget::is_block() const { return tools::is_block_tool(call_->name); }

void ToolWidget::set_result(const tools::ToolResult& result) {
  tools::ToolStatus status = result.status;
  // The text travels as a pointer, so it is copied only if the new status says it will be drawn.
  set_result(std::move(status), nullptr, &result.text);
}

void ToolWidget::set_result(tools::ToolStatus status, std::shared_ptr<const std::string> text) {
  set_result(std::move(status), std::move(text), nullptr);
}

void ToolWidget::set_result(tools::ToolStatus status, std::shared_ptr<const std::string> shared,
                            const std::string* text) {
  // Read before status_ and result_ change, so the comparison further down can tell whether the
  // failed state flipped.
  bool failed_before = failed();
  status_ = std::move(status);
  // Judged by the new status_, assigned just above. When neither a shared text nor a pointer was
  // given, an empty string is stored, which still ends the pending state.
  if (!keeps_text())
    result_ = no_text();
  else if (shared)
    result_ = std::move(shared);
  else
    keep_text(text ? *text : std::string());
  // A replaced result starts in the bounded view again, even if the earlier one was expanded.
  expanded_ = false;
  body_stale_ = true;
  if (failed() != failed_before) styled_ = false;  // the border shows it
  sync(true);
}

bool ToolWidget::expandable() {
  // cut_ is known only once the body has been built, so asking may trigger the build. expanded_
  // counts too: an open body usually leaves nothing out, and without it the block could not be
  // closed again.
  ensure_built();
  return cut_ || expanded_;
}

void ToolWidget::toggle() {
  if (!expandable()) return;
  expanded_ = !expanded_;
  // The body depends on expanded_ and the header does not, so only the body is rebuilt; its height
  // may change, hence the refresh with a new layout.
  body_stale_ = true;
  refresh(true);
}

bool ToolWidget::on_mouse(const tui::MouseEvent& m) {
  // Pending and inline calls are turned away first, before expandable() has to build anything.
  if (m.kind != tui::MouseEvent::PRESS || m.button != 0 || !result_ || !block_) return false;
  if (!expandable()) return false;
  toggle();
  return true;
}

bool ToolWidget::on_key(const tui::KeyEvent& key) {
  static const tui::Key ENTER("enter"), SPACE("space");
  if (!key.is(ENTER) && !key.is(SPACE)) return false;
  if (!result_ || !block_ || !expandable()) return false;
  toggle();
  return true;
}

void ToolWidget::tick_spinner() {
  ++ticks_;
  // Once there is a result no spinner is shown, so a late tick rebuilds the header only if the
  // record changed.
  sync(!result_);
}

void ToolWidget::redraw() { sync(false); }

void ToolWidget::set_progress(std::string progress) {
  // Progress that arrives after the result is dropped, and a repeated text costs no rebuild.
  if (result_ || progress == progress_) return;
  progress_ = std::move(progress);
  sync(true);
}

void ToolWidget::apply_style() {
  set_class("block", block_);
  if (block_) {
    box.padding = tui::Edges{1, 2, 1, 1};
    // Guarantees one row of space above a block while keeping a larger margin that was already
    // set.
    box.margin.top = std::max(box.margin.top, 1);
    box.background = look_.block_background();
    // A failed call's bar is drawn in the error colour.
    tui::Color bar = failed() ? look_.color(&Palette::error) : look_.block_bar();
    box.border = look_.unicode ? tui::Border::solid(bar, tui::side::LEFT) : tui::Border::ascii(bar, tui::side::LEFT);
  } else {
    box.padding = tui::Edges{0, 0, 0, 3};
    box.background = {};
    box.border = {};
  }
  // app() can be null, in which case there are no border rules to apply yet.
  if (app()) app()->apply_border_rules(*this, false);
}

void ToolWidget::sync(bool header) {
  // An unset styled_ counts as a change, which is how set_result gets the bar recoloured when the
  // failed state flips.
  bool changed = !styled_ || seen_name_ != call_->name || seen_arguments_ != call_->arguments;
  if (!changed && !header) return;
  bool block = tools::is_block_tool(call_->name);
  // The name may still be streaming in: once it grows into a block tool's name such as "bash", the
  // kind differs from block_ and the box is restyled.
  if (!styled_ || block != block_) {
    block_ = block;
    apply_style();
    styled_ = true;
  }
  // The name selects the body's renderer, so a new name makes the body stale along with the
  // header.
  if (seen_name_ != call_->name) body_stale_ = true;
  seen_name_ = call_->name;
  seen_arguments_ = call_->arguments;
  header_stale_ = true;
  // A spinner tick changes one character of the header: no new layout.
  refresh(changed || body_stale_);
}

// Each flag is cleared after its build returns, so a build that throws is tried again next time.
// header_stale_ starts out true, so header_ is set after the first call and callers may use it
// without a test; body_ may be null and needs one.
void ToolWidget::ensure_built() {
  if (header_stale_) {
    build_header();
    header_stale_ = false;
  }
  if (body_stale_) {
    build_body();
    body_stale_ = false;
  }
}

int ToolWidget::content_height(int content_width) {
  ensure_built();
  return header_->outer_height(content_width) + (body_ ? body_->outer_height(content_width) : 0);
}

void ToolWidget::render_content(tui::Canvas& canvas, tui::Rect content, const tui::Style& text_style) {
  // The record may have grown since the last tick (arguments streaming in):
  // what changed shows from the next frame on.
  if (seen_name_ != call_->name || seen_arguments_ != call_->arguments) sync(false);
  ensure_built();
  // Heights are taken at the same width as in content_height, so what is drawn fits what was
  // measured: a header of 2 rows and a body of 5 make 7, with the body starting at content.y + 2.
  int hh = header_->outer_height(content.w);
  header_->render(canvas, tui::Rect{content.x, content.y, content.w, hh}, text_style);
  if (body_) {
    int bh = body_->outer_height(content.w);
    body_->render(canvas, tui::Rect{content.x, content.y + hh, content.w, bh}, text_style);
  }
}

void ToolWidget::build_header() {
  const tools::DisplayChars chars = display_chars(*look_.chars);
  std::string name = call_->name;
  // tool_name() puts "?" in place of an empty name for display; the other lookups below get the
  // name as it stands in the record.
  std::string display = tools::tool_display_name(tool_name());
  std::string label = tools::tool_header_label(name, call_->arguments, chars);
  tui::Style accent_bold = look_.style(&Palette::accent).bold();
  tui::Style error = look_.style(&Palette::error);
  Spans spans;
  // Calls without a result all end in this branch, which is what lets the failure branch
  // dereference result_.
  if (!result_) {
    spans.push_back({"  " + look_.spinner_frame(ticks_) + " ", look_.style(&Palette::warning).bold()});
    spans.push_back({display, accent_bold});
    if (!label.empty()) spans.push_back({"  " + label, look_.muted().italic()});
    if (!progress_.empty()) spans.push_back({"  " + progress_, look_.muted()});
  } else if (failed()) {
    // A failure: the cross and the error colour, and what went wrong after
    // the label (the exit code, the time-out, the error's first line).
    spans.push_back({"  " + std::string(chars.cross) + " ", error.bold()});
    spans.push_back({display, error.bold()});
    if (!label.empty())
      spans.push_back({"  " + label, block_ ? look_.style(&Palette::text).bold() : look_.muted()});
    // Text and status are stored apart, so a ToolResult is put together again for the lookup. An
    // inline call's text is read here, which is why keeps_text holds on to it after a failure.
    std::string outcome = tools::tool_outcome_text(name, tools::ToolResult(*result_, status_), chars);
    if (!outcome.empty()) spans.push_back({std::move(outcome), error});
  } else if (!block_) {
    spans.push_back({"  " + tools::tool_icon(name, chars) + " ", look_.muted().bold()});
    spans.push_back({display, accent_bold});
    if (!label.empty()) spans.push_back({"  " + label, look_.muted()});
    std::string summary = tools::tool_result_summary(name, status_, chars);
    if (!summary.empty()) spans.push_back({summary, look_.muted()});
  } else {
    spans.push_back({"  " + tools::tool_icon(name, chars) + " ", accent_bold});
    spans.push_back({display, accent_bold});
    if (!label.empty()) spans.push_back({"  " + label, look_.style(&Palette::text).bold()});
  }
  // The text widget is made once and updated afterwards, so a spinner tick replaces only its
  // spans.
  if (!header_) header_ = std::make_unique<tui::Text>();
  header_->update(std::move(spans));
}

namespace {

// The bound for an expanded block, in place of the limits of 15, 30 or 40 lines the renderers
// pass.
constexpr size_t EXPANDED_MAX_LINES = 10000;

// Renderers of a completed block's body. Each line but highlighted code's
// begins with two muted blanks.
struct BodyBuilder {
  // Held by reference, so a builder must not outlive the widget whose look it was given.
  const TranscriptLook& look;
  /// Whether the limits are lifted (an expanded block).
  bool whole = false;
  StyledLines lines;
  bool cut = false;  ///< a limit left lines out

  void line(std::string text, tui::Style style) { lines.push_back({{"  ", look.muted()}, {std::move(text), style}}); }
  // The number counts the whole text, not what was left out. Setting cut here is what later makes
  // the block expandable and focusable.
  void total(size_t n) {
    cut = true;
    line("  ... (" + std::to_string(n) + " lines total)", look.muted());
  }
  // An open block shows everything up to a bound that keeps a megabyte of
  // one-character lines from becoming a million rows.
  size_t bound(size_t limit) const { return whole ? EXPANDED_MAX_LINES : limit; }

  void output_lines(std::string_view result, size_t limit, tui::Style style) {
    auto shown = detail::display_lines(result, bound(limit), look.chars->ellipsis);
    for (auto& l : shown.lines) line(std::move(l), style);
    // This can happen in an expanded block as well, when the output exceeds even the larger bound.
    if (shown.cut()) total(shown.total);
  }

  void diff(std::string_view result) {
    std::string_view text = result;
    constexpr std::string_view OPEN = "```diff\n", CLOSE = "\n```";
    // Takes what lies between the first opening diff fence and the next closing one. With the
    // 8-character opening at offset 3 and the closing at 13, that is 13 - 3 - 8 = 2 characters
    // from offset 11. If either fence is absent, the whole result is drawn as the diff.
    if (size_t a = result.find(OPEN); a != std::string_view::npos) {
      size_t b = result.find(CLOSE, a + OPEN.size());
      if (b != std::string_view::npos) text = result.substr(a + OPEN.size(), b - a - OPEN.size());
    }
    auto all = text::split_lines(text);
    // A diff of 55 lines shows 40 and then the total of 55; expanded, it shows all 55.
    size_t n = std::min<size_t>(all.size(), bound(40));
    for (size_t i = 0; i < n; ++i) {
      std::string_view l = all[i];
      auto starts = [&](std::string_view p) { return l.substr(0, p.size()) == p; };
      tui::Style style = look.muted();
      // The order of the tests matters: "+++" must come before "+", and the "*** Add" group before
      // the bare "***", or those lines would take the later style. A line starting with "---"
      // matches no branch and stays muted.
      if (starts("+++") || starts("*** Add") || starts("*** Update") || starts("*** Delete") || starts("*** Move"))
        style = look.style(&Palette::primary).bold();
      else if (starts("+"))
        style = look.style(&Palette::success);
      else if (starts("-") && !starts("---"))
        style = look.style(&Palette::error);
      else if (starts("@@") || starts("***"))
        style = look.style(&Palette::accent);
      char num[16];
      // The number counts lines of the diff text, not of the edited file. It is at most 10000, so
      // digits, blank and terminator take 7 of the 16 bytes.
      std::snprintf(num, sizeof num, "%3zu ", i + 1);
      lines.push_back({{"  ", look.muted()}, {num, look.muted()}, {detail::cut_line(l, look.chars->ellipsis), style}});
    }
    if (all.size() > n) total(all.size());
  }

  // No limit applies here and cut is left alone, so a long list is drawn in full and does not
  // become expandable.
  void todos(std::string_view result) {
    const CharCapability& c = *look.chars;
    // The marks are made from the look's own glyphs, so a line is coloured as done or active only
    // if the result was written with the same ones.
    std::string done = "[" + c.checkmark + "]", active = "[" + c.bullet + "]";
    for (auto raw : text::split_lines(result)) {
      std::string_view l = text::strip(raw);
      if (l.empty()) continue;
      // A mark counts only where the tool writes it: at the start of the line.
      auto starts = [&](std::string_view p) { return l.substr(0, p.size()) == p; };
      std::string shown = detail::cut_line(l, c.ellipsis);
      if (starts(done))
        line(shown, look.style(&Palette::success));
      else if (starts(active))
        line(shown, look.style(&Palette::warning));
      else if (starts("[ ]"))
        line(shown, look.muted());
      else if (text::ascii_lower(l).find("remaining") != std::string::npos)
        line(shown, look.style(&Palette::accent));
      else
        line(shown, look.muted());
    }
  }

  // The questions and what the user chose, from the call's status; false
  // when it holds none (a call from before statuses were kept).
  bool answers(const tools::ToolStatus& status) {
    if (status.dismissed) {
      line("Questions dismissed", look.muted().italic());
      return true;
    }
    // Nothing has been added to lines at this point, so the caller can fall back to the plain
    // output.
    if (status.questions.empty()) return false;
    const CharCapability& c = *look.chars;
    for (const auto& qa : status.questions) {
      std::string answer;
      // Several answers are joined with commas, "red" and "blue" giving "red, blue"; an empty list
      // is replaced by a fixed word on the next line.
      for (size_t i = 0; i < qa.answers.size(); ++i) answer += (i ? ", " : "") + qa.answers[i];
      if (qa.answers.empty()) answer = "Unanswered";
      lines.push_back({{"  ", look.muted()},
                       {" ? ", look.style(&Palette::accent).bold()},
                       {" " + detail::cut_line(qa.question, c.ellipsis), look.style(&Palette::text).bold()}});
      line("  " + c.checkmark + " " + detail::cut_line(text::strip(answer), c.ellipsis), look.style(&Palette::success));
    }
    return true;
  }
};

std::unique_ptr<tui::Text> lines_widget(StyledLines lines) {
  auto t = std::make_unique<tui::Text>();
  t->set_lines(lines);
  return t;
}

}  // namespace

// Chooses a renderer by the tool's name. Most fill the builder's lines, while codeview may make a
// widget of its own from the call's arguments. Besides body_, this sets cut_ and can_focus, which
// the mouse and key handling depend on.
void ToolWidget::build_body() {
  body_.reset();
  cut_ = false;
  if (!result_ || !block_) {
    can_focus = false;
    return;
  }
  const std::string& result = *result_;
  std::string name = call_->name;
  BodyBuilder b{look_, expanded_, {}};
  std::unique_ptr<tui::Widget> body;
  if (name == "bash" || name == "task" || tools::is_mcp_tool(name)) {
    b.output_lines(result, 30, look_.style(&Palette::text));
  } else if (name == "write" || name == "edit" || name == "apply_patch") {
    b.diff(result);
  } else if (name == "todowrite") {
    b.todos(result);
  } else if (name == "question") {
    if (!b.answers(status_)) b.output_lines(result, 15, look_.muted());
  } else if (name == "codeview") {
    const std::string& args = call_->arguments;
    std::string code = tools::tool_argument_text(args, "code");
    // Copied into a string at once, because the argument text being stripped is a temporary that
    // ends with this statement.
    std::string language(text::strip(tools::tool_argument_text(args, "language")));
    if (language.empty()) language = "python";
    std::string title = tools::tool_argument_text(args, "title");
    if (code.empty()) {
      b.output_lines(result, 15, look_.muted());
    } else {
      try {
        if (language == "markdown") {
          auto md = std::make_unique<tui::MarkdownView>(code);
          md->set_unicode(look_.unicode);
          body = std::move(md);
        } else {
          tui::CodePanelOptions options;
          options.title = title.empty() ? "codeview \u00b7 " + language : title;
          options.unicode = look_.unicode;
          options.border = look_.color(&Palette::secondary);
          // A palette without a colour of its own for secondary would leave the panel's border in
          // the default colour, so blue is used.
          if (options.border.is_default()) options.border = tui::Color::parse("blue");
          body = std::make_unique<tui::CodePanel>(code, language, options);
        }
      } catch (...) {
        log_exception("codeview_render");
        // A renderer that throws must not cost the user the output: with body null and the lines
        // emptied, the result's plain text is shown instead.
        body.reset();
        b.lines.clear();
        b.output_lines(result, 15, look_.muted());
      }
    }
  } else {
    b.output_lines(result, 15, look_.muted());
  }
  // A null body means the renderer wrote into b.lines, which are wrapped here. A codeview widget
  // passes through with b.cut still false, so it does not expand.
  if (!body) body = lines_widget(std::move(b.lines));
  body_ = std::move(body);
  cut_ = b.cut;
  // Keys reach a block only while it has the focus: one that can expand
  // takes it when clicked (or with Tab).
  can_focus = cut_ || expanded_;
}

}  // namespace zelkor::ui
