#include "ui/widgets/logo.h"

#include <algorithm>

#include "tui/unicode.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"
#include "ui/widgets/spans.h"

namespace zelkor::ui {
namespace {

tui::Style col(std::string_view key) { return tui::fg(theme_color(key)); }
tui::Style muted() { return col("text_muted"); }

// The usage line's full text is 50 columns; the dots are "·" whatever the
// character set, as in the program's help.
tui::Spans usage_line() {
  return {
      {"zelkor ", col("accent")}, {"run ", col("secondary")}, {"\"prompt\"  ", col("text")},
      {"\u00b7  ", muted()},      {"zelkor ", col("accent")},  {"web", col("success")},
      {"  \u00b7  ", muted()},    {"zelkor ", col("accent")},  {"help", col("primary")},
  };
}

struct Mode {
  std::string_view name, color, description;
};
constexpr Mode MODES_SHOWN[] = {
    {"build", "success", "full tools: edit, run, explore"},
    {"plan", "warning", "read-only research & planning"},
    {"chat", "primary", "conversation + web search"},
};

constexpr std::string_view MODES_TITLE = "Modes (Ctrl+B to switch)";
constexpr std::string_view CREDIT_AUTHOR = "the Zelkor developers";
constexpr std::string_view CREDIT_WEB = "https://zelkor.dev";
constexpr std::string_view CREDIT_CONTACT = "hello@zelkor.dev";

// The usage line in three, for widths that cannot hold it whole.
std::vector<tui::Spans> usage_lines_split() {
  return {
      {{"zelkor ", col("accent")}, {"run ", col("secondary")}, {"\"prompt\"", col("text")}},
      {{"zelkor ", col("accent")}, {"web", col("success")}},
      {{"zelkor ", col("accent")}, {"help", col("primary")}},
  };
}

// The text lines (everything but the art and the rule), not yet centred;
// with the usage line split for a narrow screen.
std::vector<tui::Spans> text_lines(bool split_usage = false) {
  std::vector<tui::Spans> out;
  if (split_usage) {
    for (auto& l : usage_lines_split()) out.push_back(std::move(l));
  } else {
    out.push_back(usage_line());
  }
  out.push_back({});
  out.push_back({{std::string(MODES_TITLE), col("border").bold()}});
  for (const auto& m : MODES_SHOWN)
    out.push_back({{std::string(m.name), col(m.color).bold()}, {" \u00b7 ", muted()},
                   {std::string(m.description), col("text")}});
  out.push_back({});
  out.push_back({{"by ", muted()}, {std::string(CREDIT_AUTHOR), col("primary")}});
  out.push_back({{std::string(CREDIT_WEB), col("secondary")}});
  out.push_back({{std::string(CREDIT_CONTACT), col("info")}});
  return out;
}

tui::Spans centred(tui::Spans line, int width) {
  int pad = std::max(0, (width - spans_width(line)) / 2);
  if (pad > 0 && !line.empty()) line.insert(line.begin(), {std::string(static_cast<size_t>(pad), ' '), {}});
  return line;
}

}  // namespace

LogoWidget::LogoWidget(std::string id) : Widget(std::move(id)) {
  // A line of air above and below the block.
  box.padding = tui::Edges{1, 0, 1, 0};
}

int LogoWidget::banner_width() {
  int w = 0;
  for (auto row : LOGO) w = std::max(w, tui::display_width(row));
  for (const auto& l : text_lines()) w = std::max(w, spans_width(l));
  return w;
}

namespace {

std::vector<tui::Spans> build_banner() {
  const int w = LogoWidget::banner_width();
  std::vector<tui::Spans> out;
  static constexpr std::string_view BANDS[] = {"success", "warning", "primary"};
  for (auto row : LOGO) {
    tui::Spans line;
    size_t from = 0;
    for (size_t band = 0; band < 3; ++band) {
      size_t to = band < LOGO_CUTS.size() ? std::min(LOGO_CUTS[band], row.size()) : row.size();
      line.push_back({std::string(row.substr(from, to - from)), col(BANDS[band])});
      from = to;
    }
    out.push_back(centred(std::move(line), w));
  }
  std::string rule;
  const std::string& h = get_chars().box_horizontal;
  for (int i = 0; i < w; ++i) rule += h;
  out.push_back({{rule, col("border")}});
  for (auto& l : text_lines()) out.push_back(centred(std::move(l), w));
  return out;
}

// The palette and the character set are fixed for the life of the process,
// so the banner is built once.
const std::vector<tui::Spans>& banner() {
  static const std::vector<tui::Spans> lines = build_banner();
  return lines;
}

// The art's columns that hold ink: its rows without the blanks they all share.
std::pair<size_t, size_t> art_extent() {
  size_t from = LOGO[0].size(), to = 0;
  for (auto row : LOGO) {
    size_t first = row.find_first_not_of(' ');
    size_t last = row.find_last_not_of(' ');
    if (first == std::string_view::npos) continue;
    from = std::min(from, first);
    to = std::max(to, last + 1);
  }
  return {from, to};
}

// The banner for a width narrower than the block (a phone): every line is
// centred on its own, the art loses its shared margins (or, narrower still,
// gives way to the name in plain letters), the rule fits the width and the
// usage line is split in three.
std::vector<tui::Spans> narrow_banner(int width) {
  std::vector<tui::Spans> out;
  auto [from, to] = art_extent();
  if (static_cast<int>(to - from) <= width) {
    static constexpr std::string_view BANDS[] = {"success", "warning", "primary"};
    for (auto row : LOGO) {
      tui::Spans line;
      size_t start = from;
      for (size_t band = 0; band < 3; ++band) {
        size_t end = band < LOGO_CUTS.size() ? std::clamp(LOGO_CUTS[band], start, to) : to;
        line.push_back({std::string(row.substr(start, end - start)), col(BANDS[band])});
        start = end;
      }
      out.push_back(centred(std::move(line), width));
    }
  } else {
    out.push_back(centred({{"ZELKOR", col("accent").bold()}}, width));
  }
  std::string rule;
  const std::string& h = get_chars().box_horizontal;
  for (int i = 0; i < width; ++i) rule += h;
  out.push_back({{rule, col("border")}});
  for (auto& l : text_lines(spans_width(usage_line()) > width)) out.push_back(centred(std::move(l), width));
  return out;
}

}  // namespace

std::vector<tui::Spans> LogoWidget::banner_lines() { return banner(); }

int LogoWidget::content_height(int content_width) {
  static const int block_width = banner_width();
  if (content_width > 0 && content_width < block_width)
    return static_cast<int>(narrow_banner(content_width).size());
  return static_cast<int>(banner().size());
}

void LogoWidget::render_content(tui::Canvas& canvas, tui::Rect c, const tui::Style& ts) {
  if (c.w <= 0 || c.h <= 0) return;
  static const int block_width = banner_width();
  if (c.w < block_width) {
    int y = c.y;
    for (const auto& line : narrow_banner(c.w)) {
      if (y >= c.y + c.h) break;
      tui::draw_spans(canvas, c.x, y++, line, ts, c.right());
    }
    return;
  }
  const int x = c.x + std::max(0, (c.w - block_width) / 2);
  int y = c.y;
  for (const auto& line : banner()) {
    if (y >= c.y + c.h) break;
    tui::draw_spans(canvas, x, y++, line, ts, c.right());
  }
}

}  // namespace zelkor::ui
