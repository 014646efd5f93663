#include "tui/markdown.h"

#include <cctype>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "text/highlight.h"
#include "text/utf8_scan.h"
#include "tui/unicode.h"

namespace zelkor::tui {
namespace {

// The characters of the two sets. Everything in the Unicode set is box
// drawing or common punctuation that terminals with Unicode fonts show.
struct Glyphs {
  const char *h, *v, *dr, *dl, *ur, *ul, *vr, *vl, *hd, *hu, *cross, *dh;
  const char* quote;
  const char* bullets[3];
  const char *checked, *unchecked;
  const char* wrapped;  // in the last column of a code line that goes on below
  const char* cut;      // in the last column of a code line cut at the edge
};
constexpr Glyphs UNICODE_GLYPHS{"\u2500", "\u2502", "\u250C", "\u2510", "\u2514", "\u2518", "\u251C", "\u2524",
                                "\u252C", "\u2534", "\u253C", "\u2550", "\u258C ", {"\u2022", "\u25E6", "\u25AA"},
                                "[\u2713]", "[ ]", "\u21A9", "\u2026"};
constexpr Glyphs ASCII_GLYPHS{"-", "|", "+", "+", "+", "+", "+", "+", "+", "+", "+", "=", "| ", {"*", "-", "+"},
                              "[x]", "[ ]", "\\", ">"};

Color hex_color(uint32_t rgb) {
  // The casts keep the low eight bits, so 0x1E2A3C splits into 0x1E, 0x2A and 0x3C.
  return Color::rgb(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb));
}

Style with_fg(Style s, Color c) {
  s.fg = c;
  return s;
}

// Appends a run, merging with the previous one when the style is the same.
void push(Spans& line, std::string text, const Style& style) {
  if (text.empty()) return;
  if (!line.empty() && line.back().style == style)
    line.back().text += text;
  else
    line.push_back({std::move(text), style});
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  // Widths computed by subtraction can be negative; without this the cast below would ask for a
  // huge reserve.
  if (n <= 0) return out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Text safe for a cell: controls replaced, tabs as one blank (inline text
// has no columns of its own to align).
std::string clean_inline(std::string_view s) {
  std::string out = sanitize(s);
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

// Runs of one paragraph, laid out as one text with style changes, so the
// toolkit's wrapping (words first, inside a word when it must) applies.
struct Flow {
  std::string text;
  // Runs are in ascending order, the first starts at 0, and each ends where the next begins or at
  // the end of the text.
  std::vector<std::pair<uint32_t, Style>> runs;  // start, style
  void add(std::string_view s, const Style& st) {
    if (s.empty()) return;
    // The new run starts at the current size, so it must be recorded before the text is appended.
    if (runs.empty() || !(runs.back().second == st)) runs.push_back({static_cast<uint32_t>(text.size()), st});
    text += s;
  }
};

// Cuts `text` laid out in runs into lines of `width` columns.
StyledLines wrap_flow(const Flow& f, int width, bool wrap = true) {
  StyledLines out;
  if (f.text.empty()) return out;
  auto ranges = wrap_text(f.text, std::max(1, width), wrap);
  // The run in effect at the start of the line. It only moves forward, since the ranges come in
  // text order.
  size_t ri = 0;
  for (const auto& r : ranges) {
    Spans line;
    while (ri + 1 < f.runs.size() && f.runs[ri + 1].first <= r.start) ++ri;
    // Clips each run that touches the line to the line's range. With runs starting at 0 and 3 and
    // a line covering 0 to 5, the pieces are 0 to 3 and 3 to 5.
    for (size_t k = ri; k < f.runs.size() && f.runs[k].first < r.end; ++k) {
      uint32_t a = std::max(f.runs[k].first, r.start);
      uint32_t b = k + 1 < f.runs.size() ? std::min(f.runs[k + 1].first, r.end) : r.end;
      if (b > a) push(line, f.text.substr(a, b - a), f.runs[k].second);
    }
    // A break inside a word at the edge can leave blanks past the width on
    // the line; they are not shown.
    while (!line.empty() && line_width(line) > width) {
      auto& last = line.back().text;
      // The last run keeps what the runs before it leave over: on a line of 12 columns with a last
      // run of 5 and a width of 10, that is 10 - 7 = 3 columns.
      std::string cut(fit_width(last, std::max(0, width - (line_width(line) - display_width(last)))));
      if (cut.empty()) {
        // Nothing of this run fits, so it goes and the loop looks at the one before it.
        line.pop_back();
      } else {
        last = cut;
        break;
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Splits a line of code into pieces of at most `width` columns, after the
// last blank of a piece when there is one in its second half, so that a
// name is cut only when nothing else fits.
StyledLines code_wrap(const Spans& line, int width) {
  width = std::max(1, width);
  struct Cell {
    size_t span, start, bytes;
    int width;
  };
  std::vector<Cell> cells;
  int total = 0;
  for (size_t s = 0; s < line.size(); ++s)
    for (size_t i = 0; i < line[s].text.size();) {
      auto g = next_grapheme(line[s].text, i);
      if (g.bytes == 0) break;
      cells.push_back({s, i, g.bytes, g.width});
      total += g.width;
      i += g.bytes;
    }
  if (total <= width) return {line};
  StyledLines out;
  size_t i = 0;
  while (i < cells.size()) {
    size_t j = i;
    int w = 0;
    while (j < cells.size() && (w + cells[j].width <= width || j == i)) w += cells[j++].width;
    if (j < cells.size()) {
      for (size_t k = j; k > i + 1 && static_cast<int>(k - i) * 2 > width; --k) {
        const Cell& c = cells[k - 1];
        if (line[c.span].text.compare(c.start, c.bytes, " ") == 0) {
          j = k;
          break;
        }
      }
    }
    Spans piece;
    for (size_t k = i; k < j; ++k) {
      const Cell& c = cells[k];
      push(piece, line[c.span].text.substr(c.start, c.bytes), line[c.span].style);
    }
    out.push_back(std::move(piece));
    i = j;
  }
  return out;
}

// The first `width` columns of a line.
Spans crop(const Spans& line, int width) {
  Spans out;
  int w = 0;
  for (const auto& sp : line) {
    if (w >= width) break;
    int sw = display_width(sp.text);
    if (w + sw <= width) {
      out.push_back(sp);
      w += sw;
    } else {
      out.push_back({std::string(fit_width(sp.text, width - w)), sp.style});
      // A wide character at the edge can leave the cut text a column short. Setting w to the full
      // width keeps later runs from sliding into that gap.
      w = width;
    }
  }
  return out;
}

void pad_to(Spans& line, int width, const Style& style) {
  // A line already at or past the width is left as it is.
  int w = line_width(line);
  if (w < width) push(line, std::string(static_cast<size_t>(width - w), ' '), style);
}

// The styles of a code panel: its text, and its line numbers and marks. The
// dark colours are the code theme's own, background included; on a light
// screen the panel is the theme's panel colour, and plain text and numbers
// are the theme's text and muted text, so that code sits in the theme.
struct CodeLook {
  Style text, number;
};

CodeLook code_look(text::CodeColors colors) {
  CodeLook look;
  if (colors == text::CodeColors::LIGHT) {
    look.text.bg = Color::theme(ThemeSlot::PANEL);
    look.text.fg = Color::theme(ThemeSlot::FOREGROUND);
    look.number = look.text;
    look.number.fg = Color::theme(ThemeSlot::TEXT_MUTED);
    return look;
  }
  auto theme = text::code_theme(colors);
  look.text.bg = hex_color(theme.background);
  look.text.fg = hex_color(theme.foreground);
  look.number = look.text;
  look.number.fg = hex_color(theme.line_number);
  return look;
}

// Code lines from the highlighter as styled lines, tabs expanded.
StyledLines code_lines(std::string_view code, std::string_view language, text::CodeColors colors) {
  auto lines = text::highlight(code, language, colors);
  Style base = code_look(colors).text;
  StyledLines out;
  out.reserve(lines.size());
  for (const auto& hl : lines) {
    Spans line;
    int col = 0;
    uint32_t pos = 0;
    auto plain = [&](uint32_t end) {
      if (end > pos) push(line, prepare_text(std::string_view(hl.text).substr(pos, end - pos), &col), base);
    };
    for (const auto& r : hl.runs) {
      plain(r.start);
      Style st = base;
      if (r.color != text::NO_COLOR) st.fg = hex_color(r.color);
      st.bold(r.bold).italic(r.italic);
      push(line, prepare_text(std::string_view(hl.text).substr(r.start, r.length), &col), st);
      pos = r.start + r.length;
    }
    plain(static_cast<uint32_t>(hl.text.size()));
    out.push_back(std::move(line));
  }
  return out;
}

struct Ctx {
  const Glyphs* g;
  int list_depth = 0;
  text::CodeColors code_colors = text::CodeColors::DARK;
};

std::string node_literal(cmark_node* n) {
  // cmark returns null for a node that has no literal; building a string from that would be
  // undefined.
  const char* s = cmark_node_get_literal(n);
  return s ? s : "";
}

std::string_view type_string(cmark_node* n) {
  // Node types added by extensions are recognised by this name, as they are not constants a switch
  // could use.
  const char* s = cmark_node_get_type_string(n);
  return s ? s : "";
}

// The text of a link without styles, with breaks as blanks, so that inlines() can compare it with
// the address.
std::string plain_of(cmark_node* n) {
  std::string out;
  for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE: out += node_literal(c); break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out += ' '; break;
      default: out += plain_of(c);
    }
  }
  return out;
}

const Style LINK_STYLE = [] {
  Style s = fg(ThemeSlot::SECONDARY);
  s.underline();
  return s;
}();
const Style MUTED = fg(ThemeSlot::TEXT_MUTED);

Style code_span_style(Style base) {
  // Attributes such as bold stay, so code inside strong text is still bold.
  base.fg = Color::theme(ThemeSlot::PRIMARY);
  base.bg = Color::theme(ThemeSlot::PANEL);
  return base;
}

// Walks depth first. The style is passed by value, so what a nested node adds ends with that node,
// while all text goes into the same Flow.
void inlines(cmark_node* parent, Flow& f, Style st, const Ctx& ctx) {
  for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
    auto type = cmark_node_get_type(n);
    switch (type) {
      case CMARK_NODE_TEXT: f.add(clean_inline(node_literal(n)), st); break;
      // A line break in the source is only a blank here, so the paragraph is wrapped afresh to the
      // width.
      case CMARK_NODE_SOFTBREAK: f.add(" ", st); break;
      case CMARK_NODE_LINEBREAK: f.add("\n", st); break;
      case CMARK_NODE_CODE: f.add(clean_inline(node_literal(n)), code_span_style(st)); break;
      case CMARK_NODE_HTML_INLINE: f.add(clean_inline(node_literal(n)), merge_style(st, MUTED)); break;
      case CMARK_NODE_EMPH: inlines(n, f, Style(st).italic(), ctx); break;
      case CMARK_NODE_STRONG: inlines(n, f, Style(st).bold(), ctx); break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        std::string url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        Style ls = st;
        ls.fg = LINK_STYLE.fg;
        ls.underline();
        // Taken before the image marker is added, so the marker counts as text and the address
        // fallback below is for links alone.
        size_t before = f.text.size();
        if (type == CMARK_NODE_IMAGE) f.add(ctx.g == &UNICODE_GLYPHS ? "\u25A3 " : "[image] ", ls);
        inlines(n, f, ls, ctx);
        if (f.text.size() == before) f.add(clean_inline(url), ls);
        // The address is worth showing when the text does not already say it
        // and it leads somewhere outside the document.
        std::string label = plain_of(n);
        // Mail links made by the autolink extension have "mailto:" in the address but not in the
        // text; the 7 characters are dropped for the comparison.
        std::string bare = url.starts_with("mailto:") ? url.substr(7) : url;
        if (!url.empty() && url[0] != '#' && label != url && label != bare)
          f.add(" (" + clean_inline(url) + ")", merge_style(st, MUTED));
        break;
      }
      default:
        if (type_string(n) == "strikethrough") {
          Style s = st;
          s.set(attr::STRIKE, true);
          inlines(n, f, s, ctx);
        } else {
          // Other inline nodes add no style, but their children are still visited so that no text
          // is lost.
          inlines(n, f, st, ctx);
        }
    }
  }
}

StyledLines paragraph(cmark_node* n, int width, const Style& st, const Ctx& ctx) {
  Flow f;
  inlines(n, f, st, ctx);
  return wrap_flow(f, width);
}

void prefix_lines(StyledLines& lines, const Spans& first, const Spans& rest) {
  // Both prefixes should be equally wide, and the lines must have been laid out that much
  // narrower, or the result exceeds the width.
  for (size_t i = 0; i < lines.size(); ++i) {
    Spans p = i == 0 ? first : rest;
    p.insert(p.end(), lines[i].begin(), lines[i].end());
    lines[i] = std::move(p);
  }
}

// Declared ahead because list() and block() call it for nested content while it calls block()
// itself. ctx is a copy, so a deeper level cannot change its parent's.
StyledLines blocks(cmark_node* parent, int width, const Style& st, Ctx ctx, bool tight = false);

StyledLines code_block(cmark_node* n, int width, const Glyphs& g, text::CodeColors colors) {
  std::string info = cmark_node_get_fence_info(n) ? cmark_node_get_fence_info(n) : "";
  std::string lang = info.substr(0, info.find_first_of(" \t{,"));
  std::string code = node_literal(n);
  auto lines = code_lines(code, lang, colors);
  CodeLook look = code_look(colors);
  const Style& bg = look.text;
  // One column of padding each side, one blank row above and below; long
  // lines wrap inside the padding.
  int inner = std::max(1, width - 2);
  StyledLines out;
  Spans blank;
  pad_to(blank, std::max(1, width), bg);
  out.push_back(blank);
  const Style& mark = look.number;
  for (const auto& l : lines) {
    StyledLines pieces = code_wrap(l, inner);
    for (size_t k = 0; k < pieces.size(); ++k) {
      Spans line;
      if (width >= 3) push(line, " ", bg);
      line.insert(line.end(), pieces[k].begin(), pieces[k].end());
      // A line that goes on below says so in the right-hand padding: code
      // is never wrapped silently (a name cut in two would read as two).
      // (A piece that is one wide character at a width of three has no
      // column left for it.)
      if (width >= 3 && k + 1 < pieces.size() && line_width(line) < width) {
        pad_to(line, width - 1, bg);
        push(line, g.wrapped, mark);
      }
      pad_to(line, std::max(1, width), bg);
      out.push_back(std::move(line));
    }
  }
  out.push_back(blank);
  return out;
}

StyledLines heading(cmark_node* n, int width, const Style& st, const Ctx& ctx) {
  int level = cmark_node_get_heading_level(n);
  Style hs = st;
  hs.bold();
  // Levels 1 and 2 share a colour and differ in their underline; level 3 has its own colour, and
  // deeper ones are set off by italics.
  hs.fg = Color::theme(level <= 2 ? ThemeSlot::PRIMARY : level == 3 ? ThemeSlot::ACCENT : ThemeSlot::FOREGROUND);
  if (level >= 4) hs.italic();
  auto lines = paragraph(n, width, hs, ctx);
  if (level <= 2 && !lines.empty()) {
    // The underline is as wide as the widest wrapped line, so it is measured after the layout.
    int w = 0;
    for (const auto& l : lines) w = std::max(w, line_width(l));
    lines.push_back({{repeat(level == 1 ? ctx.g->dh : ctx.g->h, std::min(w, width)), with_fg(Style{}, hs.fg)}});
  }
  return lines;
}

StyledLines list(cmark_node* n, int width, const Style& st, Ctx ctx) {
  bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
  bool tight = cmark_node_get_list_tight(n) != 0;
  int number = cmark_node_get_list_start(n);
  const char* delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ")" : ".";
  int count = 0;
  for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) ++count;
  int marker_w = 2;
  // Wide enough for the last number plus the delimiter and a blank, so all items align. Starting
  // at 8 with 5 items, the last is 12 and the marker takes 4 columns.
  if (ordered) marker_w = static_cast<int>(std::to_string(number + std::max(0, count - 1)).size()) + 2;
  std::string bullet = ctx.g->bullets[ctx.list_depth % 3];
  // Only nested content sees the greater depth; this list's own bullet was chosen above.
  Ctx inner = ctx;
  inner.list_depth++;
  StyledLines out;
  Style marker_style = merge_style(st, fg(ThemeSlot::ACCENT));
  for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item), ++number) {
    std::string marker;
    Style ms = marker_style;
    int mw = marker_w;
    if (type_string(item) == "tasklist") {
      bool checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
      marker = checked ? ctx.g->checked : ctx.g->unchecked;
      marker += ' ';
      if (checked) ms = merge_style(st, fg(ThemeSlot::SUCCESS));
      // A checkbox such as "[x] " takes 4 columns, more than a bullet's 2, so the indent is set
      // for each item.
      mw = std::max(marker_w, display_width(marker));
    } else if (ordered) {
      marker = std::to_string(number) + delim;
      // Aligns numbers on the right: with marker_w 4, "8." gets 4 - 1 - 2 = 1 blank in front and
      // becomes " 8. ", below which "12. " lines up.
      marker = std::string(static_cast<size_t>(std::max(0, marker_w - 1 - static_cast<int>(marker.size()))), ' ') +
               marker + " ";
    } else {
      marker = bullet + " ";
    }
    // Too narrow for the marker: the item's text goes below it.
    if (width - mw < 4) mw = 0;
    auto body = blocks(item, std::max(1, width - mw), st, inner, tight);
    // An empty item still needs a line to carry its marker.
    if (body.empty()) body.emplace_back();
    if (mw == 0) {
      out.push_back(crop({{marker, ms}}, width));
    } else {
      Spans first{{marker, ms}};
      pad_to(first, mw, Style{});
      // Lines after the first get blanks as wide as the marker, which gives the item a hanging
      // indent.
      prefix_lines(body, first, Spans{{std::string(static_cast<size_t>(mw), ' '), Style{}}});
    }
    if (!tight && !out.empty()) out.emplace_back();
    out.insert(out.end(), std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
  }
  return out;
}

// One table cell: its runs before layout, and its alignment.
struct TableCell {
  // Kept unwrapped, since the column widths depend on the cells of all rows.
  Flow flow;
  int natural = 0;  // widest line
};

// Works in three passes: collect every cell with its natural width, settle the column widths, then
// wrap the cells and draw. When the columns would get too narrow, it returns early with a list of
// "header: value" lines.
StyledLines table(cmark_node* n, int width, const Style& st, const Ctx& ctx) {
  const Glyphs& g = *ctx.g;
  int ncols = cmark_gfm_extensions_get_table_columns(n);
  uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(n);
  std::vector<std::vector<TableCell>> rows;
  std::vector<bool> header;
  for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
    bool is_header = cmark_gfm_extensions_get_table_row_is_header(row) != 0;
    std::vector<TableCell> cells;
    for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
      TableCell c;
      Style cs = st;
      if (is_header) cs.bold();
      inlines(cell, c.flow, cs, ctx);
      // Without wrapping, only hard breaks split the text, so the widest range is the width at
      // which the cell needs no wrapping.
      for (const auto& r : wrap_text(c.flow.text, 1 << 20, false)) c.natural = std::max(c.natural, r.width);
      cells.push_back(std::move(c));
    }
    ncols = std::max(ncols, static_cast<int>(cells.size()));
    rows.push_back(std::move(cells));
    header.push_back(is_header);
  }
  if (ncols == 0) return {};
  // Short rows are filled with empty cells, so the loops below can index every row up to ncols.
  for (auto& r : rows) r.resize(static_cast<size_t>(ncols));
  // At least 1, so a column of empty cells still has a width to lay out in.
  std::vector<int> natural(static_cast<size_t>(ncols), 1);
  for (const auto& r : rows)
    for (int c = 0; c < ncols; ++c) natural[c] = std::max(natural[c], r[c].natural);

