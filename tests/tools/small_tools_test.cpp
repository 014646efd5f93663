#include <gtest/gtest.h>

#include <thread>

#include "core/json_text.h"
#include "support/run_async.h"
#include "tools/codeview.h"
#include "tools/question.h"
#include "tools/set_title.h"
#include "tools/task.h"
#include "tools/todowrite.h"

using namespace zelkor::tools::detail;

using namespace zelkor::tools;
using zelkor::testing::run_on_loop;

namespace {

// A session's side of a todowrite call: its own list, Unicode marks.
struct Marks : ::testing::Test {
  Marks() {
    // The context holds the list by shared pointer, so copying a context does not copy the list.
    context.todos = std::make_shared<TodoList>();
    context.marks = StatusMarks{"\u2713", "\u2022"};
  }
  std::string write(const Json& args) { return _todowrite_execute(args, context); }
  Json current() const { return context.todos->items(); }
  ToolContext context;
};

// Takes the array as JSON text and wraps it in the object the tool expects.
Json todos(const char* items) { return Json{{"todos", Json::parse(items)}}; }

}  // namespace

TEST_F(Marks, TodowriteChecklist) {
  struct Case {
    const char* items;
    const char* answer;
  } cases[] = {
      {R"([{"content": "Write tests", "status": "completed"}, {"content": "Fix bug", "status": "in_progress"},
           {"content": "Deploy", "status": "pending"}])",
       "[\u2713] Write tests\n[\u2022] Fix bug\n[ ] Deploy\n\n2 todos remaining"},
      {R"([{"content": "a", "status": "completed"}])", "[\u2713] a\n\n0 todos remaining"},
      {R"([{"content": "a", "status": "cancelled"}])", "[ ] a\n\n1 todo remaining"},
      {R"([{"content": "no status"}, {"status": "completed"}])", "[ ] no status\n[\u2713] \n\n1 todo remaining"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(todos(c.items)), c.answer) << c.items;

  // The marks are read from the context at each call, so the change shows in the next answer.
  context.marks = StatusMarks{"x", "*"};
  EXPECT_EQ(write(todos(R"([{"content": "a", "status": "completed"}, {"content": "b", "status": "in_progress"}])")),
            "[x] a\n[*] b\n\n1 todo remaining");
}

TEST_F(Marks, TodowriteListState) {
  write(todos(R"([{"content": "keep", "status": "pending", "extra": 1}])"));
  // An empty array gets this answer but does not empty the list: the item stored before is still
  // there below. Emptying takes clear().
  EXPECT_EQ(write(todos("[]")), "No tasks yet.");
  Json items = current();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["extra"], 1);  // other members are kept
  // A copy: changing it leaves the current list alone.
  items[0]["content"] = "changed";
  EXPECT_EQ(current()[0]["content"], "keep");
  // An item that is not an object fails and leaves the list as it was.
  EXPECT_THROW(write(todos(R"([{"content": "new"}, "text"])")), std::invalid_argument);
  // The first item of the failed call was well formed, so still finding "keep" shows that no item
  // is stored until the whole array has passed.
  EXPECT_EQ(current()[0]["content"], "keep");
  context.todos->set(Json::parse(R"([{"content": "restored", "status": "completed"}])"));
  EXPECT_EQ(current()[0]["content"], "restored");
  context.todos->clear();
  EXPECT_TRUE(current().empty());
}

TEST_F(Marks, EachSessionKeepsItsOwnList) {
  // Switching sessions switches lists; a call without a list stores nothing.
  ToolContext other = context;
  // The copied context still points to the first list. Without a list of its own, the second write
  // would replace the first session's items.
  other.todos = std::make_shared<TodoList>();
  write(todos(R"([{"content": "first session", "status": "pending"}])"));
  EXPECT_EQ(_todowrite_execute(todos(R"([{"content": "second", "status": "completed"}])"), other),
            "[\u2713] second\n\n0 todos remaining");
  EXPECT_EQ(current()[0]["content"], "first session");
  EXPECT_EQ(other.todos->items()[0]["content"], "second");
  ToolContext none;
  EXPECT_EQ(_todowrite_execute(todos(R"([{"content": "a", "status": "pending"}])"), none),
            "[ ] a\n\n1 todo remaining");
}

