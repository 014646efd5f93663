/*
 * Implements the two JSON forms of a run's report behind the RunReport interface. One class
 * gathers the last round's text and all tool calls in memory and writes a single object when the
 * run ends; the other keeps no history and writes a line for each event it handles. Both take tool
 * names, arguments and summaries from the shared helpers at the bottom, so a call reads the same
 * in either form. Finished text leaves through the WriteFn given at construction.
 */
#include "cli/run_report.h"

#include <nlohmann/json.hpp>

#include "cli/json_line.h"
#include "text/lines.h"
#include "tools/args.h"
#include "tools/presentation.h"

namespace zelkor::cli {
namespace {

// The longest start of `text` of at most `limit` bytes that does not cut a
// UTF-8 character.
std::string_view utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Nothing is written before end(), so that call must come last and once for the output to be one
// object.
class JsonReport : public RunReport {
 public:
  JsonReport(tools::ToolTablePtr tools, WriteFn write) : tools_(std::move(tools)), write_(std::move(write)) {}

  // Each round starts the answer afresh, so text that came before a round of tool calls is dropped
  // and the final answer is that of the last round.
  void begin_round() override { answer_.clear(); }
  void text(std::string_view fragment) override { answer_ += fragment; }
  void tools_started(const std::vector<api::ToolCall>& calls) override {
    // The calls are copied because they are needed again in end(), and their order here is the
    // order of the "tool_calls" array, whatever order the results come in.
    for (const auto& call : calls) calls_.push_back({call, std::nullopt});
  }
  void tool_done(const api::ToolCall& call, const tools::ToolResult& result) override {
    for (auto& c : calls_)
      if (c.call.id == call.id && !c.result) c.result = result;
  }
  void end(const RunEnd& end) override {
    JsonWriter w(true);
    w.begin_object();
    w.key("status").string(end.ok ? "ok" : "error");
    w.key("answer").string(answer_);
    w.key("error").string_or_null(end.error);
    w.key("session_id").string_or_null(end.session_id);
    w.key("model").string(end.model);
    w.key("rounds").number(end.rounds);
    w.key("tool_calls").begin_array();
    for (const auto& c : calls_) {
      w.begin_object();
      w.key("name").string(call_name(*tools_, c.call));
      w.key("arguments").value(call_arguments(c.call));
      // A call without a result did not run (the run ended first).
      w.key("ok").boolean(c.result && c.result->status.ok());
      w.key("summary").string(c.result ? result_summary(call_name(*tools_, c.call), *c.result) : std::string());
      w.end_object();
    }
    w.end_array();
    w.key("usage").begin_object();
    w.key("prompt_tokens").number_or_null(end.usage.prompt_tokens);
    w.key("completion_tokens").number_or_null(end.usage.completion_tokens);
    w.end_object();
    w.key("duration_ms").number(end.duration_ms);
    w.end_object();
    std::string line = w.take();
    line += '\n';
    write_(line);
  }

 private:
  // The result stays empty until tool_done() fills it.
  struct Call {
    api::ToolCall call;
    std::optional<tools::ToolResult> result;
  };
  tools::ToolTablePtr tools_;
  WriteFn write_;
  std::string answer_;  ///< the text of the last round
  std::vector<Call> calls_;
};

// Steps it does not override, such as begin_round() and finish_reason(), fall to the empty base
// methods and produce no line.
class StreamJsonReport : public RunReport {
 public:
  StreamJsonReport(tools::ToolTablePtr tools, WriteFn write) : tools_(std::move(tools)), write_(std::move(write)) {}