  Style border = with_fg(Style{}, Color::theme(ThemeSlot::BORDER));
  // Each column costs a border and two blanks, and one border closes the row. Three columns in a
  // width of 40 leave 40 - 10 = 30 for text.
  int available = width - (3 * ncols + 1);
  // Wants an average of three text columns for each table column: with three of them, a width of
  // 19 leaves 9 and is drawn as a table, 18 leaves 8 and is not.
  if (available < 3 * ncols) {
    // Too many columns for the width: each row becomes a block of
    // "header: value" lines, rows separated by a rule.
    StyledLines out;
    // Without a header row the values are listed without labels, and the first row is treated as
    // data.
    const auto* head = !rows.empty() && header[0] ? &rows[0] : nullptr;
    for (size_t ri = head ? 1 : 0; ri < rows.size(); ++ri) {
      if (!out.empty()) out.push_back({{repeat(g.h, std::max(1, std::min(width, 20))), border}});
      for (int c = 0; c < ncols; ++c) {
        Flow f;
        if (head && !(*head)[c].flow.text.empty()) {
          // Copied run by run, because add() records each run's start anew relative to the
          // combined text.
          for (size_t k = 0; k < (*head)[c].flow.runs.size(); ++k) {
            uint32_t a = (*head)[c].flow.runs[k].first;
            uint32_t b = k + 1 < (*head)[c].flow.runs.size() ? (*head)[c].flow.runs[k + 1].first
                                                              : static_cast<uint32_t>((*head)[c].flow.text.size());
            f.add(std::string_view((*head)[c].flow.text).substr(a, b - a), (*head)[c].flow.runs[k].second);
          }
          f.add(": ", Style(st).bold());
        }
        const TableCell& cell = rows[ri][c];
        for (size_t k = 0; k < cell.flow.runs.size(); ++k) {
          uint32_t a = cell.flow.runs[k].first;
          uint32_t b = k + 1 < cell.flow.runs.size() ? cell.flow.runs[k + 1].first
                                                     : static_cast<uint32_t>(cell.flow.text.size());
          f.add(std::string_view(cell.flow.text).substr(a, b - a), cell.flow.runs[k].second);
        }
        auto lines = wrap_flow(f, std::max(1, width));
        out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
      }
    }
    return out;
  }

