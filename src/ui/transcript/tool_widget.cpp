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
  Json v = Json::parse(json_text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return r;
  auto text_of = [](const Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  r->id = text_of(v, "id");
  if (v.contains("type")) r->type = text_of(v, "type");
  auto fn = v.find("function");
  const Json& src = (fn != v.end() && fn->is_object()) ? *fn : v;
  r->name = text_of(src, "name");
  r->arguments = src.contains("arguments") ? text_of(src, "arguments") : "{}";
  return r;
}

// ---- The widget ------------------------------------------------------------------

ToolWidget::ToolWidget(ToolCallPtr call, std::optional<std::string> result, TranscriptLook look)
    : call_(call ? std::move(call) : std::make_shared<ToolCallRecord>()), result_(std::move(result)), look_(look) {
  sync(true);
}

std::string ToolWidget::tool_name() const { return call_->name.empty() ? "?" : call_->name; }

bool ToolWidget::is_block() const { return is_block_tool(call_->name); }

void ToolWidget::set_result(std::string text) {
  result_ = std::move(text);
  body_stale_ = true;
  sync(true);
}

void ToolWidget::tick_spinner() {
  ++ticks_;
  sync(!result_);
}

void ToolWidget::redraw() { sync(false); }

void ToolWidget::apply_style() {
  set_class("block", block_);
  if (block_) {
    box.padding = tui::Edges{1, 2, 1, 1};
    box.margin.top = std::max(box.margin.top, 1);
    box.background = tui::Color::parse("#141414");
    box.border = look_.unicode ? tui::Border::solid(tui::Color::parse("#484848"), tui::side::LEFT)
                               : tui::Border::ascii(tui::Color::parse("#484848"), tui::side::LEFT);
  } else {
    box.padding = tui::Edges{0, 0, 0, 3};
    box.background = {};
    box.border = {};
  }
  if (app()) app()->apply_border_rules(*this, false);
}

void ToolWidget::sync(bool header) {
  bool changed = !styled_ || seen_name_ != call_->name || seen_arguments_ != call_->arguments;
  if (!changed && !header) return;
  bool block = is_block_tool(call_->name);
  if (!styled_ || block != block_) {
    block_ = block;
    apply_style();
    styled_ = true;
  }
  if (seen_name_ != call_->name) body_stale_ = true;
  seen_name_ = call_->name;
  seen_arguments_ = call_->arguments;
  header_stale_ = true;
  // A spinner tick changes one character of the header: no new layout.
  refresh(changed || body_stale_);
}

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
  int hh = header_->outer_height(content.w);
  header_->render(canvas, tui::Rect{content.x, content.y, content.w, hh}, text_style);
  if (body_) {
    int bh = body_->outer_height(content.w);
    body_->render(canvas, tui::Rect{content.x, content.y + hh, content.w, bh}, text_style);
  }
}

void ToolWidget::build_header() {
  const CharCapability& chars = *look_.chars;
  std::string name = call_->name;
  std::string display = tool_display_name(tool_name());
  std::string label = tool_header_label(name, call_->arguments, chars);
  tui::Style accent_bold = look_.style(&Palette::accent).bold();
  Spans spans;
  if (!result_) {
    spans.push_back({"  " + look_.spinner_frame(ticks_) + " ", look_.style(&Palette::warning).bold()});
    spans.push_back({display, accent_bold});
    if (!label.empty()) spans.push_back({"  " + label, look_.muted().italic()});
  } else if (!block_) {
    spans.push_back({"  " + tool_icon(name, chars) + " ", look_.muted().bold()});
    spans.push_back({display, accent_bold});
    if (!label.empty()) spans.push_back({"  " + label, look_.muted()});
    std::string summary = tool_result_summary(name, *result_, chars);
    if (!summary.empty()) spans.push_back({summary, look_.muted()});
  } else {
    spans.push_back({"  " + tool_icon(name, chars) + " ", accent_bold});
    spans.push_back({display, accent_bold});
    if (!label.empty()) spans.push_back({"  " + label, look_.style(&Palette::text).bold()});
  }
  if (!header_) header_ = std::make_unique<tui::Text>();
  header_->update(std::move(spans));
}

namespace {

// Renderers of a completed block's body. Each line but highlighted code's
// begins with two muted blanks.
struct BodyBuilder {
  const TranscriptLook& look;
  StyledLines lines;

  void line(std::string text, tui::Style style) { lines.push_back({{"  ", look.muted()}, {std::move(text), style}}); }
  void total(size_t n) { line("  ... (" + std::to_string(n) + " lines total)", look.muted()); }

