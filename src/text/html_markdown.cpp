/*
 * Turns HTML, or Markdown text with HTML tags mixed in, into Markdown. The writer walks the parsed
 * tree recursively and appends to one output string; breaks and blanks between pieces are held as
 * pending state and written when the next content arrives, so neighbouring blocks share one break.
 * Lists, quotes, headings and tables first write their content to that same string, then cut it
 * off and rewrite it with their marks. For Markdown input, code is swapped for numbered tokens
 * before the parse and put back as the last step, after line breaks have been folded.
 */
#include "text/html.h"
// HTML to Markdown over gumbo's tree.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/debuglog.h"
#include "text/html_detail.h"
#include "text/lines.h"
#include "text/utf8_scan.h"

namespace zelkor::text {
namespace {

using namespace html_detail;

// Deeper nesting than this is written as plain text, without recursion, so
// that hostile pages cannot exhaust the stack.
constexpr int MAX_STRUCTURED_DEPTH = 200;
// Bounds the empty cells that one cell can add to its row; since rows are padded to the widest
// one, a huge value would otherwise multiply through the whole table.
constexpr int MAX_COLSPAN = 100;

// The methods rely on offsets into out_ rather than pointers, because out_ grows, shrinks and
// reallocates while outer elements are still open. An offset taken by an outer element stays valid
// as long as inner ones change only what was written after it.
class MarkdownWriter {
 public:
  // The options are held by reference and must outlive the writer.
  explicit MarkdownWriter(const MarkdownOptions& options) : opt_(options), resolver_(options.base_url) {}

  // out_ is not cleared here, so a writer serves for one document. The trimmed view points into
  // out_ and is copied before returning.
  std::string run(const GumboNode* root) {
    children(root, 0);
    std::string_view trimmed = strip(out_);
    return std::string(trimmed);
  }

 private:
  // Snapshot taken by open_container, so that close_container can undo an element that produced
  // nothing.
  struct Container {
    size_t before;  // out_ size before the leading break was written
    int saved_break;
    bool saved_space;
    size_t saved_block_start;
    size_t start;  // where the container's own content begins
  };
  // The number of the next item; list_item advances it, and it means nothing for unordered lists.
  struct ListState {
    bool ordered;
    long next;
  };

  // Writes what is pending before new content: the break between blocks, or
  // one blank between words. Nothing at the start of a container.
  void flush() {
    // At the start of a container the pending break is dropped, not kept for later: a quote whose
    // first child is a paragraph must not begin with a blank line.
    if (out_.size() > block_start_) {
      if (pending_break_ == 2)
        out_ += "\n\n";
      else if (pending_break_ == 1)
        out_ += pending_hard_ ? "  \n" : "\n";
      else if (pending_space_ && out_.back() != '\n' && out_.back() != ' ')
        out_ += ' ';
    }
    // Cleared even when nothing was written, otherwise the break would appear after the first
    // word.
    pending_break_ = 0;
    pending_space_ = false;
    pending_hard_ = false;
  }

  // Requests merge by taking the larger: a paragraph's closing 2 followed by a div's opening 1
  // gives one blank line, not three line breaks. A blank line also cancels the hard break of a
  // <br>.
  void want_break(int level) {
    if (level > pending_break_) pending_break_ = level;
    if (level > 1) pending_hard_ = false;
  }

  // Writes the break before the container at once instead of leaving it pending. Otherwise the
  // first flush inside would put it after c.start, and prefix_lines would treat it as part of the
  // content.
  Container open_container(int level) {
    Container c{out_.size(), pending_break_, pending_space_, block_start_, 0};
    want_break(level);
    if (out_.size() > block_start_) out_ += pending_break_ == 2 ? "\n\n" : "\n";
    pending_break_ = 0;
    pending_space_ = false;
    pending_hard_ = false;
    c.start = out_.size();
    block_start_ = c.start;
    return c;
  }

