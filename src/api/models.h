#pragma once
// Conversation records: what is sent to the model and what session files hold.
#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/tool_status.h"

namespace zelkor::store {
struct MessageText;
}

namespace zelkor::api {

/// The roles the system itself writes and reads. `other` stands for any
/// other role text a session file may hold.
enum class RoleKind { user, assistant, tool, system, other };

/// Who a message is from. A role the system does not know keeps its text,
/// so that a session file read and written again holds the same bytes.
class Role {
 public:
  /// One of the known roles; `RoleKind::other` made this way has empty text
  /// (use `parse` to keep a text).
  Role(RoleKind kind = RoleKind::user) : kind_(kind) {}  // NOLINT: implicit on purpose
  /// The role a text names: a known role when it is exactly one of "user",
  /// "assistant", "tool", "system", otherwise `other` holding the text.
  static Role parse(std::string_view text);

  RoleKind kind() const { return kind_; }
  /// The role as written in requests and session files.
  std::string_view text() const;

  bool operator==(RoleKind kind) const { return kind_ == kind; }
  bool operator==(const Role& o) const { return kind_ == o.kind_ && other_ == o.other_; }

 private:
  RoleKind kind_;
  std::string other_;  // the text of an `other` role
};

/// A message's text, shared and never changed in place: copies of the
/// message and the session file's writer hold the same bytes, and a change
/// is the assignment of a new text. Reads like an optional text.
class SharedText {
 public:
  SharedText() = default;  // no text
  SharedText(std::nullopt_t) {}  // NOLINT: implicit on purpose, like std::optional
  SharedText(std::string text);  // NOLINT
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  std::string value_or(std::string fallback) const { return text_ ? *text_ : std::move(fallback); }
  /// The bytes themselves, for holders that keep them past the message.
  const std::shared_ptr<const std::string>& shared() const { return text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    if (a.text_ == b.text_) return true;
    return a.text_ && b.text_ && *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

struct ToolCall {
  std::string id;
  std::string name;       // as the model gave it
  std::string arguments;  // the raw argument text, unparsed
};

struct Message {
  Role role;
  SharedText content = std::string();  // nothing: an assistant turn that only calls tools
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> reasoning_content;
  bool summary = false;  // holds a compaction summary
  std::optional<long long> tokens;  // prompt tokens the endpoint reported for the request that produced it
  /// A tool message's outcome as data (what the display shows of the call);
  /// kept in session files, never sent.
  std::optional<ToolStatus> status;

  // Token-estimate cache (see Compactor::estimate_message): the estimate and
  // a fingerprint of the texts it was computed from. Not persisted.
  mutable long long _estimate = -1;
  mutable size_t _estimate_key = 0;
  // Persisted-form cache (see stored_form) and the key of the fields it was
  // built from.
  mutable std::shared_ptr<const store::MessageText> _stored;
  mutable size_t _stored_key = 0;

  static Message make(Role role, std::string text) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(text);
    return m;
  }
  static Message user(std::string text) { return make(RoleKind::user, std::move(text)); }
  static Message system(std::string text) { return make(RoleKind::system, std::move(text)); }
  /// The assistant turn of a round that called tools: no content when the
  /// round produced no text.
  static Message assistant_with_calls(std::string text, std::vector<ToolCall> calls, std::optional<long long> tokens) {
    Message m;
    m.role = RoleKind::assistant;
    if (text.empty())
      m.content = std::nullopt;
    else
      m.content = std::move(text);
    m.tool_calls = std::move(calls);
    m.tokens = tokens;
    return m;
  }
  static Message tool(std::string call_id, std::string text) {
    Message m = make(RoleKind::tool, std::move(text));
    m.tool_call_id = std::move(call_id);
    return m;
  }
  static Message tool(std::string call_id, std::string text, ToolStatus status) {
    Message m = tool(std::move(call_id), std::move(text));
    m.status = std::move(status);
    return m;
  }

  /// The content, or the empty text when there is none.
  const std::string& text() const;

  /// The request form. `to_dict` adds "summary", "tokens" and a tool
  /// message's "status" for session files.
  nlohmann::ordered_json to_api() const;
  nlohmann::ordered_json to_dict() const;
  /// Throws std::invalid_argument when "role" is missing or not text.
  static Message from_dict(const nlohmann::ordered_json& d);

  /// The message as a session file holds it (store::message_text of
  /// to_dict, the content shared, not copied), built at its first save and
  /// shared from then on with the store's writer, so that a save of a
  /// message that has not changed costs the loop a look at its fields, not a
  /// copy. Built again when a field has changed since:
  /// the content assigned anew, a length, where another long text lives (one
  /// assigned anew), a short text or a number. A change in place that keeps
  /// all of that (a long reasoning text overwritten at equal length) must
  /// call forget_stored_form.
  const std::shared_ptr<const store::MessageText>& stored_form() const;
  void forget_stored_form() const { _stored.reset(); }
};

/// A status as session files keep it: only what differs from a plain
/// success is written ({"outcome": "error", "exit_code": 3, ...}).
nlohmann::ordered_json status_to_json(const ToolStatus& status);
/// The status a stored object gives; members of the wrong type are left at
/// their defaults, and nothing comes of a value that is not an object.
std::optional<ToolStatus> status_from_json(const nlohmann::ordered_json& value);

}  // namespace zelkor::api