  void output_lines(std::string_view result, size_t limit, tui::Style style) {
    auto shown = detail::display_lines(result, limit, look.chars->ellipsis);
    for (auto& l : shown.lines) line(std::move(l), style);
    if (shown.cut()) total(shown.total);
  }

  void diff(std::string_view result) {
    std::string_view text = result;
    constexpr std::string_view OPEN = "```diff\n", CLOSE = "\n```";
    if (size_t a = result.find(OPEN); a != std::string_view::npos) {
      size_t b = result.find(CLOSE, a + OPEN.size());
      if (b != std::string_view::npos) text = result.substr(a + OPEN.size(), b - a - OPEN.size());
    }
    auto all = text::split_lines(text);
    size_t n = std::min<size_t>(all.size(), 40);
    for (size_t i = 0; i < n; ++i) {
      std::string_view l = all[i];
      auto starts = [&](std::string_view p) { return l.substr(0, p.size()) == p; };
      tui::Style style = look.muted();
      if (starts("+++") || starts("*** Add") || starts("*** Update") || starts("*** Delete") || starts("*** Move"))
        style = look.style(&Palette::primary).bold();
      else if (starts("+"))
        style = look.style(&Palette::success);
      else if (starts("-") && !starts("---"))
        style = look.style(&Palette::error);
      else if (starts("@@") || starts("***"))
        style = look.style(&Palette::accent);
      char num[16];
      std::snprintf(num, sizeof num, "%3zu ", i + 1);
      lines.push_back({{"  ", look.muted()}, {num, look.muted()}, {detail::cut_line(l, look.chars->ellipsis), style}});
    }
    if (all.size() > n) total(all.size());
  }

  void todos(std::string_view result) {
    const CharCapability& c = *look.chars;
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

  // Pairs of "question"=answer as the question tool lists them; false when
  // there are none.
  bool answers(std::string_view result) {
    if (text::strip(result) == "The user dismissed the question.") {
      line("Questions dismissed", look.muted().italic());
      return true;
    }
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    size_t pos = 0;
    while ((pos = result.find('"', pos)) != std::string_view::npos) {
      size_t close = result.find('"', pos + 1);
      if (close == std::string_view::npos) break;
      if (close == pos + 1 || close + 1 >= result.size() || result[close + 1] != '=') {
        ++pos;
        continue;
      }
      size_t start = close + 2, end = result.size();
      for (size_t i = start; i < result.size(); ++i) {
        if (result[i] == ',') {
          size_t j = i + 1;
          while (j < result.size() && (result[j] == ' ' || result[j] == '\t')) ++j;
          if (j < result.size() && result[j] == '"') {
            end = i;
            break;
          }
        }
        if (result.substr(i, 10) == ". You can " ) {
          end = i;
          break;
        }
      }
      pairs.emplace_back(result.substr(pos + 1, close - pos - 1), result.substr(start, end - start));
      pos = end;
    }
    if (pairs.empty()) return false;
    const CharCapability& c = *look.chars;
    for (auto [q, a] : pairs) {
      lines.push_back({{"  ", look.muted()},
                       {" ? ", look.style(&Palette::accent).bold()},
                       {" " + detail::cut_line(q, c.ellipsis), look.style(&Palette::text).bold()}});
      line("  " + c.checkmark + " " + detail::cut_line(text::strip(a), c.ellipsis), look.style(&Palette::success));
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

void ToolWidget::build_body() {
  body_.reset();
  if (!result_ || !block_) return;
  const std::string& result = *result_;
  std::string name = call_->name;
  BodyBuilder b{look_, {}};
  std::unique_ptr<tui::Widget> body;
  if (name == "bash" || name == "task") {
    b.output_lines(result, 30, look_.style(&Palette::text));
  } else if (name == "write" || name == "edit" || name == "apply_patch") {
    b.diff(result);
  } else if (name == "todowrite") {
    b.todos(result);
  } else if (name == "question") {
    if (!b.answers(result)) b.output_lines(result, 15, look_.muted());
  } else if (name == "codeview") {
    const std::string& args = call_->arguments;
    std::string code = tool_argument_text(args, "code");
    std::string language(text::strip(tool_argument_text(args, "language")));
    if (language.empty()) language = "python";
    std::string title = tool_argument_text(args, "title");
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
          if (options.border.is_default()) options.border = tui::Color::parse("blue");
          body = std::make_unique<tui::CodePanel>(code, language, options);
        }
      } catch (...) {
        log_exception("codeview_render");
        body.reset();
        b.lines.clear();
        b.output_lines(result, 15, look_.muted());
      }
    }
  } else {
    b.output_lines(result, 15, look_.muted());
  }
  if (!body) body = lines_widget(std::move(b.lines));
  body_ = std::move(body);
}

}  // namespace zelkor::ui