TEST(QuestionTool, Formats) {
  // The gaps are deliberate: an option without a label shows as nothing after the comma, an empty
  // option list drops the "Options" line, and an empty object shows as a bare "Q: ".
  Json qs = Json::parse(R"([{"question": "Which DB?", "options": [{"label": "pg"}, {"description": "no label"}]},
                            {"question": "Name?", "options": []}, {}])");
  EXPECT_EQ(format_questions_without_callback(qs),
            "Q: Which DB?\nOptions: pg, \n\nQ: Name?\n\nQ: \n\n(User interaction not available in terminal mode)");
  // Three questions but two answers: the first joins its choices with a comma, the empty second
  // becomes "Unanswered", and the third has no entry and is left out.
  EXPECT_EQ(format_question_answers(qs, {{"a", "b"}, {}}),
            "User has answered your questions: \"Which DB?\"=a, b, \"Name?\"=Unanswered. You can now continue with "
            "the user's answers in mind.");
  // Surplus answers are ignored.
  EXPECT_EQ(format_question_answers(Json::parse(R"([{"question": "Q"}])"), {{"x"}, {"y"}}),
            "User has answered your questions: \"Q\"=x. You can now continue with the user's answers in mind.");
}

// No questions, whether missing or an empty array, is an ordinary answer; a question that is not
// an object is an exception.
TEST(QuestionTool, EmptyAndMalformed) {
  EXPECT_EQ(run_on_loop(_question_execute(Json::object(), {})).text, "No questions provided");
  EXPECT_EQ(run_on_loop(_question_execute(Json{{"questions", Json::array()}}, {})).text, "No questions provided");
  EXPECT_THROW(run_on_loop(_question_execute(Json{{"questions", Json::array({"text"})}}, {})), std::invalid_argument);
}

TEST(TaskTool, Marker) {
  Json args = Json::parse(R"({"description": "Find routes", "prompt": "List all HTTP routes", "subagent_type": "explore"})");
  // The marker is compared as text, so the order of its members and the blanks after colons and
  // commas are fixed too.
  std::string marker = _task_execute(args, nullptr).text;
  EXPECT_EQ(marker,
            R"({"__subagent__": true, "subagent_type": "explore", "description": "Find routes", "prompt": "List all HTTP routes"})");
  auto request = parse_subagent_marker(marker);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->prompt, "List all HTTP routes");

  EXPECT_EQ(_task_execute(Json::parse(R"({"prompt": "caf\u00e9"})"), nullptr).text,
            R"({"__subagent__": true, "subagent_type": "explore", "description": "sub-agent task", "prompt": "caf\u00e9"})");
  EXPECT_EQ(_task_execute(Json::parse(R"({"prompt": ""})"), nullptr).text, "Error: prompt is required");

  // Text that is not JSON, JSON that is not an object, a false flag or a missing subagent_type all
  // mean "not a marker"; none of them is an error.
  for (const char* not_marker : {"plain text", R"({"__subagent__": false, "subagent_type": "a", "prompt": "b", "description": "c"})",
                                 R"({"__subagent__": true, "prompt": "b", "description": "c"})", "[1]"})
    EXPECT_FALSE(parse_subagent_marker(not_marker)) << not_marker;
}

TEST(TaskTool, SubagentRegistry) {
  SubagentRegistry registry;
  auto register_subagent = [&](auto&&... a) { registry.register_subagent(a...); };
  auto cancel_all_subagents = [&](const std::string& parent) { return registry.cancel_all_subagents(parent); };
  auto get_subagent = [&](const std::string& id) { return registry.get_subagent(id); };
  auto cancel_subagent = [&](const std::string& id) { registry.cancel_subagent(id); };
  auto complete_subagent = [&](const std::string& id, const std::string& text) { registry.complete_subagent(id, text); };
  auto fail_subagent = [&](const std::string& id, const std::string& error) { registry.fail_subagent(id, error); };
  register_subagent("s1", "parent", "explore");
  register_subagent("s2", "parent", "general");
  register_subagent("s3", "other", "explore");
  // Returns the ids it has just cancelled, and touches only children of the given parent.
  EXPECT_EQ(cancel_all_subagents("parent"), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(get_subagent("s1")->status, "cancelled");
  EXPECT_EQ(get_subagent("s3")->status, "running");
  // s1 and s2 are still registered but no longer running, so a second call has nothing to report.
  EXPECT_TRUE(cancel_all_subagents("parent").empty());
  // Unlike cancel_all_subagents, which only changes the status, this removes the entry.
  cancel_subagent("s1");
  cancel_subagent("s2");
  EXPECT_FALSE(get_subagent("s1"));
  complete_subagent("unknown", "text");  // nothing to do
  fail_subagent("s3", "error");
  EXPECT_FALSE(get_subagent("s3"));

  // Many threads at once: every entry lands and leaves.
  std::vector<std::thread> threads;
  // Eight threads add and remove 200 entries each, under ids such as "3:17" that no two threads
  // share. The index t is captured by value, because the loop goes on changing it while the
  // threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &registry] {
      for (int i = 0; i < 200; ++i) {
        std::string id = std::to_string(t) + ":" + std::to_string(i);
        registry.register_subagent(id, "p", "general");
        // No entry has this parent, so the call competes with the other threads without changing
        // their entries.
        registry.cancel_all_subagents("nobody");
        registry.complete_subagent(id, "");
      }
    });
  // Join before the check, as the threads use registry by reference until they end.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(get_subagent("0:0"));
}

