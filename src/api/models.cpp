/*
 * Turns conversation messages and tool statuses into JSON and back. Message::to_api builds the
 * request form, to_dict adds what session files keep besides, and from_dict reads that back,
 * strict about the role and lenient about the rest. stored_form puts the text made from to_dict
 * behind a cache: FieldKey condenses the current fields to a number, and the text is built anew
 * only when that number differs from the one kept. The cache sits in mutable members, so
 * stored_form writes to a const message, and calls on one message must not run at the same time.
 */
#include "api/models.h"

#include <nlohmann/json.hpp>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "store/session.h"

namespace zelkor::api {

using Json = nlohmann::ordered_json;

namespace {
// In the order of RoleKind: parse casts an index to the enum and text() indexes with the enum, so
// "tool" at index 2 is RoleKind::tool. `other` comes last there and has no entry here.
constexpr std::string_view KNOWN_ROLES[] = {"user", "assistant", "tool", "system"};
}  // namespace

Role Role::parse(std::string_view text) {
  for (size_t i = 0; i < std::size(KNOWN_ROLES); ++i)
    if (text == KNOWN_ROLES[i]) return Role(static_cast<RoleKind>(i));
  Role r(RoleKind::other);
  r.other_ = text;
  return r;
}

// For `other` the view points into this Role and ends with it or its next assignment; the known
// names are static.
std::string_view Role::text() const {
  if (kind_ == RoleKind::other) return other_;
  return KNOWN_ROLES[static_cast<size_t>(kind_)];
}

// An empty text still counts as a text: has_value() is true after this, unlike after std::nullopt.
SharedText::SharedText(std::string text) {
  // Most messages without a text share one empty text.
  static const std::shared_ptr<const std::string> EMPTY = std::make_shared<const std::string>();
  text_ = text.empty() ? EMPTY : std::make_shared<const std::string>(std::move(text));
}

const std::string& Message::text() const {
  static const std::string empty;
  return content ? *content : empty;
}

Json Message::to_api() const {
  Json d = Json::object();
  d["role"] = std::string(role.text());
  if (role == RoleKind::user || role == RoleKind::system) {
    d["content"] = text();
  } else if (role == RoleKind::assistant) {
    // Absent and empty content both go out as null; from_dict turns that null into an empty text,
    // which is written as null again.
    if (content && !content->empty())
      d["content"] = *content;
    else
      d["content"] = nullptr;
    if (reasoning_content && !reasoning_content->empty()) d["reasoning_content"] = *reasoning_content;
    if (tool_calls && !tool_calls->empty()) {
      Json calls = Json::array();
      for (const auto& tc : *tool_calls) {
        Json c = Json::object();
        c["id"] = tc.id;
        c["type"] = "function";
        c["function"] = Json{{"name", tc.name}, {"arguments", tc.arguments}};
        calls.push_back(std::move(c));
      }
      d["tool_calls"] = std::move(calls);
    }
  } else if (role == RoleKind::tool) {
    d["tool_call_id"] = tool_call_id.value_or("");
    d["content"] = text();
  }
  return d;
}

Json Message::to_dict() const {
  Json d = to_api();
  if (summary) d["summary"] = true;
  if (tokens) d["tokens"] = *tokens;
  if (status && role == RoleKind::tool) d["status"] = status_to_json(*status);
  return d;
}

namespace {
constexpr const char* OUTCOME_NAMES[] = {"ok", "error", "timed_out", "cancelled", "denied"};

// The counts of a status with their stored names.
constexpr std::pair<const char*, std::optional<long long> ToolStatus::*> STATUS_COUNTS[] = {
    {"lines", &ToolStatus::lines},   {"total_lines", &ToolStatus::total_lines}, {"matches", &ToolStatus::matches},
    {"files", &ToolStatus::files},   {"added", &ToolStatus::added},             {"removed", &ToolStatus::removed},
};
}  // namespace

const char* outcome_name(Outcome outcome) { return OUTCOME_NAMES[static_cast<size_t>(outcome)]; }

std::optional<Outcome> outcome_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(OUTCOME_NAMES); ++i)
    if (name == OUTCOME_NAMES[i]) return static_cast<Outcome>(i);
  return std::nullopt;
}