  // False when the container turned out empty; the break written for it is
  // then taken back.
  bool close_container(const Container& c, int level) {
    // Must be restored in both cases, or the text that follows would still count as being at the
    // start of this container.
    block_start_ = c.saved_block_start;
    if (out_.size() == c.start) {
      // Going back to the size before the break, together with the saved pending state, makes an
      // empty element leave no gap: breaks asked for inside it are forgotten too.
      out_.resize(c.before);
      pending_break_ = c.saved_break;
      pending_space_ = c.saved_space;
      return false;
    }
    // A blank left over at the end of the content would only trail before the break.
    pending_space_ = false;
    want_break(level);
    return true;
  }

  // Rewrites out_ from `start` with a prefix on each line. With "- ", two blanks and an empty
  // third prefix, "a\n\nb" becomes "- a\n\n  b". Inner containers have closed by then, so prefixes
  // build up from the inside out: a quote in a list item gives "- > a".
  void prefix_lines(size_t start, std::string_view first, std::string_view rest, std::string_view empty_line) {
    // A copy is needed, as the same stretch of out_ is cut off and written again below.
    std::string segment = out_.substr(start);
    out_.resize(start);
    size_t i = 0;
    bool first_line = true;
    while (true) {
      size_t nl = segment.find('\n', i);
      size_t end = nl == std::string::npos ? segment.size() : nl;
      std::string_view line(segment.data() + i, end - i);
      out_ += first_line ? first : (line.empty() ? empty_line : rest);
      out_ += line;
      if (nl == std::string::npos) break;
      out_ += '\n';
      i = nl + 1;
      first_line = false;
    }
  }

  // Renders the children of `n` on their own, as the start of a document, and
  // returns the result without touching what was written before.
  std::string render_fragment(const GumboNode* n, int depth) {
    // out_ serves as scratch space: the fragment is written at its end, copied and cut off again.
    // The pending state is set aside so that a break due before a table neither leaks into its
    // first cell nor gets lost.
    int saved_break = pending_break_;
    bool saved_space = pending_space_, saved_hard = pending_hard_;
    size_t saved_block_start = block_start_;
    size_t start = out_.size();
    block_start_ = start;
    pending_break_ = 0;
    pending_space_ = pending_hard_ = false;
    children(n, depth);
    std::string s = out_.substr(start);
    out_.resize(start);
    block_start_ = saved_block_start;
    pending_break_ = saved_break;
    pending_space_ = saved_space;
    pending_hard_ = saved_hard;
    return s;
  }

  void text(std::string_view t) {
    if (opt_.markdown_text) {
      markdown_text(t);
      return;
    }
    // White space is collapsed by turning each run into one pending blank, which also carries over
    // to the next text node: "a " followed by a bold "b" keeps one blank between them, and a blank
    // before a block break disappears.
    size_t i = 0, n = t.size();
    while (i < n) {
      if (is_html_space(t[i])) {
        pending_space_ = true;
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && !is_html_space(t[j])) ++j;
      flush();
      out_.append(t.data() + i, j - i);
      i = j;
    }
  }

  // Text that is Markdown source: kept as written. Line breaks at its edges
  // become breaks between blocks, so that they merge with those of the tags
  // around them; a blank at an edge is the space between words.
  void markdown_text(std::string_view t) {
    // For "\n\n  - a\n" the lead asks for a blank line, the indent is two blanks, "- a" is written
    // as it stands, and the trailing line break is left pending.
    size_t a = 0, b = t.size();
    while (a < b && is_html_space(t[a])) ++a;
    // Text of white space alone has no separate edges; handling it once keeps its line breaks from
    // being counted for both.
    if (a == b) {
      edge_whitespace(t);
      return;
    }
    while (b > a && is_html_space(t[b - 1])) --b;
    std::string_view lead = t.substr(0, a);
    size_t last_nl = lead.rfind('\n');
    // Blanks after the last line break are indentation, which carries meaning in Markdown (nested
    // items, for instance). flush writes only the break, so they are put back by hand.
    std::string_view indent = last_nl == std::string_view::npos ? std::string_view() : lead.substr(last_nl + 1);
    edge_whitespace(lead);
    flush();
    if (!indent.empty() && (out_.size() == block_start_ || out_.back() == '\n')) out_ += indent;
    out_.append(t.substr(a, b - a));
    edge_whitespace(t.substr(b));
  }

