#include <gtest/gtest.h>

#include "api/models.h"
#include "tools/presentation.h"
#include "tui/widget.h"
#include "ui/transcript/display_text.h"
#include "ui/transcript/tool_text.h"
#include "ui/theme.h"
#include "ui/themes.h"
#include "ui/transcript/tool_widget.h"

namespace zelkor::ui {
namespace {

using Lines = std::vector<std::string>;
using tools::Outcome;
using tools::ToolResult;
using tools::ToolStatus;

std::string tool_label(std::string_view name, std::string_view args, const CharCapability& chars) {
  return tools::tool_label(name, args, display_chars(chars));
}

// A result whose status has one field set: with(&ToolStatus::matches, 3).
ToolResult with(std::optional<long long> ToolStatus::*field, long long n, std::string text = "text") {
  ToolResult r(std::move(text));
  r.status.*field = n;
  return r;
}
ToolResult read_of(long long total, bool truncated = false) {
  ToolResult r = with(&ToolStatus::total_lines, total, "<path>/a/notes.md</path>");
  r.status.truncated = truncated;
  return r;
}

const TranscriptLook FULL = TranscriptLook::for_depth(ColorDepth::TRUECOLOR);
const TranscriptLook BASIC = TranscriptLook::for_depth(ColorDepth::COLOR_256);
const TranscriptLook ASCII = TranscriptLook::for_depth(ColorDepth::COLOR_16);

// What the widget shows at a width, at its own height.
Lines rows(tui::Widget& w, int width) {
  Lines out = tui::render_lines(w, width, std::max(1, w.outer_height(width)));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(ToolLabel, ByTool) {
  struct Case {
    const char* name;
    std::string args;
    std::string full;
    std::string ascii;  // empty: the same as full
  };
  const std::string desc80(80, 'd');
  const std::string desc60(60, 'd');
  for (const auto& c : std::vector<Case>{
           {"read", R"({"filePath": "/src/app/notes.md", "offset": 100, "limit": 2000})", "notes.md [offset=100]", ""},
           {"read", R"({"filePath": "/src/app/notes.md", "limit": 50})", "notes.md [limit=50]", ""},
           {"read", R"({"filePath": "/src/app/notes.md", "offset": 120, "limit": 50})", "notes.md [offset=120, limit=50]",
            ""},
           {"read", R"({"filePath": "/src/app/notes.md", "offset": 0, "limit": 0})", "notes.md", ""},
           {"read", R"({"path": "/src/app/"})", "/src/app/", ""},  // no short form: the whole path
           {"grep", R"({"pattern": "TODO"})", "\"TODO\" in .", ""},
           {"glob", R"({"pattern": "**/*.h", "path": "src"})", "\"**/*.h\" in src", ""},
           {"bash", R"({"command": "ls -la /tmp && echo done"})", "ls -la /tmp && echo done", ""},
           {"write", R"({"filePath": "a/b/c.txt"})", "c.txt", ""},
           {"edit", R"({"path": "main.cpp"})", "main.cpp", ""},
           {"apply_patch", R"({"patchText": "x"})", "", ""},
           {"todowrite", R"({"todos": []})", "", ""},
           {"question", R"({"questions": []})", "", ""},
           {"webfetch", R"({"url": "https://example.org/a?b=c"})", "https://example.org/a?b=c", ""},
           {"websearch", R"({"query": "asio coroutines"})", "\"asio coroutines\"", ""},
           {"task", R"({"subagent_type": "eXPLORE", "description": ")" + desc80 + "\"}",
            "Explore Agent \u2192 " + desc60, "Explore Agent -> " + desc60},
           {"task", R"({})", "General Agent", ""},
           {"codeview", R"({"title": "Parser"})", "python \u2192 Parser", "python -> Parser"},
           {"codeview", R"({"language": ""})", "python", ""},
           {"memory", R"({"query": "deploy"})", "Memory deploy", ""},
           {"set_title", R"({"title": "x"})", "Set Title", ""},
           {"mystery", R"({"url": "", "pattern": "p", "query": 7})", "mystery 7", ""},  // first non-empty
           {"read", R"({"filePath": "/a/b.md", "off)", "", ""},  // still streaming: no arguments
           {"bash", R"(["ls"])", "", ""},                          // not an object
       }) {
    std::string full = c.full, ascii = c.ascii.empty() ? c.full : c.ascii;
    EXPECT_EQ(tool_label(c.name, c.args, FULL_CHARS), full) << c.name << " " << c.args;
    EXPECT_EQ(tool_label(c.name, c.args, ASCII_CHARS), ascii) << c.name << " " << c.args;
  }
}

// The inline summary says what the status counts; a failure or a count of
// nothing says nothing there.
TEST(ToolSummary, FromTheStatus) {
  const tools::DisplayChars full = display_chars(FULL_CHARS), ascii = display_chars(ASCII_CHARS);
  ToolResult failed = read_of(34);
  failed.status.outcome = Outcome::error;
  struct Case {
    const char* name;
    ToolResult result;
    const char* summary;
  } cases[] = {
      {"read", read_of(34), " \u00b7 34 lines"},
      {"read", read_of(5000, true), " \u00b7 5000 lines total"},
      {"read", ToolResult("(End of file - total 34 lines)"), ""},  // the text alone says nothing
      {"read", failed, ""},
      {"grep", with(&ToolStatus::matches, 1), " (1 match)"},
      {"grep", with(&ToolStatus::matches, 12), " (12 matches)"},
      {"grep", with(&ToolStatus::matches, 0, "No files found"), ""},
      {"glob", with(&ToolStatus::files, 2), " (2 matches)"},
      {"glob", with(&ToolStatus::matches, 2), ""},  // glob counts files
      {"webfetch", with(&ToolStatus::matches, 3), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::tool_result_summary(c.name, c.result.status, full), c.summary) << c.name << ": " << c.result.text;
  EXPECT_EQ(tools::tool_result_summary("read", read_of(34).status, ascii), " . 34 lines");
}

TEST(ToolCallRecord, JsonFormsAndStoredCalls) {
  auto r = tool_call_from_json(R"({"id": "c1", "type": "function", "function": {"name": "read", "arguments": {"a": 1}}})");
  EXPECT_EQ(r->id, "c1");
  EXPECT_EQ(r->name, "read");
  EXPECT_EQ(r->arguments, R"({"a":1})");
  r = tool_call_from_json(R"({"name": "bash", "arguments": "{\"command\": \"ls\"}"})");
  EXPECT_EQ(r->name, "bash");
  EXPECT_EQ(r->arguments, R"({"command": "ls"})");
  r = tool_call_from_json(R"({"id": "x"})");
  EXPECT_EQ(r->arguments, "{}");
  EXPECT_EQ(tool_call_from_json("[1]")->name, "");
  r = make_tool_call(api::ToolCall{"id9", "grep", R"({"pattern": "x"})"});
  EXPECT_EQ(r->id, "id9");
  EXPECT_EQ(r->name, "grep");
}

// Inline tools: one line while pending, one line with the summary after.
TEST(ToolWidgetInline, PendingAndCompletedLines) {
  struct Case {
    const char* name;
    const char* args;
    ToolResult result;
    TranscriptLook look;
    const char* pending;
    const char* done;
  };
  for (const auto& c : std::vector<Case>{
           {"read", R"({"filePath": "/a/notes.md"})", read_of(34), FULL,
            "     \u280b Read  notes.md", "     \u2192 Read  notes.md \u00b7 34 lines"},
           {"read", R"({"filePath": "/a/notes.md"})", read_of(34), ASCII,
            "     | Read  notes.md", "     -> Read  notes.md . 34 lines"},
           {"read", R"({"filePath": "/a/notes.md"})", read_of(34), BASIC,
            "     | Read  notes.md", "     \u2192 Read  notes.md \u00b7 34 lines"},
           {"grep", R"({"pattern": "TODO"})", with(&ToolStatus::matches, 1), FULL,
            "     \u280b Grep  \"TODO\" in .", "     \u2731 Grep  \"TODO\" in . (1 match)"},
           {"glob", R"({"pattern": "*.h"})", "/a.h", ASCII, "     | Glob  \"*.h\" in .", "     * Glob  \"*.h\" in ."},
           {"webfetch", R"({"url": "https://x.org"})", "page", ASCII, "     | Webfetch  https://x.org",
            "     <-> Webfetch  https://x.org"},
           {"websearch", R"({"query": "q"})", "results", FULL, "     \u280b Websearch  \"q\"",
            "     \u25c8 Websearch  \"q\""},
           {"set_title", R"({"title": "t"})", "ok", FULL, "     \u280b Set Title", "     \u00b7 Set Title"},
           {"memory", R"({"query": "deploy"})", "ok", ASCII, "     | Memory  Memory deploy",
            "     . Memory  Memory deploy"},
           {"", "{}", "ok", FULL, "     \u280b ?", "     \u2192 ?"},
           {"my_tool", R"({"command": "go"})", "ok", FULL, "     \u280b my_tool  my_tool go", "     \u2192 my_tool  my_tool go"},
       }) {
    for (int width : {80, 120}) {
      ToolWidget w(make_tool_call("c", c.name, c.args), std::nullopt, c.look);
      EXPECT_TRUE(w.is_pending());
      EXPECT_FALSE(w.is_block());
      EXPECT_EQ(rows(w, width), (Lines{c.pending})) << c.name;
      w.set_result(c.result);
      EXPECT_EQ(rows(w, width), (Lines{c.done})) << c.name;
      EXPECT_FALSE(w.has_class("block"));
    }
  }
}

TEST(ToolWidgetInline, Styles) {
  ToolWidget w(make_tool_call("c", "read", R"({"filePath": "/a/notes.md"})"), std::nullopt, FULL);
  EXPECT_EQ(tui::render_styled_lines(w, 40, 1)[0],
            "[- -]   [#f5a742 - b]  \u280b [#9d7cd8 - b]Read[#808080 - i]  notes.md[- -]                   ");
  w.set_result(read_of(3));
  EXPECT_EQ(tui::render_styled_lines(w, 40, 1)[0],
            "[- -]   [#808080 - b]  \u2192 [#9d7cd8 - b]Read[#808080 -]  notes.md \u00b7 3 lines[- -]         ");
  // The 16-colour palette in terminals that show no more.
  ToolWidget w16(make_tool_call("c", "read", R"({"filePath": "/a/notes.md"})"), std::nullopt, ASCII);
  EXPECT_EQ(tui::render_styled_lines(w16, 30, 1)[0],
            "[- -]   [#ffaf00 - b]  | [#af87d7 - b]Read[#a8a8a8 - i]  notes.md[- -]         ");
}

TEST(ToolWidgetInline, StreamedArgumentsGainTheLabelAtTheNextRedraw) {
  auto call = make_tool_call("c", "read", R"({"filePath": "/src/ma)");
  ToolWidget w(call, std::nullopt, FULL);
  EXPECT_EQ(rows(w, 60), (Lines{"     \u280b Read"}));
  call->arguments += R"(in.cpp"})";
  w.tick_spinner();
  EXPECT_EQ(rows(w, 60), (Lines{"     \u2819 Read  main.cpp"}));
  // Without a tick, the next frame picks the change up too.
  call->name = "write";
  call->arguments = R"({"filePath": "x.txt"})";
  rows(w, 60);
  EXPECT_TRUE(w.is_block());
  EXPECT_TRUE(w.has_class("block"));
  EXPECT_EQ(rows(w, 60)[2], "\u2502   \u2819 Write  x.txt");
}

// Block tools: header, the tool's body, bordered.
struct BlockCase {
  const char* name;
  std::string args;
  ToolResult result;
  TranscriptLook look;
  Lines rows;  // inside the border and padding
};

Lines inner_rows(ToolWidget& w, int width, const TranscriptLook& look) {
  Lines all = rows(w, width);
  // The block's top margin.
  EXPECT_EQ(all.at(0), "");
  all.erase(all.begin());
  Lines out;
  std::string bar = look.unicode ? "\u2502" : "|";
  for (size_t i = 0; i < all.size(); ++i) {
    std::string_view r = all[i];
    EXPECT_EQ(r.substr(0, bar.size()), bar) << "row " << i << ": " << r;
    r.remove_prefix(std::min(r.size(), bar.size()));
    if (!r.empty()) r.remove_prefix(1);  // padding
    out.emplace_back(r);
  }
  // Padding rows above and below.
  EXPECT_GE(out.size(), 2u);
  if (out.size() >= 2) {
    EXPECT_EQ(out.front(), "");
    EXPECT_EQ(out.back(), "");
    out = Lines(out.begin() + 1, out.end() - 1);
  }
  return out;
}

TEST(ToolWidgetBlock, ByTool) {
  Lines bash30, bash31;
  for (int i = 1; i <= 30; ++i) bash30.push_back("  line " + std::to_string(i));
  bash31 = bash30;
  bash31.push_back("    ... (31 lines total)");
  std::string diff41 = "```diff\n--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n";
  for (int i = 4; i <= 41; ++i) diff41 += " same " + std::to_string(i) + "\n";
  diff41 += "```\nApplied.";
  Lines diff_rows{"  \u2190 Edit  x.cpp", "    1 --- a/x", "    2 +++ b/x", "    3 @@ -1,3 +1,3 @@"};
  for (int i = 4; i <= 40; ++i) diff_rows.push_back((i < 10 ? "    " : "   ") + std::to_string(i) + "  same " + std::to_string(i));
  diff_rows.push_back("    ... (41 lines total)");
  const std::string todo_full = "[\u2713] write the parser\n[\u2022] test it\n[ ] ship\n\n2 todos remaining";
  const std::string todo_ascii = "[x] write the parser\n[*] test it\n[ ] ship\n\n2 todos remaining";
  // The answers come from the status; the text stays the model's.
  ToolResult answers("The text the model reads");
  answers.status.questions = {{"Which colour?", {"Red", "Blue"}}, {"Size?", {"Large"}}};
  ToolResult dismissed("The user dismissed the question.");
  dismissed.status.dismissed = true;
  ToolResult quoted("The text the model reads");
  quoted.status.questions = {{"Use the \"fast\" path?", {"yes, \"fast\""}}, {"Status?", {}}};
  for (const auto& c : std::vector<BlockCase>{
           {"bash", R"({"command": "seq 30"})", numbered(30), FULL, [&] {
              Lines r{"  $ Bash  seq 30"};
              r.insert(r.end(), bash30.begin(), bash30.end());
              return r;
            }()},
           {"bash", R"({"command": "seq 31"})", numbered(31), ASCII, [&] {
              Lines r{"  $ Bash  seq 31"};
              r.insert(r.end(), bash31.begin(), bash31.end());
              return r;
            }()},
           {"edit", R"({"filePath": "/src/x.cpp"})", diff41, FULL, diff_rows},
           {"write", R"({"filePath": "/src/x.txt"})", "Wrote file successfully.", ASCII,
            {"  <- Write  x.txt", "    1 Wrote file successfully."}},
           {"apply_patch", "{}", "*** Begin Patch\n*** Update File: a\n-x\n+y\n*** End Patch", FULL,
            {"  \u2190 Apply Patch", "    1 *** Begin Patch", "    2 *** Update File: a", "    3 -x", "    4 +y",
             "    5 *** End Patch"}},
           {"todowrite", "{}", todo_full, FULL,
            {"  \u2713 TodoWrite", "  [\u2713] write the parser", "  [\u2022] test it", "  [ ] ship",
             "  2 todos remaining"}},
           {"todowrite", "{}", todo_ascii, ASCII,
            {"  x TodoWrite", "  [x] write the parser", "  [*] test it", "  [ ] ship", "  2 todos remaining"}},
           {"question", "{}", answers, FULL,
            {"  ? Question", "   ?  Which colour?", "    \u2713 Red, Blue", "   ?  Size?", "    \u2713 Large"}},
           {"question", "{}", answers, ASCII,
            {"  ? Question", "   ?  Which colour?", "    x Red, Blue", "   ?  Size?", "    x Large"}},
           {"question", "{}", dismissed, FULL, {"  ? Question", "  Questions dismissed"}},
           // Quotes and commas inside questions and answers, an unanswered question.
           {"question", "{}", quoted, FULL,
            {"  ? Question", "   ?  Use the \"fast\" path?", "    \u2713 yes, \"fast\"", "   ?  Status?",
             "    \u2713 Unanswered"}},
           {"question", "{}", "No questions provided", FULL, {"  ? Question", "  No questions provided"}},
           {"task", R"({"subagent_type": "explore", "description": "Find callers"})", "Callers:\n\x1b[1ma.cpp\x1b[0m",
            FULL, {"  \u2699 Task  Explore Agent \u2192 Find callers", "  Callers:", "  a.cpp"}},
           {"task", R"({"description": "Find callers"})", "done", ASCII,
            {"  * Task  General Agent -> Find callers", "  done"}},
           {"codeview", R"({"language": "markdown", "code": "# Title\n\nSome *text*."})", "shown", FULL,
            {"  \u25c8 CodeView  markdown", "Title", "\u2550\u2550\u2550\u2550\u2550", "", "Some text."}},
           {"codeview", R"({"code": ""})", "Error: nothing to show", FULL,
            {"  \u25c8 CodeView  python", "  Error: nothing to show"}},
       }) {
    for (int width : {80, 120}) {
      ToolWidget w(make_tool_call("c", c.name, c.args), std::nullopt, c.look);
      ASSERT_TRUE(w.is_block()) << c.name;
      EXPECT_TRUE(w.has_class("block"));
      w.set_result(c.result);
      EXPECT_EQ(inner_rows(w, width, c.look), c.rows) << c.name << " at " << width << ": " << c.result.text;
    }
  }
}

TEST(ToolWidgetBlock, PendingShowsOnlyTheHeader) {
  ToolWidget w(make_tool_call("c", "bash", R"({"command": "make"})"), std::nullopt, ASCII);
  EXPECT_EQ(rows(w, 40), (Lines{"", "|", "|   | Bash  make", "|"}));
  w.tick_spinner();
  EXPECT_EQ(rows(w, 40)[2], "|   / Bash  make");
  // A second result replaces the first and its rendering.
  w.set_result("first");
  EXPECT_EQ(rows(w, 40)[3], "|   first");
  w.set_result("second");
  EXPECT_EQ(rows(w, 40), (Lines{"", "|", "|   $ Bash  make", "|   second", "|"}));
}

TEST(ToolWidgetBlock, CodePanelWithTitleOrLanguage) {
  ToolWidget w(make_tool_call("c", "codeview", R"({"code": "int main() {}\n", "language": "cpp"})"), "ok", FULL);
  Lines r = rows(w, 50);
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[2], "\u2502   \u25c8 CodeView  cpp");
  EXPECT_EQ(r[3].substr(0, std::string("\u2502 \u250c\u2500 codeview \u00b7 cpp ").size()),
            "\u2502 \u250c\u2500 codeview \u00b7 cpp ");
  EXPECT_NE(r[4].find("1  int main() {}"), std::string::npos) << r[4];
  ToolWidget titled(make_tool_call("c", "codeview", R"({"code": "x = 1", "title": "Setup"})"), "ok", ASCII);
  r = rows(titled, 50);
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[2], "|   <> CodeView  python -> Setup");
  EXPECT_EQ(r[3].substr(0, 12), "| +- Setup -");
  // The panel's border takes the palette's secondary colour.
  EXPECT_NE(tui::render_styled_lines(titled, 50, 5)[3].find("[#5f87d7"), std::string::npos);
}

