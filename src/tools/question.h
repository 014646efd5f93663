#pragma once
// The question tool: multiple-choice questions for the user. The tool only
// formats; the asking is done by the caller's `ask` callback (see
// tools/dispatch.h). It runs on the event loop, without a time limit.
#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "tools/dispatch.h"

namespace zelkor::tools {

/// The text given when nobody can answer: "Q: ...\nOptions: ..." blocks.
std::string format_questions_without_callback(const Json& questions);
/// The same as a result: the questions as data, none answered.
ToolResult questions_without_callback(const Json& questions);
/// Each question with the answers given (`answers` null: none).
std::vector<QuestionAnswer> question_answers(const Json& questions, const Answers* answers);
/// "User has answered your questions: "Q"=a, b. You can now continue ..."
std::string format_question_answers(const Json& questions, const Answers& answers);

void register_question_tool(ToolTable& table);

// Entry points inside the layer, also called by its tests.
namespace detail {

/// Asks through `ask` (or, without one, lists the questions as text) and
/// answers with what the user chose. Throws std::invalid_argument for a
/// question that is not an object; failures of `ask` pass through.
asio::awaitable<ToolResult> _question_execute(Json args, AskFn ask);

}  // namespace detail

}  // namespace zelkor::tools
