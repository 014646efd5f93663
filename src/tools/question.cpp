/*
 * Turns a list of questions and the user's answers into two parallel forms: text for the model and
 * question records in the result's status. Both executors share the same path: take the list out
 * of the arguments, stop with an error if it is empty, reject items that are not objects, then
 * format. The coroutine also awaits `ask` and tells a dismissal from an answer; the blocking
 * executor can only list the questions.
 */
#include "tools/question.h"

#include <stdexcept>

#include "text/quoted.h"

namespace zelkor::tools {
namespace {

// An absent or null member gives empty text, and a value that is not a string is rendered rather
// than rejected. The schema requires no member inside a question, so the formatters rely on this.
std::string member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : text::value_text(*it);
}

void check_items(const Json& questions) {
  for (const auto& q : questions)
    if (!q.is_object())
      throw std::invalid_argument("each question must be an object, got " + text::quoted_value(q, 200));
}

// A missing or non-array "questions" becomes an empty array, so callers have one case to test and
// answer with "No questions provided".
Json question_list(const Json& args) {
  if (auto it = args.find("questions"); it != args.end() && it->is_array()) return *it;
  return Json::array();
}

Json parameters() {
  return Json::parse(R"json({
    "type": "object",
    "properties": {
      "questions": {
        "type": "array",
        "items": {
          "type": "object",
          "properties": {
            "question": {"type": "string"},
            "header": {"type": "string"},
            "options": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {"label": {"type": "string"}, "description": {"type": "string"}}
              }
            },
            "multiple": {"type": "boolean"}
          }
        }
      }
    },
    "required": ["questions"],
    "additionalProperties": false
  })json");
}

}  // namespace

ToolResult questions_without_callback(const Json& questions) {
  // Nobody could answer: the questions are listed, none answered.
  ToolResult result(format_questions_without_callback(questions));
  result.status.questions = question_answers(questions, nullptr);
  return result;
}

std::string format_questions_without_callback(const Json& questions) {
  std::string out;
  for (const auto& q : questions) {
    if (!out.empty()) out += "\n\n";
    out += "Q: " + member_text(q, "question");
    auto opts = q.find("options");
    // The options line appears only for a non-empty array: labels "red" and "blue" give "Options:
    // red, blue". Descriptions are left out of this text.
    if (opts != q.end() && opts->is_array() && !opts->empty()) {
      out += "\nOptions: ";
      bool first = true;
      for (const auto& o : *opts) {
        if (!first) out += ", ";
        first = false;
        out += member_text(o, "label");
      }
    }
  }
  return out + "\n\n(User interaction not available in terminal mode)";
}

std::string format_question_answers(const Json& questions, const Answers& answers) {
  std::string pairs;
  // Answers pair with questions by position, and the shorter list sets the end. Answers {red,
  // blue} and {} give "Color?"=red, blue, "Size?"=Unanswered.
  size_t n = std::min(questions.size(), answers.size());
  for (size_t i = 0; i < n; ++i) {
    if (i) pairs += ", ";
    pairs += "\"" + member_text(questions[i], "question") + "\"=";
    const auto& entry = answers[i];
    if (entry.empty()) {
      pairs += "Unanswered";
    } else {
      for (size_t k = 0; k < entry.size(); ++k) {
        if (k) pairs += ", ";
        pairs += entry[k];
      }
    }
  }
  return "User has answered your questions: " + pairs + ". You can now continue with the user's answers in mind.";
}

std::vector<QuestionAnswer> question_answers(const Json& questions, const Answers* answers) {
  std::vector<QuestionAnswer> out;
  // A null `answers` still yields a record for each question, with its answers empty; a given list
  // cuts the records to the shorter length.
  size_t n = answers ? std::min(questions.size(), answers->size()) : questions.size();
  for (size_t i = 0; i < n; ++i) {
    QuestionAnswer qa;
    qa.question = member_text(questions[i], "question");
    if (answers) qa.answers = (*answers)[i];
    out.push_back(std::move(qa));
  }
  return out;
}

// Both parameters are taken by value so that they live in the coroutine frame across the await;
// references could dangle by the time it resumes.
asio::awaitable<ToolResult> detail::_question_execute(Json args, AskFn ask) {
  Json questions = question_list(args);
  if (questions.empty()) co_return ToolResult::error("No questions provided");
  check_items(questions);
  if (!ask) co_return questions_without_callback(questions);
  std::optional<Answers> answers = co_await ask(questions);
  ToolResult result;
  // No value means dismissed, which differs from an answer list with empty entries: only the
  // former sets the dismissed flag.
  if (!answers) {
    result.text = "The user dismissed the question.";
    result.status.questions = question_answers(questions, nullptr);
    result.status.dismissed = true;
  } else {
    result.text = format_question_answers(questions, *answers);
    result.status.questions = question_answers(questions, &*answers);
  }
  co_return result;
}

void register_question_tool(ToolTable& table) {
  // Callers without an event loop and without a callback get the text form.
  table.register_abort_tool("question", "Ask the user a question with multiple choice options.", parameters(),
            [](const Json& args, const AbortFlag*) -> ToolResult {
              Json questions = question_list(args);
              if (questions.empty()) return ToolResult::error("No questions provided");
              check_items(questions);
              return questions_without_callback(questions);
            },
            false);
  // Must follow the registration above, since setting a loop executor for an unregistered name
  // throws.
  table.set_loop_executor("question", std::make_shared<const LoopExecutor>(LoopExecutor{
                                          [](const Json& args, const AskFn& ask) { return detail::_question_execute(args, ask); }}));
}

}  // namespace zelkor::tools
