#include "ui/transcript/tool_widget.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/models.h"
#include "core/debuglog.h"
#include "core/json_text.h"
#include "text/lines.h"
#include "tui/app.h"
#include "tui/markdown_view.h"
#include "ui/transcript/display_text.h"

namespace zelkor::ui {

namespace {

using Json = nlohmann::json;
using tui::Span;
using tui::Spans;
using tui::StyledLines;

// The shown form of one tool: display name, icon (a field of the character
// set, or a fixed character when `icon_field` is null) and whether its result
// is drawn as a block.
struct ToolInfo {
  std::string_view name;
  std::string_view display;
  std::string CharCapability::*icon_field;
  std::string_view icon_text;
  bool block;
};

constexpr ToolInfo TOOL_TABLE[] = {
    {"bash", "Bash", nullptr, "$", true},
    {"read", "Read", &CharCapability::arrow_right, "", false},
    {"write", "Write", &CharCapability::arrow_left, "", true},
    {"edit", "Edit", &CharCapability::arrow_left, "", true},
    {"apply_patch", "Apply Patch", &CharCapability::arrow_left, "", true},
    {"glob", "Glob", nullptr, "\u2731", false},
    {"grep", "Grep", nullptr, "\u2731", false},
    {"webfetch", "Webfetch", &CharCapability::arrow_double_h, "", false},
    {"websearch", "Websearch", &CharCapability::diamond, "", false},
    {"todowrite", "TodoWrite", &CharCapability::checkmark, "", true},
    {"question", "Question", nullptr, "?", true},
    {"task", "Task", &CharCapability::cog_icon, "", true},
    {"memory", "Memory", &CharCapability::middle_dot, "", false},
    {"set_title", "Set Title", &CharCapability::middle_dot, "", false},
    {"codeview", "CodeView", &CharCapability::diamond, "", true},
};

const ToolInfo* find_tool(std::string_view name) {
  for (const auto& t : TOOL_TABLE)
    if (t.name == name) return &t;
  return nullptr;
}

std::string icon_of(const ToolInfo* info, const CharCapability& chars) {
  if (!info) return chars.arrow_right;
  if (info->icon_field) return chars.*(info->icon_field);
  return std::string(info->icon_text);
}

bool is_inline_tool(std::string_view name) {
  return name == "glob" || name == "grep" || name == "read" || name == "webfetch" || name == "websearch";
}

bool block_display(std::string_view name) {
  const ToolInfo* info = find_tool(name);
  return info && info->block && !is_inline_tool(name);
}

// The arguments as an object; anything else (incomplete JSON while it
// streams, an array, a number) counts as none.
Json parse_arguments(std::string_view text) {
  if (text.empty()) return Json::object();
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Json::object();
  return v;
}

// A value as text, the way the model would read it back.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) return json_text::float_repr(v.get<double>());
  return v.dump();
}

std::string arg_text(const Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  return value_text(*it);
}

// Whether an argument counts as given: present and not null, false, 0 or "".
bool arg_set(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return true;
}

bool arg_equals_number(const Json& args, const char* key, double n) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() && it->get<double>() == n;
}

std::string first_chars(std::string_view s, size_t n) { return std::string(text::utf8_prefix(s, n)); }

std::string short_path(const Json& args) {
  std::string path = arg_text(args, "filePath");
  if (path.empty()) path = arg_text(args, "path");
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  std::string tail = path.substr(slash + 1);
  return tail.empty() ? path : tail;
}

std::string label_from(std::string_view name, const Json& args, const CharCapability& chars) {
  if (name == "read") {
    std::string label = short_path(args);
    std::vector<std::string> hints;
    if (arg_set(args, "offset")) hints.push_back("offset=" + arg_text(args, "offset"));
    if (arg_set(args, "limit") && !arg_equals_number(args, "limit", 2000))
      hints.push_back("limit=" + arg_text(args, "limit"));
    if (!hints.empty()) {
      label += " [";
      for (size_t i = 0; i < hints.size(); ++i) label += (i ? ", " : "") + hints[i];
      label += "]";
    }
    return label;
  }
  if (name == "grep" || name == "glob") {
    std::string path = arg_text(args, "path");
    return "\"" + arg_text(args, "pattern") + "\" in " + (path.empty() ? "." : path);
  }
  if (name == "bash") return arg_text(args, "command");
  if (name == "write" || name == "edit") return short_path(args);
  if (name == "apply_patch" || name == "todowrite" || name == "question") return {};
  if (name == "webfetch") return arg_text(args, "url");
  if (name == "websearch") return "\"" + arg_text(args, "query") + "\"";
  if (name == "task") {
    std::string type = arg_text(args, "subagent_type");
    if (type.empty()) type = "general";
    std::string label = text::ascii_lower(type);
    if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    label += " Agent";
    std::string description = arg_text(args, "description");
    if (!description.empty()) label += " " + chars.arrow_right + " " + first_chars(description, 60);
    return label;
  }
  if (name == "codeview") {
    std::string language = arg_text(args, "language");
    if (language.empty()) language = "python";
    std::string title = arg_text(args, "title");
    if (!title.empty()) language += " " + chars.arrow_right + " " + first_chars(title, 60);
    return language;
  }
  std::string label = detail::tool_display_name(name);
  for (const char* key : {"command", "query", "url", "pattern"}) {
    std::string v = arg_text(args, key);
    if (!v.empty()) {
      label += " " + first_chars(v, 60);
      break;
    }
  }
  return label;
}