// The count is the number of newlines plus one, so a final newline adds a line: "a\nb\nc\n" gives
// 4. An empty language falls back to python, and an empty title is left out.
TEST(CodeviewTool, Answers) {
  struct Case {
    const char* args;
    const char* answer;
  } cases[] = {
      {R"({"code": "a\nb\nc"})", "Code displayed: 3 line(s) of python."},
      {R"({"code": "a\nb\nc\n"})", "Code displayed: 4 line(s) of python."},
      {R"({"code": "fn main() {}", "language": "rust", "title": "main"})", "Code displayed: 1 line(s) of rust (main)."},
      {R"({"code": "x", "language": "", "title": ""})", "Code displayed: 1 line(s) of python."},
      {R"({"code": ""})", "No code provided to display."},
  };
  for (const auto& c : cases) EXPECT_EQ(_codeview_execute(Json::parse(c.args)), c.answer) << c.args;
}

TEST(SetTitleTool, TitlesAndTheSessionHook) {
  ToolContext context;
  auto set_title = [&](const Json& args) { return _set_title_execute(args, context).text; };
  EXPECT_EQ(set_title(Json::parse(R"({"title": "  Refactor the parser  "})")),
            "Title updated to: Refactor the parser");
  EXPECT_EQ(set_title(Json::parse(R"({"title": " \n "})")), "Error: title cannot be empty");
  std::string hundred(100, 'a');
  // Over 80 characters, a title keeps its first 77 and gains three dots, which makes 80 again.
  EXPECT_EQ(set_title(Json{{"title", hundred}}), "Title updated to: " + std::string(77, 'a') + "...");
  // Characters, not bytes, are counted.
  std::string accented;
  // Each of these characters takes two bytes, so the title is 80 characters in 160 bytes and stays
  // whole. One more character cuts it to 77 * 2 + 3 = 157 bytes.
  for (int i = 0; i < 80; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(clean_title(accented), accented);
  EXPECT_EQ(clean_title(accented + "x").size(), 77u * 2 + 3);

  // With a session id the context's hook does the renaming.
  EXPECT_EQ(set_title(Json::parse(R"({"title": "T", "session_id": "abc"})")),
            "Error saving session title: session storage is not available");
  std::string seen;
  // Records what the hook receives. The title arrives already trimmed, and the text the hook
  // returns becomes the tool's answer.
  context.rename_session = [&](const std::string& id, const std::string& title) {
    seen = id + "|" + title;
    return "Title updated to: 2026-12-14 09:05 - " + title;
  };
  EXPECT_EQ(set_title(Json::parse(R"({"title": " Fix tests ", "session_id": "abc"})")),
            "Title updated to: 2026-12-14 09:05 - Fix tests");
  EXPECT_EQ(seen, "abc|Fix tests");
}

TEST(BuildToolTable, RegistersTheToolCoreModulesInTableOrder) {
  const ToolTable table = build_tool_table();
  std::vector<std::string> mine;
  // Picks these five names out in the table's own order, so other tools may stand between them
  // without breaking the comparison.
  for (const auto& t : table.records())
    if (t.name == "todowrite" || t.name == "question" || t.name == "task" || t.name == "codeview" ||
        t.name == "set_title")
      mine.push_back(t.name);
  EXPECT_EQ(mine, (std::vector<std::string>{"todowrite", "question", "task", "codeview", "set_title"}));
  // Covers every record in the table, so a newly registered tool must also have a description and
  // a closed object schema.
  for (const auto& t : table.records()) {
    EXPECT_FALSE(t.description.empty()) << t.name;
    EXPECT_EQ(t.parameters["type"], "object") << t.name;
    EXPECT_EQ(t.parameters["additionalProperties"], false) << t.name;
  }
  const ToolRecord* todo = table.find_tool("todowrite");
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->description.rfind("Create and maintain a structured task list for the current coding session.", 0), 0u);
  EXPECT_NE(todo->description.find("When in doubt, use it."), std::string::npos);
  for (const char* section : {"## When to use", "## When NOT to use", "## States", "## Rules", "## Examples"})
    EXPECT_NE(todo->description.find(section), std::string::npos) << section;
  EXPECT_TRUE(table.find_tool("task")->takes_abort);
  EXPECT_TRUE(table.find_tool("question")->loop_execute);
}