  // Two or more line breaks mean a blank line, one means a line break, and other white space is a
  // blank between words.
  void edge_whitespace(std::string_view ws) {
    size_t newlines = std::count(ws.begin(), ws.end(), '\n');
    if (newlines >= 2)
      want_break(2);
    else if (newlines == 1)
      want_break(1);
    else if (!ws.empty())
      pending_space_ = true;
  }

  // The depth grows by one for each element entered here; the other methods pass their own depth
  // back in unchanged.
  void children(const GumboNode* n, int depth) {
    const GumboVector& list = kids(n);
    for (unsigned k = 0; k < list.length; ++k) {
      auto* child = static_cast<const GumboNode*>(list.data[k]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          text(child->v.text.text);
          break;
        case GUMBO_NODE_ELEMENT:
          element(child, depth + 1);
          break;
        default:  // comments, templates
          break;
      }
    }
  }

  void element(const GumboNode* n, int depth) {
    GumboTag tag = n->v.element.tag;
    if (is_skipped_element(tag) || is_hidden(n)) return;
    // plain() walks the rest of this subtree with its own stack, so the recursion ends here
    // whatever lies below.
    if (depth > MAX_STRUCTURED_DEPTH) {
      plain(n);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_P:
        block(n, depth, 2);
        return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        // Relies on the six heading tags being consecutive in gumbo's enum: H3 gives 1 + 2 = 3.
        heading(n, depth, 1 + (tag - GUMBO_TAG_H1));
        return;
      case GUMBO_TAG_BR:
        want_break(1);
        // If a blank line is already pending, the <br> adds nothing. Several in a row also merge
        // into one hard break, as the pending level stays at 1.
        pending_hard_ = pending_break_ == 1;
        return;
      case GUMBO_TAG_HR:
        // The blank line before matters: dashes directly below a line of text would make that line
        // a heading in Markdown.
        want_break(2);
        flush();
        out_ += "---";
        want_break(2);
        return;
      case GUMBO_TAG_PRE:
        pre(n);
        return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT:
        inline_code(n);
        return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        emphasis(n, depth, "**", strong_);
        return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        emphasis(n, depth, "*", em_);
        return;
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE:
        emphasis(n, depth, "~~", del_);
        return;
      case GUMBO_TAG_A:
        link(n, depth);
        return;
      case GUMBO_TAG_IMG:
        image(n);
        return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_MENU:
        list(n, depth, false);
        return;
      case GUMBO_TAG_OL:
        list(n, depth, true);
        return;
      case GUMBO_TAG_LI:
        list_item(n, depth);
        return;
      case GUMBO_TAG_BLOCKQUOTE:
        quote(n, depth);
        return;
      case GUMBO_TAG_TABLE:
        table(n, depth);
        return;
      default:
        if (is_block_element(tag))
          block(n, depth, 1);
        else
          children(n, depth);  // inline and unknown elements pass their content through
        return;
    }
  }

  void block(const GumboNode* n, int depth, int level) {
    want_break(level);
    children(n, depth);
    want_break(level);
  }

  // The subtree as plain text, breaks for block elements, without recursion.
  void plain(const GumboNode* root) {
    // Each entry holds a node and the index of its next child, in place of a call frame.
    std::vector<std::pair<const GumboNode*, unsigned>> stack;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      // These are references into the stack. The index is advanced before a child is pushed and
      // neither is used afterwards, because the push may move the entries.
      auto& [node, index] = stack.back();
      const GumboVector& list = node->v.element.children;
      if (index >= list.length) {
        if (is_block_element(node->v.element.tag)) want_break(1);
        stack.pop_back();
        continue;
      }
      auto* child = static_cast<const GumboNode*>(list.data[index++]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
        text(child->v.text.text);
      } else if (child->type == GUMBO_NODE_ELEMENT && !is_skipped_element(child->v.element.tag) && !is_hidden(child)) {
        if (is_block_element(child->v.element.tag)) want_break(1);
        stack.emplace_back(child, 0);
      }
    }
  }