  // Column widths: the natural ones when they fit; otherwise every column
  // is capped at the highest level that fits, the rest shared out.
  std::vector<int> widths = natural;
  int total = 0;
  for (int w : natural) total += w;
  if (total > available) {
    // Searches for the highest cap whose capped widths fit. A cap of 1 fits for certain, since
    // available is at least 3 * ncols here. Natural widths 10, 30, 30 with 41 available give 15,
    // as 10 + 15 + 15 = 40 fits and 16 would need 42.
    int lo = 1, hi = *std::max_element(natural.begin(), natural.end());
    while (lo < hi) {
      // Rounds up; otherwise lo = mid would make no progress once hi is lo + 1, and the loop would
      // not end.
      int mid = (lo + hi + 1) / 2;
      int sum = 0;
      for (int w : natural) sum += std::min(w, mid);
      if (sum <= available)
        lo = mid;
      else
        hi = mid - 1;
    }
    int sum = 0;
    for (int c = 0; c < ncols; ++c) sum += widths[c] = std::min(natural[c], lo);
    // The columns left over are fewer than the capped ones, or a higher cap would have fitted, so
    // one pass is enough. In the example above the widths become 10, 16, 15.
    for (int c = 0; c < ncols && sum < available; ++c)
      if (widths[c] < natural[c]) ++widths[c], ++sum;
  }