  void start(const RunStart& start) override {
    JsonWriter w = line("start");
    w.key("model").string(start.model);
    w.key("session_id").string_or_null(start.session_id);
    w.key("cwd").string(start.cwd);
    emit(w);
  }
  void reasoning(std::string_view fragment) override { delta("reasoning", fragment); }
  void text(std::string_view fragment) override { delta("text", fragment); }
  void retry(const api::StreamEvent& event) override {
    JsonWriter w = line("retry");
    w.key("attempt").number(event.attempt);
    w.key("max").number(event.max);
    w.key("delay").real(event.delay);
    // The key is written first and either branch then supplies its value, so "reason" is present
    // in every retry line, as null when there is none.
    w.key("reason");
    if (event.reason.empty())
      w.null();
    else
      w.string(event.reason);
    emit(w);
  }
  void error(std::string_view message) override {
    JsonWriter w = line("error");
    w.key("message").string(message);
    emit(w);
  }
  void tools_started(const std::vector<api::ToolCall>& calls) override {
    for (const auto& call : calls) {
      JsonWriter w = line("tool_call");
      // The same id appears in the "tool_result" line, which lets a reader pair the two.
      w.key("id").string(call.id);
      w.key("name").string(call_name(*tools_, call));
      w.key("arguments").value(call_arguments(call));
      emit(w);
    }
  }
  void tool_done(const api::ToolCall& call, const tools::ToolResult& result) override {
    JsonWriter w = line("tool_result");
    w.key("id").string(call.id);
    w.key("ok").boolean(result.status.ok());
    w.key("summary").string(result_summary(call_name(*tools_, call), result));
    // The limit applies to the raw bytes, before JSON escaping, so the written line can be longer.
    // Of 70000 ASCII bytes the first 65536 are kept and "truncated" is added; the key is absent
    // when nothing was cut.
    std::string_view output = utf8_cut(result.text, STREAM_OUTPUT_LIMIT);
    w.key("output").string(output);
    if (output.size() < result.text.size()) w.key("truncated").boolean(true);
    emit(w);
  }
  void end(const RunEnd& end) override {
    // Carries neither the answer nor the model, which went out in the "text" and "start" lines.
    JsonWriter w = line("end");
    w.key("status").string(end.ok ? "ok" : "error");
    w.key("usage").begin_object();
    w.key("prompt_tokens").number_or_null(end.usage.prompt_tokens);
    w.key("completion_tokens").number_or_null(end.usage.completion_tokens);
    w.end_object();
    w.key("rounds").number(end.rounds);
    w.key("duration_ms").number(end.duration_ms);
    emit(w);
  }

 private:
  // Returns the object still open so that the caller can add its keys; emit() closes it and adds
  // the line end, so each line() needs one emit().
  static JsonWriter line(std::string_view type) {
    JsonWriter w(false);
    w.begin_object().key("type").string(type);
    return w;
  }
  // A text delta, the most frequent line, written without the builder.
  void delta(std::string_view type, std::string_view fragment) {
    // The buffer is a member so that its storage can be reused from one fragment to the next. The
    // type goes in unescaped and must therefore be a plain word, while the fragment is escaped.
    buffer_.clear();
    buffer_ += "{\"type\":\"";
    buffer_ += type;
    buffer_ += "\",\"text\":";
    append_json_string(buffer_, fragment);
    buffer_ += "}\n";
    write_(buffer_);
  }
  // Each event is written as it happens: a reader sees it at once.
  void emit(JsonWriter& w) {
    w.end_object();
    std::string text = w.take();
    text += '\n';
    write_(text);
  }

  tools::ToolTablePtr tools_;
  WriteFn write_;
  std::string buffer_;
};

}  // namespace

std::string call_name(const tools::ToolTable& tools, const api::ToolCall& call) {
  return tools.resolve_tool_name(call.name);
}

nlohmann::ordered_json call_arguments(const api::ToolCall& call) {
  tools::ArgsResult parsed = tools::parse_tool_arguments(call.name, call.arguments);
  // Arguments that parse to something other than an object, such as an array, also give an empty
  // object, so readers can rely on the type.
  if (parsed.ok() && parsed.value.is_object()) return parsed.value;
  return nlohmann::ordered_json::object();
}

std::string result_summary(const std::string& name, const tools::ToolResult& result) {
  // The words the progress line and the transcript use, read from the
  // status, without the separator they put after a label.
  std::string text = tools::tool_outcome_text(name, result, tools::DisplayChars{});
  std::string_view words = text::strip(text);
  constexpr std::string_view DOT = "\u00b7";
  if (words.starts_with(DOT)) words = text::strip(words.substr(DOT.size()));
  // Copied into a string because words may point into the local text, which ends with this
  // function.
  return std::string(words);
}

std::unique_ptr<RunReport> make_json_report(tools::ToolTablePtr tools, WriteFn write) {
  // The concrete class stays private to this source; callers hold it as a RunReport, whose virtual
  // destructor makes deleting it through the base correct.
  return std::make_unique<JsonReport>(std::move(tools), std::move(write));
}

std::unique_ptr<RunReport> make_stream_json_report(tools::ToolTablePtr tools, WriteFn write) {
  return std::make_unique<StreamJsonReport>(std::move(tools), std::move(write));
}

}  // namespace zelkor::cli