  void heading(const GumboNode* n, int depth, int level) {
    // The heading is rendered as a container first, since its text has to be known in full before
    // it can be put on one line behind the marks.
    Container c = open_container(2);
    children(n, depth);
    if (!close_container(c, 2)) return;
    std::string content = out_.substr(c.start);
    out_.resize(c.start);
    flatten_lines(content);
    // Content that flattens to nothing is undone like an empty container, including the break
    // already written before it.
    if (content.empty()) {
      out_.resize(c.before);
      pending_break_ = c.saved_break;
      return;
    }
    out_.append(static_cast<size_t>(level), '#');
    out_ += ' ';
    out_ += content;
    want_break(2);
  }

  void pre(const GumboNode* n) {
    std::string code;
    collect_text(n, code);
    // The parser already drops the line break right after <pre>; a break
    // before </pre> belongs to the markup too.
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    // A block of white space alone writes nothing and asks for no break.
    if (strip(code).empty()) return;
    want_break(2);
    // The joined info string is a temporary; the view of it is valid until this call returns,
    // which is as long as fenced needs it.
    fenced(code, 3, code_language(n) + '\n', "\n");
    want_break(2);
  }

  // Writes `code` between two runs of backticks, each longer than any run
  // inside it and at least `shortest` long; `open` follows the first (an
  // info string, or a pad) and `close` precedes the second.
  void fenced(std::string_view code, size_t shortest, std::string_view open, std::string_view close) {
    // Code that holds "```" has a longest run of 3 and gets a fence of 4; inline code without
    // backticks gets a single one.
    std::string fence(std::max(shortest, longest_run(code, '`') + 1), '`');
    flush();
    out_ += fence;
    out_ += open;
    out_ += code;
    out_ += close;
    out_ += fence;
  }

  void inline_code(const GumboNode* n) {
    std::string raw;
    collect_text(n, raw);
    std::string code;
    code.reserve(raw.size());
    bool space = false;
    // Inner white space collapses to one blank. Blanks at the edges are not added to the code;
    // they become pending blanks outside the backticks below.
    for (char c : raw) {
      if (is_html_space(c)) {
        space = true;
        continue;
      }
      if (space && !code.empty()) code += ' ';
      space = false;
      code += c;
    }
    if (!raw.empty() && is_html_space(raw.front())) pending_space_ = true;
    if (code.empty()) return;
    // A backtick at the edge would merge with the fence, so a blank separates them; Markdown
    // readers remove one such blank on each side.
    const char* pad = (code.front() == '`' || code.back() == '`') ? " " : "";
    fenced(code, 1, pad, pad);
    // raw cannot be empty here, since code is not.
    if (is_html_space(raw.back())) pending_space_ = true;
  }

  // `nesting` is the counter for this kind of marker, shared by its tags: a <b> inside <strong>
  // writes no second pair, which would close the first.
  void emphasis(const GumboNode* n, int depth, const char* marker, int& nesting) {
    if (nesting > 0) {
      children(n, depth);
      return;
    }
    ++nesting;
    // Taken before any flush, so the segment may start with the pending blank or break. For "a
    // <b>b c</b>" it is " b c", and the marker goes in after the blank: "a **b c**". A blank at
    // the end is still pending and so lands after the closing marker.
    size_t pos = out_.size();
    children(n, depth);
    --nesting;
    std::string_view segment(out_.data() + pos, out_.size() - pos);
    // What precedes the first word may be the break before it.
    size_t first = segment.find_first_not_of(" \n");
    if (first == std::string_view::npos) return;
    if (segment.find('\n', first) != std::string_view::npos) return;  // block content: no markers
    out_.insert(pos + first, marker);
    out_ += marker;
  }