  auto rule = [&](const char* left, const char* mid, const char* right) {
    Spans line;
    std::string s = left;
    for (int c = 0; c < ncols; ++c) {
      // Two more than the column width, for the blanks around the cell text.
      s += repeat(g.h, widths[c] + 2);
      s += c + 1 < ncols ? mid : right;
    }
    push(line, s, border);
    return line;
  };
  StyledLines out;
  out.push_back(rule(g.dr, g.hd, g.dl));
  for (size_t ri = 0; ri < rows.size(); ++ri) {
    std::vector<StyledLines> cells(static_cast<size_t>(ncols));
    // A row whose cells are all empty still takes one line.
    size_t height = 1;
    for (int c = 0; c < ncols; ++c) {
      cells[c] = wrap_flow(rows[ri][c].flow, widths[c]);
      height = std::max(height, cells[c].size());
    }
    for (size_t li = 0; li < height; ++li) {
      Spans line;
      push(line, g.v, border);
      for (int c = 0; c < ncols; ++c) {
        push(line, " ", Style{});
        // Cells with fewer lines than the tallest one in the row are filled up with blank lines.
        Spans content = li < cells[c].size() ? cells[c][li] : Spans{};
        int pad = widths[c] - line_width(content);
        // The parser's alignments cover only the columns it reports, while ncols may have grown
        // with a longer row; further columns are aligned left.
        uint8_t a = aligns && c < cmark_gfm_extensions_get_table_columns(n) ? aligns[c] : 0;
        // When centring an odd remainder, the extra blank goes to the right: a pad of 5 is split
        // into 2 and 3.
        int left = a == 'r' ? pad : a == 'c' ? pad / 2 : 0;
        if (left > 0) push(line, std::string(static_cast<size_t>(left), ' '), Style{});
        for (auto& sp : content) push(line, sp.text, sp.style);
        if (pad - left > 0) push(line, std::string(static_cast<size_t>(pad - left), ' '), Style{});
        push(line, " ", Style{});
        push(line, g.v, border);
      }
      out.push_back(std::move(line));
    }
    // With no rows below the header, the bottom rule follows directly.
    if (header[ri] && ri + 1 < rows.size()) out.push_back(rule(g.vr, g.cross, g.vl));
  }
  out.push_back(rule(g.ur, g.hu, g.ul));
  return out;
}