TEST(ToolWidgetBlock, DiffColours) {
  ToolWidget w(make_tool_call("c", "edit", R"({"filePath": "a"})"),
               "```diff\n--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n ctx\n```", FULL);
  Lines s = tui::render_styled_lines(w, 40, 10);
  auto has = [&](int row, std::string_view mark) { return s[row].find(mark) != std::string::npos; };
  // Numbers and the "---" header muted (runs of one style are merged).
  EXPECT_TRUE(has(3, "[#808080 #141414]    1 --- a[")) << s[3];
  EXPECT_TRUE(has(4, "[#808080 #141414]    2 [#fab283 #141414 b]+++ b")) << s[4];
  EXPECT_TRUE(has(5, "[#808080 #141414]    3 [#9d7cd8 #141414]@@ -1 +1 @@")) << s[5];
  EXPECT_TRUE(has(6, "[#e06c75 #141414]-old")) << s[6];
  EXPECT_TRUE(has(7, "[#7fd88f #141414]+new")) << s[7];
  EXPECT_TRUE(has(8, "[#808080 #141414]    6  ctx")) << s[8];
  EXPECT_EQ(s[1].substr(0, 17), "[#484848 #141414]");  // the left border, on the panel background
}

TEST(ToolWidgetBlock, TodoMarksCountOnlyAtTheStartOfALine) {
  ToolWidget w(make_tool_call("c", "todowrite", "{}"),
               "[\u2713] done\nnote about [\u2713] marks\n[ ] next\n1 todo remaining", FULL);
  Lines s = tui::render_styled_lines(w, 60, 8);
  EXPECT_NE(s[3].find("[#808080 #141414]  [#7fd88f #141414][\u2713] done"), std::string::npos) << s[3];
  EXPECT_NE(s[4].find("[#808080 #141414]  note about [\u2713] marks"), std::string::npos) << s[4];
  EXPECT_NE(s[5].find("[#808080 #141414]  [ ] next"), std::string::npos) << s[5];
  EXPECT_NE(s[6].find("[#808080 #141414]  [#9d7cd8 #141414]1 todo remaining"), std::string::npos) << s[6];
}

