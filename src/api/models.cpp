#include "api/models.h"

#include <nlohmann/json.hpp>
#include <iterator>
#include <stdexcept>

namespace zelkor::api {

using Json = nlohmann::ordered_json;

namespace {
constexpr std::string_view KNOWN_ROLES[] = {"user", "assistant", "tool", "system"};
}  // namespace

Role Role::parse(std::string_view text) {
  for (size_t i = 0; i < std::size(KNOWN_ROLES); ++i)
    if (text == KNOWN_ROLES[i]) return Role(static_cast<RoleKind>(i));
  Role r(RoleKind::other);
  r.other_ = text;
  return r;
}

std::string_view Role::text() const {
  if (kind_ == RoleKind::other) return other_;
  return KNOWN_ROLES[static_cast<size_t>(kind_)];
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
  return d;
}

namespace {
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
  return m;
}

}  // namespace zelkor::api