StyledLines block(cmark_node* n, int width, const Style& st, const Ctx& ctx) {
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_PARAGRAPH: return paragraph(n, width, st, ctx);
    case CMARK_NODE_HEADING: return heading(n, width, st, ctx);
    case CMARK_NODE_CODE_BLOCK: return code_block(n, width, *ctx.g, ctx.code_colors);
    case CMARK_NODE_THEMATIC_BREAK: return {{{repeat(ctx.g->h, std::max(1, width)), with_fg(st, Color::theme(ThemeSlot::BORDER))}}};
    case CMARK_NODE_LIST: return list(n, width, st, ctx);
    case CMARK_NODE_BLOCK_QUOTE: {
      int qw = display_width(ctx.g->quote);
      if (width - qw < 4) return blocks(n, width, Style(st).italic(), ctx);
      auto body = blocks(n, width - qw, Style(st).italic(), ctx);
      Spans bar{{ctx.g->quote, merge_style(st, MUTED)}};
      prefix_lines(body, bar, bar);
      return body;
    }
    case CMARK_NODE_HTML_BLOCK: {
      Flow f;
      std::string html = node_literal(n);
      while (!html.empty() && html.back() == '\n') html.pop_back();
      f.add(sanitize(html), merge_style(st, MUTED));
      return wrap_flow(f, width);
    }
    default:
      if (type_string(n) == "table") return table(n, width, st, ctx);
      return blocks(n, width, st, ctx);
  }
}