TEST(ToolWidgetBlock, OutputIsBoundedAndFreeOfEscapes) {
  // A megabyte on one line and terminal escapes in the output.
  std::string out = "\x1b[2J\x1b[H\x1b[31m" + std::string(1 << 20, 'y') + "\x1b[0m\nbell\x07\n";
  ToolWidget w(make_tool_call("c", "bash", R"({"command": "yes | head -c 1M"})"), out, FULL);
  Lines r = rows(w, 80);
  // Header, a line of 2,000 characters wrapped into 26 rows, the bell line,
  // and the padding rows.
  EXPECT_LT(r.size(), 40u);
  for (const auto& row : r) EXPECT_EQ(row.find("\x1b"), std::string::npos);
  EXPECT_NE(r[r.size() - 2].find("bell\u2407"), std::string::npos) << r[r.size() - 2];
  EXPECT_NE(r[r.size() - 3].find("y\u2026"), std::string::npos) << r[r.size() - 3];
  // The record keeps the bytes.
  EXPECT_EQ(*w.result(), out);
}

TEST(ToolWidgetBlock, AMultiLineCommandShowsItsFirstLines) {
  std::string heredoc = "cat > f <<'EOF'\\n";
  for (int i = 0; i < 300; ++i) heredoc += "row " + std::to_string(i) + "\\n";
  heredoc += "EOF";
  ToolWidget w(make_tool_call("c", "bash", "{\"command\": \"" + heredoc + "\"}"), std::nullopt, FULL);
  Lines r = rows(w, 80);
  EXPECT_EQ(r, (Lines{"", "\u2502", "\u2502   \u280b Bash  cat > f <<'EOF'", "\u2502 row 0", "\u2502 row 1", "\u2502 row 2",
                      "\u2502 row 3", "\u2502 ... (302 lines total)", "\u2502"}));
}