Json status_to_json(const ToolStatus& status) {
  Json d = Json::object();
  d["outcome"] = outcome_name(status.outcome);
  if (status.exit_code) d["exit_code"] = *status.exit_code;
  if (status.truncated) d["truncated"] = true;
  // The test is on the optional, not the number, so a count of 0 is written while an unset one is
  // left out.
  for (const auto& [key, field] : STATUS_COUNTS)
    if (status.*field) d[key] = *(status.*field);
  if (!status.questions.empty()) {
    Json list = Json::array();
    for (const auto& q : status.questions) list.push_back(Json{{"question", q.question}, {"answers", q.answers}});
    d["questions"] = std::move(list);
  }
  if (status.dismissed) d["dismissed"] = true;
  return d;
}

std::optional<ToolStatus> status_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ToolStatus s;
  // An outcome name that is not in the table reads as ok.
  if (auto it = value.find("outcome"); it != value.end() && it->is_string())
    s.outcome = outcome_from_name(it->get_ref<const std::string&>()).value_or(Outcome::ok);
  if (auto it = value.find("exit_code"); it != value.end() && it->is_number_integer())
    s.exit_code = it->get<int>();
  if (auto it = value.find("truncated"); it != value.end() && it->is_boolean()) s.truncated = it->get<bool>();
  for (const auto& [key, field] : STATUS_COUNTS)
    if (auto it = value.find(key); it != value.end() && it->is_number_integer()) s.*field = it->get<long long>();
  if (auto it = value.find("questions"); it != value.end() && it->is_array()) {
    for (const auto& q : *it) {
      if (!q.is_object()) continue;
      QuestionAnswer qa;
      if (auto t = q.find("question"); t != q.end() && t->is_string()) qa.question = t->get<std::string>();
      if (auto a = q.find("answers"); a != q.end() && a->is_array())
        for (const auto& x : *a)
          if (x.is_string()) qa.answers.push_back(x.get<std::string>());
      s.questions.push_back(std::move(qa));
    }
  }
  if (auto it = value.find("dismissed"); it != value.end() && it->is_boolean()) s.dismissed = it->get<bool>();
  return s;
}

namespace {

// What the persisted-form cache is checked against: the fields as the
// message object itself holds them, read without following a long text to
// its bytes. A save looks at every message of the conversation, so the terms
// are independent products (no chain of steps that wait for each other).
class FieldKey {
 public:
  // Adds one term. The xor-shift and the product with an odd factor each map 64-bit values one to
  // one, so a change of a single term changes the sum; the growing factor makes the order of terms
  // count.
  void number(size_t v) {
    h_ += (v ^ (v >> 29)) * factor_;
    factor_ += 0x9e3779b97f4a7c16ull;  // stays odd: a different factor per term
  }
  void text(std::string_view s) {
    number(s.size());
    // A short text is taken whole (it sits in the string object); a long
    // one by where its bytes are, which an assignment changes.
    if (s.size() <= 16) {
      // Zero-filled, as a short text leaves bytes unwritten; the length added before tells a text
      // from the same text followed by zero bytes.
      uint64_t words[2] = {0, 0};
      std::memcpy(words, s.data(), s.size());
      number(words[0]);
      number(words[1]);
    } else {
      number(reinterpret_cast<uintptr_t>(s.data()));
    }
  }
  void text(const std::optional<std::string>& s) {
    number(s.has_value());
    if (s) text(std::string_view(*s));
  }
  // Set values become odd and unset ones 0, so a count of 0 (term 1) differs from none (term 0),
  // and 5 gives 11.
  void number(const std::optional<long long>& v) { number(v ? static_cast<size_t>(*v) * 2 + 1 : 0); }
  size_t value() const { return h_ | 1; }

 private:
  size_t h_ = 0;
  size_t factor_ = 0xff51afd7ed558ccdull;
};

}  // namespace