StyledLines blocks(cmark_node* parent, int width, const Style& st, Ctx ctx, bool tight) {
  StyledLines out;
  bool first = true;
  for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
    auto lines = block(n, width, st, ctx);
    // Skipped before the separator is added, so a block that shows nothing does not leave two
    // blank lines in a row.
    if (lines.empty()) continue;
    // Paragraphs of a tight list item stand together; a nested list too.
    bool together = tight && (cmark_node_get_type(n) == CMARK_NODE_LIST || cmark_node_get_type(n) == CMARK_NODE_PARAGRAPH);
    if (!first && !together) out.emplace_back();
    out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    first = false;
  }
  return out;
}

void register_extensions() {
  // Registration changes state shared by the whole process; call_once keeps it to one run even
  // with several threads rendering.
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

struct NodeFree {
  // Freeing the document node frees the whole tree below it.
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

}  // namespace

StyledLines render_markdown(std::string_view markdown, int width, const MarkdownOptions& options) {
  width = std::max(1, width);
  register_extensions();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"})
    if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), ext);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  Ctx ctx{options.unicode ? &UNICODE_GLYPHS : &ASCII_GLYPHS};
  ctx.code_colors = options.code_colors;
  return blocks(doc.get(), width, Style{}, ctx);
}

namespace {

// "\r" counts as blank, so an empty line with a CRLF ending is recognised.
bool blank_line(std::string_view l) { return l.find_first_not_of(" \t\r") == std::string_view::npos; }

// "- ", "* ", "+ ", "1. ", "2) " (or the marker alone).
bool list_marker(std::string_view l) {
  if (l.empty()) return false;
  // The marker must end the line or be followed by a blank, so "-x" and "---" are not list items.
  auto ends_marker = [&](size_t i) { return i >= l.size() || l[i] == ' ' || l[i] == '\t' || l[i] == '\r'; };
  if (l[0] == '-' || l[0] == '*' || l[0] == '+') return ends_marker(1);
  size_t i = 0;
  while (i < l.size() && i < 10 && l[i] >= '0' && l[i] <= '9') ++i;
  // "12) x" is a marker, "2024 was" is not, as no delimiter follows the digits. A wrong yes is
  // harmless to the caller: it only forgoes a place to cut.
  return i > 0 && i < l.size() && (l[i] == '.' || l[i] == ')') && ends_marker(i + 1);
}

size_t indent_of(std::string_view l) {
  size_t i = 0;
  while (i < l.size() && l[i] == ' ') ++i;
  return i;
}

// A fence opening or closing line: up to three blanks, then ``` or ~~~.
bool fence(std::string_view l, char* ch, size_t* len) {
  // ch and len are written only when the result is true: "````cpp" gives a backtick and 4.
  size_t i = indent_of(l);
  if (i > 3 || i >= l.size() || (l[i] != '`' && l[i] != '~')) return false;
  size_t j = i;
  while (j < l.size() && l[j] == l[i]) ++j;
  if (j - i < 3) return false;
  // After backticks, a backtick in the rest makes it a code span, not a fence.
  if (l[i] == '`' && l.find('`', j) != std::string_view::npos) return false;
  *ch = l[i];
  *len = j - i;
  return true;
}

// Lines that reach back or across blank lines, or make it unclear whether
// a fence that follows is one: a link reference definition ("[x]: url")
// changes links above it; raw HTML at the start of a line may open a block
// that holds blank lines (comments, <pre>, <script>) or swallows the fence
// lines after it. Rare in answers: such a text is rendered whole.
bool global_construct(std::string_view l) {
  size_t i = 0;
  while (i < l.size() && i < 3 && l[i] == ' ') ++i;
  l.remove_prefix(i);
  // Matches broadly: "]:" may stand anywhere in a line that opens with a bracket. Taking too much
  // for a definition costs speed, not a wrong rendering.
  if (!l.empty() && l[0] == '[' && l.find("]:") != std::string_view::npos) return true;
  if (l.size() >= 2 && l[0] == '<') {
    // isalpha is undefined for negative values, which a plain char can hold for bytes above 127.
    auto c = static_cast<unsigned char>(l[1]);
    // "<b>", "</b>", "<!--" and "<?" count as possible HTML, "<3" does not.
    return std::isalpha(c) || c == '/' || c == '!' || c == '?';
  }
  return false;
}

}  // namespace