TEST(ToolWidget, SharesTheRecordWithTheTurn) {
  // The turn resets its map of calls every round; the widget keeps the record.
  std::weak_ptr<ToolCallRecord> watch;
  std::optional<ToolWidget> w;
  {
    auto record = make_tool_call("c1", "grep", R"({"pattern": "x"})");
    watch = record;
    w.emplace(record, std::nullopt, FULL);
  }
  EXPECT_FALSE(watch.expired());
  w->set_result(with(&ToolStatus::matches, 3, "Found 3 matches"));
  EXPECT_EQ(rows(*w, 60), (Lines{"     \u2731 Grep  \"x\" in . (3 matches)"}));
  EXPECT_EQ(w->call_id(), "c1");
  // A null record reads as an empty call rather than crashing.
  ToolWidget empty(nullptr, std::nullopt, FULL);
  EXPECT_EQ(empty.tool_name(), "?");
}

}  // namespace
}  // namespace zelkor::ui

namespace zelkor::ui {
namespace {

// A block cut at its limit opens to the whole output and closes again, with
// a click or Enter/Space; one that shows everything already does not react.
TEST(ToolWidgetBlock, ACutBlockExpandsAndCollapses) {
  ToolWidget w(make_tool_call("c", "bash", R"({"command": "seq 45"})"), std::nullopt, FULL);
  tools::ToolResult r(numbered(45));
  r.status.lines = 45;
  w.set_result(r);
  Lines collapsed = rows(w, 60);
  EXPECT_NE(std::find(collapsed.begin(), collapsed.end(), "\u2502     ... (45 lines total)"), collapsed.end());
  EXPECT_EQ(std::find(collapsed.begin(), collapsed.end(), "\u2502   line 31"), collapsed.end());
  EXPECT_TRUE(w.expandable());
  EXPECT_TRUE(w.can_focus);  // keys reach it once it has the focus

  tui::MouseEvent click;
  click.kind = tui::MouseEvent::PRESS;
  EXPECT_TRUE(w.on_mouse(click));
  EXPECT_TRUE(w.expanded());
  Lines open = rows(w, 60);
  EXPECT_EQ(open.size(), collapsed.size() + 14);  // 15 more lines, no total line
  EXPECT_NE(std::find(open.begin(), open.end(), "\u2502   line 45"), open.end());
  EXPECT_EQ(std::find(open.begin(), open.end(), "\u2502     ... (45 lines total)"), open.end());

  tui::KeyEvent enter{"enter"}, space{" "}, letter{"a"};
  EXPECT_FALSE(w.on_key(letter));  // typing goes on to the prompt
  EXPECT_TRUE(w.on_key(enter));
  EXPECT_EQ(rows(w, 60), collapsed);
  EXPECT_TRUE(w.on_key(space));
  EXPECT_EQ(rows(w, 60), open);
  // A new result starts collapsed.
  w.set_result(r);
  EXPECT_EQ(rows(w, 60), collapsed);

  // A huge output opens up to its bound and still says how long it is.
  ToolWidget huge(make_tool_call("c", "bash", R"({"command": "seq 10005"})"), tools::ToolResult(numbered(10005)), FULL);
  rows(huge, 60);
  huge.toggle();
  Lines all = rows(huge, 60);
  EXPECT_EQ(all.size(), 10000u + 5);  // margin, padding, header, the lines, the total, padding
  EXPECT_EQ(all[all.size() - 2], "\u2502     ... (10005 lines total)");

  // Short output: nothing to open; the click goes on (the transcript takes it).
  ToolWidget small(make_tool_call("c", "bash", R"({"command": "seq 3"})"), tools::ToolResult(numbered(3)), FULL);
  rows(small, 60);
  EXPECT_FALSE(small.expandable());
  EXPECT_FALSE(small.can_focus);
  EXPECT_FALSE(small.on_mouse(click));
  EXPECT_FALSE(small.on_key(enter));
}

// The conversation record keeps every result's text; a widget keeps only the
// text it draws, so a turn of many reads does not hold each file twice. What
// it shows is the same either way, and a stored result (a session shown
// again) is kept the same way as a live one.
TEST(ToolWidget, KeepsOnlyTheTextItDraws) {
  const std::string file = numbered(400);
  ToolResult read_ok = read_of(400);
  read_ok.text = file;
  ToolResult read_failed = ToolResult::error("Error: File not found: /a/gone.md\nDid you mean /a/notes.md?");
  ToolResult bash_ok(numbered(45));
  bash_ok.status.lines = 45;
  struct Case {
    const char* name;
    const char* args;
    ToolResult result;
    std::string kept;
    std::string header;  // the completed header row
  } cases[] = {
      {"read", R"({"filePath": "/a/notes.md"})", read_ok, "", "     \u2192 Read  notes.md \u00b7 400 lines"},
      {"read", R"({"filePath": "/a/gone.md"})", read_failed, read_failed.text,
       "     \u2717 Read  gone.md \u00b7 Error: File not found: /a/gone.md"},
      {"bash", R"({"command": "seq 45"})", bash_ok, bash_ok.text, "\u2502   $ Bash  seq 45"},
  };
  for (const auto& c : cases) {
    ToolWidget live(make_tool_call("c", c.name, c.args), std::nullopt, FULL);
    live.set_result(c.result);
    ToolWidget stored(make_tool_call("c", c.name, c.args), c.result, FULL);
    for (ToolWidget* w : {&live, &stored}) {
      ASSERT_TRUE(w->result()) << c.name;
      EXPECT_EQ(*w->result(), c.kept) << c.name;
      Lines r = rows(*w, 80);
      EXPECT_NE(std::find(r.begin(), r.end(), c.header), r.end()) << c.name << ": " << ::testing::PrintToString(r);
    }
  }
  // A block still opens to its whole output.
  ToolWidget block(make_tool_call("c", "bash", R"({"command": "seq 45"})"), bash_ok, FULL);
  rows(block, 60);
  block.toggle();
  Lines open = rows(block, 60);
  EXPECT_NE(std::find(open.begin(), open.end(), "\u2502   line 45"), open.end());
  // Given the bytes the conversation's record keeps, a block shares them and
  // an inline call that did its job holds none of them.
  auto record = std::make_shared<const std::string>(bash_ok.text);
  ToolWidget sharing(make_tool_call("c", "bash", R"({"command": "seq 45"})"), std::nullopt, FULL);
  sharing.set_result(bash_ok.status, record);
  EXPECT_EQ(sharing.result(), record.get());
  ToolWidget dropping(make_tool_call("c", "read", R"({"filePath": "/a/notes.md"})"), std::nullopt, FULL);
  dropping.set_result(read_ok.status, record);
  EXPECT_EQ(*dropping.result(), "");
  EXPECT_EQ(record.use_count(), 2);  // this test's and the block's
  // A failure replaced by a success drops the text it no longer draws.
  ToolWidget again(make_tool_call("c", "read", R"({"filePath": "/a/notes.md"})"), read_failed, FULL);
  again.set_result(read_ok);
  EXPECT_EQ(*again.result(), "");
  EXPECT_FALSE(again.failed());
}

// A failed call: the cross and the error colour, on the mark, the name, the
// outcome and the block's bar.
TEST(ToolWidgetBlock, AFailedCallShowsTheErrorMarkAndColour) {
  tools::ToolResult r("ls: cannot access '/nonexistent': No such file or directory\nCommand exited with code 3.");
  r.status.outcome = tools::Outcome::error;
  r.status.exit_code = 3;
  r.status.lines = 1;
  ToolWidget w(make_tool_call("c", "bash", R"({"command": "ls /nonexistent; exit 3"})"), r, FULL);
  Lines plain = rows(w, 80);
  EXPECT_EQ(plain[2], "\u2502   \u2717 Bash  ls /nonexistent; exit 3 \u00b7 exit code 3");
  std::string styled = tui::render_styled_lines(w, 80, 4)[2];
  EXPECT_EQ(styled.substr(0, 17), "[#e06c75 #141414]") << styled;  // the bar
  EXPECT_NE(styled.find("[#e06c75 #141414 b]  \u2717 Bash"), std::string::npos) << styled;
  EXPECT_NE(styled.find("[#e06c75 #141414 b] \u00b7 exit code 3"), std::string::npos) << styled;
  // The same text with a success status is drawn as one.
  r.status = {};
  w.set_result(r);
  EXPECT_EQ(rows(w, 80)[2], "\u2502   $ Bash  ls /nonexistent; exit 3");
  EXPECT_EQ(tui::render_styled_lines(w, 80, 4)[2].substr(0, 17), "[#484848 #141414]");
}

}  // namespace
}  // namespace zelkor::ui