  void link(const GumboNode* n, int depth) {
    // Markdown links cannot nest, so an inner one passes only its content through.
    if (in_link_) {
      children(n, depth);
      return;
    }
    in_link_ = true;
    size_t pos = out_.size();
    children(n, depth);
    in_link_ = false;
    std::string_view href = strip(attr_view(n, "href"));
    // Without a usable destination the text already written stays as plain text.
    if (href.empty() || ascii_lower(href.substr(0, 11)) == "javascript:") return;
    std::string label = out_.substr(pos);
    size_t first = label.find_first_not_of(" \n");
    if (first == std::string::npos) return;  // a link without text or image says nothing
    label.erase(0, first);
    if (label == "\xc2\xb6" || label == "#" || label == "\xc2\xa7") {  // a heading's permalink mark
      // Removes the mark but keeps the break or blank that was written before it.
      out_.resize(pos + first);
      return;
    }
    if (label.find('\n') != std::string::npos) {
      // Block content in a link (a card with a heading and a teaser) must
      // fit on one line, without heading marks that would show literally.
      std::string plain;
      for (std::string_view line : split_lines(label)) {
        size_t hashes = 0;
        while (hashes < line.size() && line[hashes] == '#') ++hashes;
        // "## Title" becomes "Title"; "#tag" and runs of more than six stay, as they are not
        // headings.
        if (hashes > 0 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ') line.remove_prefix(hashes + 1);
        plain.append(line);
        plain += '\n';
      }
      // Moved only after the loop, because the lines being read are views into label.
      label = std::move(plain);
      flatten_lines(label);
    }
    // Cuts the label but not the separator before it, so the bracket opens where the first word
    // stood.
    out_.resize(pos + first);
    out_ += '[';
    out_ += label;
    out_ += "](";
    out_ += link_destination(resolver_.resolve(href));
    out_ += link_title(attr_view(n, "title"));
    out_ += ')';
  }

  void image(const GumboNode* n) {
    std::string_view src = strip(attr_view(n, "src"));
    // Pages that load images lazily often keep the real address here.
    if (src.empty()) src = strip(attr_view(n, "data-src"));
    std::string alt(attr_view(n, "alt"));
    flatten_lines(alt);
    // Inline data (often kilobytes of base64) is useless to a reader: keep the
    // description only.
    if (src.empty() || ascii_lower(src.substr(0, 5)) == "data:") {
      if (!alt.empty()) text(alt);
      return;
    }
    // Brackets are escaped so that they cannot end the description early: "a[1]" becomes "a\[1\]".
    std::string escaped;
    for (char c : alt) {
      if (c == '[' || c == ']') escaped += '\\';
      escaped += c;
    }
    flush();
    out_ += "![";
    out_ += escaped;
    out_ += "](";
    out_ += link_destination(resolver_.resolve(src));
    out_ += link_title(attr_view(n, "title"));
    out_ += ')';
  }

  void list(const GumboNode* n, int depth, bool ordered) {
    // A blank line sets an outermost list apart; a nested one needs just a line break to stay
    // attached to its item.
    int level = lists_.empty() ? 2 : 1;
    long start = 1;
    if (ordered) {
      std::string_view s = strip(attr_view(n, "start"));
      if (!s.empty()) {
        char* end = nullptr;
        std::string tmp(s);
        long v = std::strtol(tmp.c_str(), &end, 10);
        // The whole value has to be a number: "5a" leaves `end` on the "a" and the list starts at
        // 1. The upper limit keeps numbers to nine digits, the most Markdown accepts, and also
        // rejects what strtol returns on overflow.
        if (end && *end == '\0' && v >= 0 && v < 1000000000) start = v;
      }
    }
    want_break(level);
    lists_.push_back({ordered, start});
    children(n, depth);
    lists_.pop_back();
    want_break(level);
  }

  void list_item(const GumboNode* n, int depth) {
    std::string marker = "- ";
    // The number is taken before the content is rendered, so an empty item writes nothing but
    // still uses one up. An item outside any list gets a dash.
    if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(lists_.back().next++) + ". ";
    Container c = open_container(1);
    children(n, depth);
    if (!close_container(c, 1)) return;
    // Later lines are indented by the width of the marker, three for "9. " and four for "10. ",
    // which is what keeps nested lists and further paragraphs inside the item.
    prefix_lines(c.start, marker, std::string(marker.size(), ' '), "");
  }

  void quote(const GumboNode* n, int depth) {
    Container c = open_container(2);
    children(n, depth);
    if (!close_container(c, 2)) return;
    // A blank line inside gets a bare ">", since a truly empty one would end the quote: "a\n\nb"
    // becomes "> a\n>\n> b".
    prefix_lines(c.start, "> ", "> ", ">");
    want_break(2);
  }

  // Descends only into the table's sections, not into rows or cells, so the rows of a nested table
  // are left to the cell that holds it.
  void collect_rows(const GumboNode* n, std::vector<const GumboNode*>& rows, std::vector<const GumboNode*>& captions) {
    const GumboVector& list = n->v.element.children;
    for (unsigned k = 0; k < list.length; ++k) {
      auto* c = static_cast<const GumboNode*>(list.data[k]);
      if (c->type != GUMBO_NODE_ELEMENT) continue;
      switch (c->v.element.tag) {
        case GUMBO_TAG_TR:
          rows.push_back(c);
          break;
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT:
          collect_rows(c, rows, captions);
          break;
        case GUMBO_TAG_CAPTION:
          captions.push_back(c);
          break;
        default:
          break;
      }
    }
  }

  // Renders all cells first and decides afterwards between a Markdown table and plain blocks,
  // because only the finished cells show whether the table is used for layout.
  void table(const GumboNode* n, int depth) {
    std::vector<const GumboNode*> row_nodes, captions;
    collect_rows(n, row_nodes, captions);
    std::vector<std::vector<std::string>> rows;
    size_t columns = 0;
    bool layout = false;
    for (const GumboNode* tr : row_nodes) {
      if (is_hidden(tr)) continue;
      std::vector<std::string> cells;
      const GumboVector& list = tr->v.element.children;
      for (unsigned k = 0; k < list.length; ++k) {
        auto* cell = static_cast<const GumboNode*>(list.data[k]);
        if (cell->type != GUMBO_NODE_ELEMENT) continue;
        GumboTag t = cell->v.element.tag;
        if (t != GUMBO_TAG_TD && t != GUMBO_TAG_TH) continue;
        std::string content = render_fragment(cell, depth + 1);
        // A cell with paragraphs or a table of its own means the table only
        // lays the page out; its cells are then written as blocks.
        if (content.find("\n\n") != std::string::npos || content.find("\n| ") != std::string::npos) layout = true;
        cells.push_back(std::move(content));
        long span = 1;
        // A colspan of 3 adds two empty cells to keep later columns aligned. Zero or text that is
        // not a number counts as 1, and 500 is cut to 100.
        if (std::string_view s = attr_view(cell, "colspan"); !s.empty())
          span = std::clamp(std::strtol(std::string(s).c_str(), nullptr, 10), 1L, static_cast<long>(MAX_COLSPAN));
        for (long extra = 1; extra < span; ++extra) cells.emplace_back();
      }
      if (cells.empty()) continue;
      columns = std::max(columns, cells.size());
      rows.push_back(std::move(cells));
    }
    // Captions are written above the rows, wherever they stand in the source, and are kept even if
    // no row has content.
    for (const GumboNode* caption : captions) {
      std::string text = render_fragment(caption, depth + 1);
      flatten_lines(text);
      if (text.empty()) continue;
      want_break(2);
      flush();
      out_ += text;
      want_break(2);
    }
    if (rows.empty()) return;
    // A single column gains nothing from a grid, so it is written as blocks as well.
    if (layout || columns == 1) {
      for (auto& row : rows)
        for (auto& cell : row) {
          if (cell.empty()) continue;
          want_break(2);
          flush();
          out_ += cell;
          want_break(2);
        }
      return;
    }
    std::string body;
    auto add_row = [&](const std::vector<std::string>& cells) {
      body += '|';
      for (size_t col = 0; col < columns; ++col) {
        // Rows shorter than the widest one are filled up with empty cells.
        std::string cell = col < cells.size() ? cells[col] : std::string();
        flatten_lines(cell);
        body += ' ';
        // A bar in the text would start a new column: "a|b" is written as "a\|b".
        for (char ch : cell) {
          if (ch == '|') body += '\\';
          body += ch;
        }
        body += " |";
      }
    };
    // The first row becomes the header whether or not it uses <th>, as a Markdown table cannot do
    // without one.
    add_row(rows[0]);
    body += "\n|";
    for (size_t col = 0; col < columns; ++col) body += " --- |";
    for (size_t r = 1; r < rows.size(); ++r) {
      body += '\n';
      add_row(rows[r]);
    }
    want_break(2);
    flush();
    out_ += body;
    want_break(2);
  }

  const MarkdownOptions& opt_;
  UrlResolver resolver_;
  std::string out_;
  // Offset where the innermost open container or fragment begins; while out_ ends there, flush
  // writes no separator.
  size_t block_start_ = 0;
  int pending_break_ = 0;  // 0: none, 1: line break, 2: blank line
  bool pending_space_ = false;
  bool pending_hard_ = false;  // the pending line break is a <br>
  int strong_ = 0, em_ = 0, del_ = 0;
  bool in_link_ = false;
  // The innermost open list is at the back.
  std::vector<ListState> lists_;
};

// ---------------------------------------------------------------------------
// Code in Markdown source is protected from the HTML parser: "`std::vector<int>`"
// must not lose its "<int>".

constexpr std::string_view TOKEN_OPEN = "\xEE\x80\x80";   // U+E000
// The two marks enclose an index into `saved`, so the third saved piece is written as 2 between
// them. The parser sees ordinary text without any "<".
constexpr std::string_view TOKEN_CLOSE = "\xEE\x80\x81";  // U+E001

// Copies the text with each fenced block and code span replaced by a token, and stores the
// originals in `saved` in order. restore_code needs that same vector, unchanged.
std::string protect_code(std::string_view text, std::vector<std::string>& saved) {
  std::string out;
  out.reserve(text.size());
  auto token = [&](std::string_view original) {
    out += TOKEN_OPEN;
    // The index is the size before the piece is added, so the order of these steps matters.
    out += std::to_string(saved.size());
    out += TOKEN_CLOSE;
    saved.emplace_back(original);
  };
  size_t i = 0, n = text.size();
  bool line_start = true;
  while (i < n) {
    if (line_start) {
      // A fence: "```" or "~~~" (any indentation), up to a closing fence of
      // the same character and at least the same length, or the end.
      size_t j = i;
      while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j < n && (text[j] == '`' || text[j] == '~')) {
        char f = text[j];
        size_t k = j;
        while (k < n && text[k] == f) ++k;
        size_t len = k - j;
        size_t eol = text.find('\n', k);
        std::string_view info = text.substr(k, (eol == std::string_view::npos ? n : eol) - k);
        // Backticks after a backtick fence mean it is not a fence: "```a```" on one line falls
        // through to the code span branch below.
        if (len >= 3 && (f == '~' || info.find('`') == std::string_view::npos)) {
          size_t end = n;
          size_t p = eol == std::string_view::npos ? n : eol + 1;
          while (p < n) {
            size_t line_end = text.find('\n', p);
            if (line_end == std::string_view::npos) line_end = n;
            std::string_view line = strip(text.substr(p, line_end - p));
            // Longer closing fences count, and so do indented ones, as the line is stripped first.
            if (line.size() >= len && line.find_first_not_of(f) == std::string_view::npos) {
              end = line_end;
              break;
            }
            p = line_end + 1;
          }
          // The indentation stays outside the token, where markdown_text can see it as such. The
          // line break after the block is also left out of the token; the loop copies it next and
          // so sets line_start again.
          out.append(text.substr(i, j - i));
          token(text.substr(j, end - j));
          i = end;
          line_start = false;
          continue;
        }
      }
    }
    char c = text[i];
    if (c == '`') {
      size_t k = i;
      while (k < n && text[k] == '`') ++k;
      size_t len = k - i;
      // The closing run has exactly the same length.
      size_t p = k;
      size_t close = std::string_view::npos;
      // Runs of another length are skipped whole: in "``a`b``" the single backtick is passed over
      // and the last two close the span. The search does not stop at line ends.
      while (p < n) {
        size_t q = text.find('`', p);
        if (q == std::string_view::npos) break;
        size_t r = q;
        while (r < n && text[r] == '`') ++r;
        if (r - q == len) {
          close = q;
          break;
        }
        p = r;
      }
      if (close != std::string_view::npos) {
        token(text.substr(i, close + len - i));
        i = close + len;
      } else {
        // Without a partner the whole run is copied, so that its tail is not tried as a shorter
        // opening run.
        out.append(text.substr(i, len));
        i = k;
      }
      line_start = false;
      continue;
    }
    out += c;
    line_start = c == '\n';
    ++i;
  }
  return out;
}

std::string restore_code(std::string_view text, const std::vector<std::string>& saved) {
  if (saved.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (true) {
    size_t open = text.find(TOKEN_OPEN, i);
    if (open == std::string_view::npos) break;
    size_t digits = open + TOKEN_OPEN.size();
    size_t close = text.find(TOKEN_CLOSE, digits);
    size_t index = 0;
    // At most nine digits, so the index cannot overflow.
    bool ok = close != std::string_view::npos && close > digits && close - digits < 10;
    for (size_t k = digits; ok && k < close; ++k) {
      if (!is_ascii_digit(text[k])) ok = false;
      index = index * 10 + (text[k] - '0');
    }
    ok = ok && index < saved.size();
    out.append(text.substr(i, open - i));
    if (ok) {
      // Restored text goes straight to the output and is not scanned again, so marks inside saved
      // code are left alone.
      out += saved[index];
      i = close + TOKEN_CLOSE.size();
    } else {
      // Not one of our tokens: the mark is kept as text and the search resumes right after it.
      out += TOKEN_OPEN;
      i = digits;
    }
  }
  out.append(text.substr(i));
  return out;
}

// A "<" counts only before a letter or a slash, so "a < b" and "x <- y" are not markup.
bool has_markup(std::string_view text) {
  for (size_t p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1))
    if (p + 1 < text.size() && (is_ascii_alpha(text[p + 1]) || text[p + 1] == '/')) return true;
  return false;
}

std::string fold_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t run = 0;
  for (char c : text) {
    if (c == '\n') {
      // The third and later line breaks of a run are dropped, leaving at most one blank line.
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out += c;
  }
  return out;
}

// Removes everything from a "<" to the next ">", without parsing. A "<" that has no ">" after it
// stays, along with the rest of the text.
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.append(text.substr(i, lt - i));
    i = gt + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string convert_html_to_markdown(std::string_view html, const MarkdownOptions& options) {
  // The tree belongs to `doc`, which must live until run has returned. Its constructor throws when
  // the page exceeds the time or memory allowed, and that passes on to the caller.
  GumboDocument doc(html);
  MarkdownWriter writer(options);
  return writer.run(doc.output->document);
}

std::string html_to_markdown(std::string_view text) {
  if (!has_markup(text)) return std::string(text);
  try {
    std::vector<std::string> saved;
    std::string protected_text = protect_code(text, saved);
    if (!has_markup(protected_text)) return std::string(text);  // the only tags were inside code
    MarkdownOptions options;
    options.markdown_text = true;
    // Folding comes before the code is restored, so that blank lines inside code blocks survive.
    std::string converted = fold_line_breaks(convert_html_to_markdown(protected_text, options));
    return std::string(strip(restore_code(converted, saved)));
  } catch (...) {
    log_exception("html_to_markdown");
    // Starts again from the original text, not the protected copy, so no tokens can show up in the
    // result.
    return strip_tags(text);
  }
}

}  // namespace zelkor::text
