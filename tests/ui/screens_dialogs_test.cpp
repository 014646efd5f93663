// The copy, help and question dialogs as a user meets them.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "screens_support.h"
#include "ui/screens/copy_dialog.h"
#include "ui/commands/slash_commands.h"
#include "ui/screens/help_dialog.h"
#include "ui/screens/question_dialog.h"

namespace zelkor::ui {
namespace {

using testing::ScreenHost;
using Answers = std::optional<QuestionAnswers>;

TEST(CopyDialog, PreviewsAreCutAt50Characters) {
  std::string fifty(50, 'a');
  EXPECT_EQ(CopyScreen::preview(fifty), fifty);
  EXPECT_EQ(CopyScreen::preview(fifty + "b"), fifty + "...");
  EXPECT_EQ(CopyScreen::preview("  two\nlines  "), "two lines");
  EXPECT_EQ(CopyScreen::preview(std::string(60, 'x') + "\u00e9"), std::string(50, 'x') + "...");
}

TEST(CopyDialog, OpensOnTheNewestAnswerAndCopiesItsFullText) {
  std::vector<api::Message> messages;
  for (int i = 1; i <= 12; ++i) {
    messages.push_back(api::Message::user("question " + std::to_string(i)));
    api::Message a = api::Message::make(api::RoleKind::assistant, "answer " + std::to_string(i));
    messages.push_back(a);
  }
  messages.back().content = "answer 12 with a long text " + std::string(80, 'z');
  ScreenHost h(80, 30);
  auto* p = h.show(std::make_unique<CopyScreen>(messages));
  messages.clear();  // the dialog holds its own copies
  EXPECT_EQ(p->list().window.offset, 3u);
  std::string s = h.screen_text();
  EXPECT_EQ(s.find("answer 3 "), std::string::npos) << s;
  EXPECT_NE(s.find("    answer 4 "), std::string::npos) << s;
  EXPECT_NE(s.find(" >  answer 12 with a long text zzzzzzzzzzzzzzzzzzzzzz"), std::string::npos) << s;
  EXPECT_EQ(s.find("question"), std::string::npos) << s;
  EXPECT_NE(s.find(" Select message to copy "), std::string::npos) << s;
  h.key("enter");
  EXPECT_EQ(h.get<int>(), 11);
  EXPECT_EQ(h.app.last_clipboard(), "answer 12 with a long text " + std::string(80, 'z'));
}

TEST(CopyDialog, MovesAndCancels) {
  std::vector<api::Message> messages;
  for (int i = 1; i <= 3; ++i) messages.push_back(api::Message::make(api::RoleKind::assistant, "a" + std::to_string(i)));
  ScreenHost h(80, 30);
  h.show(std::make_unique<CopyScreen>(messages));
  h.keys({"up", "up", "up", "enter"});
  EXPECT_EQ(h.get<int>(), 0);
  EXPECT_EQ(h.app.last_clipboard(), "a1");

  // Answers that hold only tool calls have nothing to copy: no blank rows.
  api::Message calls_only = api::Message::make(api::RoleKind::assistant, "");
  calls_only.tool_calls = std::vector<api::ToolCall>{};
  api::Message blank = api::Message::make(api::RoleKind::assistant, "  \n");
  messages.insert(messages.begin() + 1, {calls_only, api::Message::tool("c1", "ok"), blank});
  ScreenHost t(80, 30);
  auto* p = t.show(std::make_unique<CopyScreen>(messages));
  EXPECT_EQ(p->list().window.count, 3u);
  t.keys({"up", "enter"});
  EXPECT_EQ(t.app.last_clipboard(), "a2");

  ScreenHost e(80, 30);
  e.show(std::make_unique<CopyScreen>(std::vector<api::Message>{api::Message::user("only a prompt")}));
  EXPECT_NE(e.screen_text().find(" No messages yet "), std::string::npos);
  e.key("enter");
  EXPECT_EQ(e.get<int>(), -1);
  EXPECT_EQ(e.app.last_clipboard(), "");
}

TEST(HelpDialog, PagesComeFromTheBindingsAndTheCommandTable) {
  // The bindings as an application declares them: two keys of one action
  // share a row, hidden ones and "noop" are left out, unknown actions keep
  // their label.
  std::vector<tui::Binding> bindings = {
      {"ctrl+n", "new_session", "New"},        {"ctrl+p", "open_menu", "Theme"},
      {"ctrl+t", "open_menu", "Theme"},        {"ctrl+c", "noop", "Copy", false},
      {"pageup", "scroll_up", "Up", false},    {"f7", "some_new_action", "Brand new"},
      {"escape", "abort", "Stop"},
  };
  HelpPages pages = help_pages(bindings, SLASH_COMMANDS);
  std::vector<HelpRow> all;
  for (const auto& p : pages) {
    EXPECT_LE(p.size(), HELP_ROWS_PER_PAGE);
    all.insert(all.end(), p.begin(), p.end());
  }
  auto has = [&](const std::string& key, const std::string& description) {
    return std::find(all.begin(), all.end(), HelpRow{key, description}) != all.end();
  };
  EXPECT_TRUE(has("Ctrl+N", "New session"));
  EXPECT_TRUE(has("Ctrl+P, Ctrl+T", "Theme menu"));
  EXPECT_TRUE(has("F7", "Brand new"));
  EXPECT_TRUE(has("Esc", "Stop generation"));
  EXPECT_TRUE(has("Shift+Enter", "New line (also Alt+Enter, Ctrl+J)"));
  for (const auto& r : all) EXPECT_NE(r.key, "PgUp") << "hidden binding listed";
  // Every slash command is listed, by the table.
  for (const SlashCommand& c : SLASH_COMMANDS)
    EXPECT_TRUE(has("/" + std::string(c.name), std::string(c.description))) << c.name;
  EXPECT_EQ(all.front(), (HelpRow{"Ctrl+N", "New session"}));

  // In a browser, keys the browser keeps give way to their command.
  HelpPages web = help_pages(bindings, SLASH_COMMANDS, true);
  EXPECT_EQ(web.front().front(), (HelpRow{"/new", "New session"}));
  EXPECT_EQ(web.front()[1], (HelpRow{"Ctrl+P, /theme", "Theme menu"}));

  EXPECT_EQ(help_key_name("ctrl+shift+up"), "Ctrl+Shift+Up");
  EXPECT_EQ(help_key_name("pagedown"), "PgDn");
  EXPECT_EQ(help_key_name("ctrl++"), "Ctrl++");
}

TEST(HelpDialog, ShowsEveryRowOfAPageAndTurnsPagesWithF1) {
  ScreenHost h(90, 30);
  HelpPages pages = help_pages({{"ctrl+n", "new_session", "New"}}, SLASH_COMMANDS);
  ASSERT_GE(pages.size(), 2u);
  auto* p = h.show(std::make_unique<HelpScreen>(pages));
  std::string s = h.screen_text();
  std::string count = std::to_string(pages.size());
  EXPECT_NE(s.find("  1/" + count + "  \u00b7  F1 next  \u00b7  Esc exit"), std::string::npos) << s;
  for (const HelpRow& r : pages[0]) EXPECT_NE(s.find(HelpScreen::row_text(r)), std::string::npos) << r.key << "\n" << s;
  EXPECT_EQ(HelpScreen::row_text(pages[0][0]), " Ctrl+N         New session");
  h.key("f1");
  s = h.screen_text();
  EXPECT_NE(s.find("2/" + count), std::string::npos) << s;
  for (const HelpRow& r : pages[1]) EXPECT_NE(s.find(HelpScreen::row_text(r)), std::string::npos) << r.key << "\n" << s;
  EXPECT_EQ(s.find("Ctrl+N"), std::string::npos) << s;
  for (size_t i = 1; i < pages.size(); ++i) h.key("f1");
  EXPECT_EQ(p->page(), 0u);
  EXPECT_NE(h.screen_text().find("1/" + count), std::string::npos);
  h.key("escape");
  EXPECT_TRUE(h.closed);
}

TEST(HelpDialog, CustomCommandsFollowTheSlashCommands) {
  std::vector<HelpRow> custom{{"/review", "Review the diff"}, {"/git:log", "Summarise the log"}};
  HelpPages pages = help_pages({}, SLASH_COMMANDS, false, HELP_ROWS_PER_PAGE, custom);
  std::vector<HelpRow> all;
  for (const auto& p : pages) all.insert(all.end(), p.begin(), p.end());
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[all.size() - 3].key, "/exit");
  EXPECT_EQ(all[all.size() - 2], custom[0]);
  EXPECT_EQ(all.back(), custom[1]);
}

Question q(std::string text, std::vector<std::string> labels, bool multiple = false, bool custom = true,
           std::string header = {}) {
  Question out{std::move(text), std::move(header), {}, multiple, custom};
  for (auto& l : labels) out.options.push_back({l, {}});
  return out;
}

TEST(QuestionDialog, ADigitChoosesAtOnce) {
  ScreenHost h(90, 30);
  auto* p = h.show(std::make_unique<QuestionScreen>(std::vector<Question>{q("Which one?", {"A", "B"})}));
  EXPECT_EQ(p->body_text(),
            "Which one?\n\n> 1. A\n  2. B\n  3. Type your own answer\n\n\u2191\u2193 select | enter confirm | esc dismiss");
  h.type("2");
  ASSERT_TRUE(h.closed);
  EXPECT_EQ(h.get<Answers>(), (QuestionAnswers{{"B"}}));
}

TEST(QuestionDialog, ACustomAnswerIsTrimmedAndAnEmptyOneIsNoAnswer) {
  for (const char* typed : {"  my own  ", ""}) {
    ScreenHost h(90, 30);
    auto* p = h.show(std::make_unique<QuestionScreen>(std::vector<Question>{q("Which one?", {"A", "B"})}));
    h.keys({"down", "down"});
    EXPECT_NE(p->body_text().find("Type your answer above, then press Enter to confirm"), std::string::npos);
    EXPECT_NE(h.screen_text().find("Type your answer..."), std::string::npos) << h.screen_text();
    h.key("enter");  // opens the entry for typing
    EXPECT_TRUE(p->editing());
    h.type(typed);
    h.key("enter");
    ASSERT_TRUE(h.closed) << typed;
    if (*typed)
      EXPECT_EQ(h.get<Answers>(), (QuestionAnswers{{"my own"}}));
    else
      EXPECT_EQ(h.get<Answers>(), (QuestionAnswers{{}}));
  }
}

TEST(QuestionDialog, TypingOnTheCustomEntryChoosesIt) {
  ScreenHost h(90, 30);
  auto* p = h.show(std::make_unique<QuestionScreen>(std::vector<Question>{q("Which one?", {"A"})}));
  h.type("2");  // the custom entry: its field opens
  EXPECT_TRUE(p->editing());
  h.type("12 apples");  // digits are text now
  EXPECT_NE(p->body_text().find("     12 apples"), std::string::npos) << p->body_text();
  h.key("up");  // ignored while editing
  EXPECT_TRUE(p->editing());
  h.key("enter");
  EXPECT_EQ(h.get<Answers>(), (QuestionAnswers{{"12 apples"}}));
}

TEST(QuestionDialog, WithoutCustomAnswersNoExtraEntryAndNoExtraDigit) {
  ScreenHost h(90, 30);
  auto* p = h.show(std::make_unique<QuestionScreen>(std::vector<Question>{q("Pick", {"A", "B"}, false, false)}));
  EXPECT_EQ(p->body_text().find("Type your own answer"), std::string::npos);
  h.type("3");
  EXPECT_FALSE(h.closed);
  h.keys({"down", "down", "down", "enter"});
  EXPECT_EQ(h.get<Answers>(), (QuestionAnswers{{"B"}}));
}

TEST(QuestionDialog, TwoQuestionsCountAndAnswerInOrder) {
  ScreenHost h(90, 30);
  auto* p = h.show(std::make_unique<QuestionScreen>(std::vector<Question>{
      q("First?", {"A", "B"}, false, true, "Setup"), q("Second?", {"C", "D"}, false, true, "Style")}));
  EXPECT_EQ(p->body_text().rfind("Setup  (1/2)\nFirst?\n", 0), 0u) << p->body_text();
  h.type("1");
  EXPECT_EQ(p->body_text().rfind("Style  (2/2)\nSecond?\n", 0), 0u) << p->body_text();
  h.keys({"down", "enter"});
  EXPECT_EQ(h.get<Answers>(), (QuestionAnswers{{"A"}, {"D"}}));
}

TEST(QuestionDialog, MultipleChoiceTogglesAndEnterConfirms) {
  ScreenHost h(90, 30);
  auto* p = h.show(std::make_unique<QuestionScreen>(
      std::vector<Question>{q("Which?", {"A", "B", "C"}, true), q("Then?", {"X", "Y"})}));
  EXPECT_NE(p->body_text().find("(select all that apply)"), std::string::npos);
  h.type("3");  // C marked, cursor on it
  h.key("up");
  h.type(" ");  // B marked
  h.type("3");  // C unmarked
  h.type("1");
  EXPECT_NE(p->body_text().find("> 1. [x] A\n  2. [x] B\n  3. [ ] C\n  4. [ ] Type your own answer"),
            std::string::npos)
      << p->body_text();
  h.key("down");
  h.key("down");
  h.key("down");  // the custom entry: its field opens
  h.type("  extra  ");
  EXPECT_NE(p->body_text().find("4. [x] Type your own answer\n     "), std::string::npos) << p->body_text();
  h.key("enter");  // confirms, the custom text stays chosen
  EXPECT_EQ(p->current(), 1u);
  h.type("2");
  EXPECT_EQ(h.get<Answers>(), (QuestionAnswers{{"A", "B", "extra"}, {"Y"}}));
}

TEST(QuestionDialog, EscapeDismissesAndRecordsFromTheToolAreRead) {
  auto qs = questions_from_json(nlohmann::ordered_json::parse(
      R"([{"question": "Q?", "header": "H", "options": [{"label": "L", "description": "D"}], "custom": false}, 42])"));
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].options[0].description, "D");
  EXPECT_FALSE(qs[0].custom);
  EXPECT_EQ(qs[1].question, "42");
  EXPECT_TRUE(qs[1].options.empty());
  ScreenHost h(90, 30);
  auto* p = h.show(std::make_unique<QuestionScreen>(qs));
  EXPECT_NE(p->body_text().find("> 1. L\n     D\n"), std::string::npos) << p->body_text();
  h.key("escape");
  EXPECT_EQ(h.get<Answers>(), std::nullopt);
}

}  // namespace
}  // namespace zelkor::ui

namespace zelkor::ui {
namespace {

TEST(QuestionDialog, TheBodyFitsItsTextAndALongOneStaysWithinTheScreen) {
  Question one{"Which database?", "Storage", {{"PostgreSQL", "relational"}, {"SQLite", "a file"}}, false, true};
  ScreenHost h(90, 30);
  h.show(std::make_unique<QuestionScreen>(std::vector<Question>{one, one}));
  std::string s = h.screen_text();
  EXPECT_NE(s.find("\u2191\u2193 select | enter confirm | esc dismiss"), std::string::npos) << s;
  EXPECT_NE(s.find("3. Type your own answer"), std::string::npos) << s;

  Question many{"Pick one", "", {}, false, true};
  for (int i = 0; i < 40; ++i) many.options.push_back({"option " + std::to_string(i), ""});
  ScreenHost l(90, 30);
  l.show(std::make_unique<QuestionScreen>(std::vector<Question>{many}));
  auto rows = l.app.snapshot();
  int used = 0;
  for (const auto& r : rows) used += r.find("\u2502") != std::string::npos || r.find("\u2500") != std::string::npos;
  EXPECT_LE(used, 24) << l.screen_text();  // 80 % of 30 rows
}

}  // namespace
}  // namespace zelkor::ui