namespace zelkor::ui {
namespace {

// In the application the transcript names the theme's slots, so a block
// takes the surface and text colours of the theme in force, and the default
// theme draws exactly what the palette gives.
TEST(ToolWidgetBlock, FollowsTheThemeInForce) {
  TranscriptLook themed = FULL;
  themed.themed = true;
  ToolResult r("a.txt\nb.txt");
  r.status.lines = 2;
  ToolWidget w(make_tool_call("c", "bash", R"({"command": "ls"})"), r, themed);
  ToolWidget plain(make_tool_call("c", "bash", R"({"command": "ls"})"), r, FULL);
  const tui::Theme dark = make_quorvane_dark(FULL_PALETTE);
  EXPECT_EQ(tui::render_styled_lines(w, 60, 6, &dark), tui::render_styled_lines(plain, 60, 6, &dark));
  tui::Theme light;
  for (const tui::Theme& t : builtin_themes(ColorDepth::TRUECOLOR))
    if (t.name == "solarized-light") light = t;
  ASSERT_EQ(light.name, "solarized-light");
  Lines s = tui::render_styled_lines(w, 60, 6, &light);
  const std::string surface = light.get(tui::ThemeSlot::SURFACE).hex();
  const std::string text = light.get(tui::ThemeSlot::FOREGROUND).hex();
  EXPECT_EQ(s[2].substr(0, 17), "[" + light.get(tui::ThemeSlot::BORDER).hex() + " " + surface + "]") << s[2];
  EXPECT_NE(s[3].find("[" + text + " " + surface + "]a.txt"), std::string::npos) << s[3];
  for (const std::string& line : s) EXPECT_EQ(line.find("#141414"), std::string::npos) << line;
}

}  // namespace
}  // namespace zelkor::ui