size_t markdown_stable_prefix(std::string_view md, size_t from, bool* global) {
  size_t cut = from;
  bool in_fence = false, after_blank = false;
  char fence_ch = 0;
  size_t fence_len = 0, fence_indent = 0;
  // The parser's repair of invalid UTF-8 can reach across lines: such a
  // text is rendered whole (text decoded from JSON is always valid).
  if (!text::utf8_valid_fast(md.substr(from))) {
    if (global) *global = true;
    return cut;
  }
  // A carriage return ends a line for the parser, while the scan below
  // splits lines at line feeds only: such a text is rendered whole too.
  if (md.find('\r', from) != std::string_view::npos) {
    if (global) *global = true;
    return cut;
  }
  for (size_t pos = from; pos < md.size();) {
    size_t nl = md.find('\n', pos);
    if (nl == std::string_view::npos) {
      // An unfinished line decides no cut, but the parser already reads a
      // reference definition or an HTML block in it.
      if (!in_fence && global_construct(md.substr(pos)) && global) *global = true;
      break;
    }
    std::string_view line = md.substr(pos, nl - pos);
    size_t start = pos;
    pos = nl + 1;
    char ch;
    size_t len;
    if (in_fence) {
      if (fence_indent > 0 && !blank_line(line) && indent_of(line) < fence_indent) {
        // An indented fence may sit in a list item, which a line indented
        // less would end (and the fence with it), or be code: unclear.
        if (global) *global = true;
        return cut;
      }
      if (fence(line, &ch, &len) && ch == fence_ch && len >= fence_len && blank_line(line.substr(line.find(ch) + len)))
        in_fence = false;
      continue;
    }
    if (global_construct(line)) {
      if (global) *global = true;
      return cut;
    }
    if (blank_line(line)) {
      after_blank = true;
      continue;
    }
    if (after_blank && line[0] != ' ' && line[0] != '\t' && !list_marker(line)) cut = start;
    after_blank = false;
    if (fence(line, &ch, &len)) {
      in_fence = true;
      fence_ch = ch;
      fence_len = len;
      fence_indent = indent_of(line);
    }
  }
  return cut;
}

