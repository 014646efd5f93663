#pragma once
// Conversation records: what is sent to the model and what session files hold.
#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::api {

struct ToolCall {
  std::string id;
  std::string name;       // as the model gave it
  std::string arguments;  // the raw argument text, unparsed
};

struct Message {
  std::string role;                               // "user", "assistant", "tool" or "system"
  std::optional<std::string> content = std::string();  // nothing: an assistant turn that only calls tools
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> reasoning_content;
  bool summary = false;  // holds a compaction summary
  std::optional<long long> tokens;  // prompt tokens the endpoint reported for the request that produced it

  // Token-estimate cache (see Compactor::estimate_message): the estimate and
  // a fingerprint of the texts it was computed from. Not persisted.
  mutable long long _estimate = -1;
  mutable size_t _estimate_key = 0;

  static Message make(std::string role, std::string text) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(text);
    return m;
  }
  static Message user(std::string text) { return make("user", std::move(text)); }
  static Message system(std::string text) { return make("system", std::move(text)); }
  /// The assistant turn of a round that called tools: no content when the
  /// round produced no text.
  static Message assistant_with_calls(std::string text, std::vector<ToolCall> calls, std::optional<long long> tokens) {
    Message m;
    m.role = "assistant";
    if (text.empty())
      m.content = std::nullopt;
    else
      m.content = std::move(text);
    m.tool_calls = std::move(calls);
    m.tokens = tokens;
    return m;
  }
  static Message tool(std::string call_id, std::string text) {
    Message m = make("tool", std::move(text));
    m.tool_call_id = std::move(call_id);
    return m;
  }

  /// The content, or the empty text when there is none.
  const std::string& text() const;

  /// The request form. `to_dict` adds "summary" and "tokens" for session files.
  nlohmann::ordered_json to_api() const;
  nlohmann::ordered_json to_dict() const;
  /// Throws std::invalid_argument when "role" is missing or not text.
  static Message from_dict(const nlohmann::ordered_json& d);
};

}  // namespace zelkor::api