const std::shared_ptr<const store::MessageText>& Message::stored_form() const {
  FieldKey key;
  key.number(static_cast<size_t>(role.kind()));
  if (role == RoleKind::other) key.text(role.text());
  // The stored form holds the content's bytes, so they stay where they are.
  key.number(reinterpret_cast<uintptr_t>(content.shared().get()));
  key.text(reasoning_content);
  key.text(tool_call_id);
  // Calls count by number and array address alone; an edit inside a call that keeps both needs
  // forget_stored_form.
  key.number(tool_calls ? tool_calls->size() * 2 + 1 : 0);
  if (tool_calls) key.number(reinterpret_cast<uintptr_t>(tool_calls->data()));
  key.number(summary);
  key.number(tokens);
  key.number(status.has_value());
  if (status) {
    key.number(static_cast<size_t>(status->outcome));
    // Through unsigned, so a negative code is not sign-extended: -1 gives 4294967295 * 2 + 1 =
    // 8589934591 with a 64-bit size_t.
    key.number(status->exit_code ? static_cast<size_t>(static_cast<unsigned>(*status->exit_code)) * 2 + 1 : 0);
    key.number(status->truncated + 2 * status->dismissed);
    for (const auto& [name, field] : STATUS_COUNTS) key.number((*status).*field);
    key.number(status->questions.size());
    key.number(reinterpret_cast<uintptr_t>(status->questions.data()));
  }
  // The returned reference is to the member, so a later rebuild changes what it shows; a holder
  // that outlives the message has to copy the pointer.
  if (!_stored || _stored_key != key.value()) {
    Json d = to_dict();
    auto text = d.find("content");
    // The content is handed over as the shared pointer, so its copy in d is emptied first while
    // the key stays in its place. Null content, or a role whose dict has no content, takes the
    // other branch.
    if (text != d.end() && text->is_string() && content && !content->empty()) {
      *text = "";
      _stored = store::message_text(d, "content", content.shared());
    } else {
      _stored = store::message_text(d);
    }
    // Set last: if building throws, the old key still differs and the next call tries again.
    _stored_key = key.value();
  }
  return _stored;
}

namespace {
// Missing and null members give an empty text, and other values that are not strings their JSON
// text: 7 becomes "7", an arguments object its dump.
std::string text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}
std::optional<std::string> optional_text(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}
// Null and empty or zero values are false; a non-empty string is true, even "false".
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}
}  // namespace

Message Message::from_dict(const Json& d) {
  if (!d.is_object()) throw std::invalid_argument("message is not an object");
  auto role = d.find("role");
  if (role == d.end() || !role->is_string()) throw std::invalid_argument("message has no role");
  Message m;
  m.role = Role::parse(role->get_ref<const std::string&>());
  m.content = text_member(d, "content");
  auto calls = d.find("tool_calls");
  if (calls != d.end() && calls->is_array() && !calls->empty()) {
    std::vector<ToolCall> list;
    for (const auto& c : *calls) {
      ToolCall tc;
      // An entry that is not an object still adds a call with empty fields, so the count of calls
      // is kept.
      if (c.is_object()) {
        tc.id = text_member(c, "id");
        auto fn = c.find("function");
        if (fn != c.end() && fn->is_object()) {
          tc.name = text_member(*fn, "name");
          tc.arguments = text_member(*fn, "arguments");
        }
      }
      list.push_back(std::move(tc));
    }
    m.tool_calls = std::move(list);
  }
  m.tool_call_id = optional_text(d, "tool_call_id");
  m.reasoning_content = optional_text(d, "reasoning_content");
  auto tokens = d.find("tokens");
  if (tokens != d.end() && tokens->is_number()) m.tokens = tokens->get<long long>();
  auto summary = d.find("summary");
  m.summary = summary != d.end() && truthy(*summary);
  if (m.role == RoleKind::tool)
    if (auto status = d.find("status"); status != d.end()) m.status = status_from_json(*status);
  return m;
}

}  // namespace zelkor::api