StyledLines render_code_panel(std::string_view code, std::string_view language, int width,
                              const CodePanelOptions& options) {
  const Glyphs& g = options.unicode ? UNICODE_GLYPHS : ASCII_GLYPHS;
  width = std::max(4, width);
  Style border = with_fg(Style{}, options.border);
  auto lines = code_lines(code, language, options.code_colors);
  CodeLook look = code_look(options.code_colors);
  const Style& bg = look.text;
  const Style& num = look.number;
  int inner = width - 2;  // between the side borders
  int digits = static_cast<int>(std::to_string(std::max<size_t>(1, lines.size())).size());

  StyledLines out;
  // Top border with the title on the left: "┌─ title ───┐".
  Spans top;
  push(top, g.dr, border);
  // The title is one row of the border: a line break in it (a file name can
  // hold one) is shown as a blank.
  std::string title = options.title.empty() ? std::string() : " " + clean_inline(options.title) + " ";
  std::replace(title.begin(), title.end(), '\n', ' ');
  int room = inner - 1;
  if (!title.empty() && room >= 3) {
    push(top, g.h, border);
    title = truncate(title, room, options.unicode ? "\u2026 " : "... ");
    push(top, title, Style(border).bold());
    push(top, repeat(g.h, room - display_width(title)), border);
  } else {
    push(top, repeat(g.h, inner), border);
  }
  push(top, g.dl, border);
  out.push_back(std::move(top));

  for (size_t i = 0; i < lines.size(); ++i) {
    Spans row;
    push(row, g.v, border);
    Spans body;
    push(body, " ", bg);
    if (options.line_numbers) {
      std::string n = std::to_string(i + 1);
      push(body, std::string(static_cast<size_t>(digits) - n.size(), ' ') + n + "  ", num);
    }
    for (auto& sp : lines[i]) push(body, sp.text, sp.style);
    // No wrapping: cut at the right edge, keeping one column of padding,
    // where a cut line shows a mark.
    bool cut = line_width(body) > inner - 1;
    body = crop(body, inner - 1);
    if (cut) {
      body = crop(body, inner - 2);
      pad_to(body, inner - 2, bg);
      push(body, g.cut, num);
    }
    pad_to(body, inner, bg);
    row.insert(row.end(), body.begin(), body.end());
    push(row, g.v, border);
    out.push_back(std::move(row));
  }
  out.push_back({{std::string(g.ur) + repeat(g.h, inner) + g.ul, border}});
  return out;
}

std::string line_text(const Spans& line) {
  std::string s;
  for (const auto& sp : line) s += sp.text;
  return s;
}

int line_width(const Spans& line) {
  int w = 0;
  for (const auto& sp : line) w += display_width(sp.text);
  return w;
}

std::vector<std::string> plain_lines(const StyledLines& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    // Trailing blanks are mostly padding, as in code blocks, and are dropped so that the plain
    // text holds only content.
    std::string s = line_text(l);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zelkor::tui