// Lines shown in a label: a multi-line command shows its first lines, each
// cut like output lines, and how many there are.
constexpr size_t LABEL_MAX_LINES = 5;

std::string bounded_label(std::string_view label, std::string_view ellipsis) {
  if (label.size() <= detail::MAX_LINE_CHARS && label.find_first_of("\n\r\v\f") == std::string_view::npos &&
      label.find("\xe2\x80\xa8") == std::string_view::npos && label.find("\xe2\x80\xa9") == std::string_view::npos)
    return std::string(label);
  auto lines = text::split_lines(label);
  std::string out;
  size_t n = std::min(lines.size(), LABEL_MAX_LINES);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += detail::cut_line(lines[i], ellipsis);
  }
  if (lines.size() > n) out += "\n... (" + std::to_string(lines.size()) + " lines total)";
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// ---- Result parsing ---------------------------------------------------------

// The number in "{prefix}{digits}{suffix}" when `s` holds it at `pos`.
bool number_at(std::string_view s, size_t pos, std::string* digits, size_t* end) {
  size_t i = pos;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == pos) return false;
  *digits = std::string(s.substr(pos, i - pos));
  *end = i;
  return true;
}

}  // namespace

namespace detail {

std::string tool_display_name(std::string_view name) {
  if (const ToolInfo* info = find_tool(name)) return std::string(info->display);
  return std::string(name);
}

std::string tool_label(std::string_view name, std::string_view arguments, const CharCapability& chars) {
  return label_from(name, parse_arguments(arguments), chars);
}

std::string tool_result_summary(std::string_view name, std::string_view result, const CharCapability& chars) {
  if (name == "read") {
    // The note the read tool writes after the content: only its last line
    // counts, so a file that quotes such a note cannot mislead the count.
    std::string_view body = text::rstrip(result);
    size_t nl = body.find_last_of('\n');
    std::string_view last = nl == std::string_view::npos ? body : body.substr(nl + 1);
    std::string digits;
    size_t end = 0;
    constexpr std::string_view END_NOTE = "(End of file - total ";
    if (last.substr(0, END_NOTE.size()) == END_NOTE && number_at(last, END_NOTE.size(), &digits, &end) &&
        last.substr(end, 7) == " lines)")
      return " " + chars.middle_dot + " " + digits + " lines";
    constexpr std::string_view RANGE_NOTE = "(Showing lines ";
    if (last.substr(0, RANGE_NOTE.size()) == RANGE_NOTE) {
      size_t of = last.find(" of ", RANGE_NOTE.size());
      if (of != std::string_view::npos && number_at(last, of + 4, &digits, &end) && last.substr(end, 1) == ".")
        return " " + chars.middle_dot + " " + digits + " lines total";
    }
    return {};
  }
  if (name == "grep" || name == "glob") {
    // The count is the first line's.
    std::string_view first = result.substr(0, result.find('\n'));
    constexpr std::string_view FOUND = "Found ";
    std::string digits;
    size_t end = 0;
    if (first.substr(0, FOUND.size()) == FOUND && number_at(first, FOUND.size(), &digits, &end) &&
        first.substr(end, 6) == " match")
      return " (" + digits + (digits == "1" ? " match)" : " matches)");
    return {};
  }
  return {};
}

}  // namespace detail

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

bool ToolWidget::is_block() const { return block_display(call_->name); }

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
  bool block = block_display(call_->name);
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
  std::string display = detail::tool_display_name(tool_name());
  std::string label = bounded_label(detail::tool_label(name, call_->arguments, chars), chars.ellipsis);
  if (iequals(label, display)) label.clear();
  tui::Style accent_bold = look_.style(&Palette::accent).bold();
  Spans spans;
  if (!result_) {
    spans.push_back({"  " + look_.spinner_frame(ticks_) + " ", look_.style(&Palette::warning).bold()});
    spans.push_back({display, accent_bold});
    if (!label.empty()) spans.push_back({"  " + label, look_.muted().italic()});
  } else if (!block_) {
    const ToolInfo* info = find_tool(name);
    spans.push_back({"  " + icon_of(info, chars) + " ", look_.muted().bold()});
    spans.push_back({display, accent_bold});
    if (!label.empty()) spans.push_back({"  " + label, look_.muted()});
    std::string summary = detail::tool_result_summary(name, *result_, chars);
    if (!summary.empty()) spans.push_back({summary, look_.muted()});
  } else {
    const ToolInfo* info = find_tool(name);
    spans.push_back({"  " + icon_of(info, chars) + " ", accent_bold});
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
    Json args = parse_arguments(call_->arguments);
    std::string code = arg_text(args, "code");
    std::string language(text::strip(arg_text(args, "language")));
    if (language.empty()) language = "python";
    std::string title = arg_text(args, "title");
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
