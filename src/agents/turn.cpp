#include "agents/turn.h"

#include "tools/registry.h"

namespace zelkor::agents {

asio::awaitable<RoundResult> stream_round(api::ChatClient& client, const std::vector<api::Message>& messages,
                                          api::ChatOptions options, RoundObserver& observer) {
  RoundResult result;
  tools::ToolCallMap calls;
  // The same choice as in chat_completions, so the figure read at the end is the one this request
  // recorded.
  api::Usage* usage = options.usage ? options.usage : &client.usage();
  co_await client.chat_completions(messages, options, [&](const api::StreamEvent& e) {
    if (observer.should_stop()) {
      result.end = RoundEnd::stopped;
      return false;
    }
    switch (e.kind) {
      case api::EventKind::reasoning:
        result.reasoning += e.text;
        observer.on_reasoning(e.text);
        break;
      case api::EventKind::content:
        result.text += e.text;
        observer.on_content(e.text);
        break;
      case api::EventKind::tool_call:
        if (e.data) {
          // Stays null when the fragment leads to no call; the observer then hears nothing.
          const tools::AccumulatedToolCall* call = nullptr;
          bool created = tools::accumulate_tool_call(calls, *e.data, &call);
          if (call) observer.on_tool_call(*call, created);
        }
        break;
      case api::EventKind::retry:
        observer.on_retry(e);
        break;
      case api::EventKind::finish:
        result.finish_reason = e.text;
        observer.on_finish(e.text);
        break;
      // Both are final: returning false makes the client stop. The result keeps them apart, since
      // a caller may compact and try again after an overflow.
      case api::EventKind::overflow:
      case api::EventKind::error:
        result.end = e.kind == api::EventKind::error ? RoundEnd::error : RoundEnd::overflow;
        result.error = e.text;
        observer.on_error(e.text, e.kind == api::EventKind::overflow);
        return false;
    }
    return true;
  });
  // Reached after a stop or an error too, so check how the round ended before running these calls.
  result.calls = tools::to_tool_calls(tools::finalize_tool_calls(calls));
  result.input_tokens = usage->last_input_tokens;
  co_return result;
}

asio::awaitable<void> run_tool_round(std::vector<api::Message>& messages, const RoundResult& round,
                                     tools::ExecuteOptions options, std::function<bool()> stop) {
  messages.push_back(api::Message::assistant_with_calls(round.text, round.calls, round.input_tokens));
  auto results = co_await tools::execute_tool_calls(round.calls, std::move(options));
  for (const auto& call : round.calls) {
    if (stop && stop()) break;
    auto it = results.find(call.id);
    if (it == results.end())
      messages.push_back(api::Message::tool(call.id, std::string()));
    else
      messages.push_back(api::Message::tool(call.id, it->second.text, it->second.status));
  }
}

asio::awaitable<void> run_tool_round(std::vector<api::Message>& messages, const RoundResult& round,
                                     tools::ExecuteOptions options) {
  // An empty function tests false, which skips the stop check in the other overload.
  std::function<bool()> no_stop;
  co_await run_tool_round(messages, round, std::move(options), no_stop);
}

}  // namespace zelkor::agents
