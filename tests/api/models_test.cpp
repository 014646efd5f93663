#include "api/models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace zelkor;
using api::Message;
using api::Role;
using api::RoleKind;
using Json = nlohmann::ordered_json;

TEST(Role, KnownTextsBecomeKindsAndOthersKeepTheirText) {
  struct Case {
    const char* text;
    RoleKind kind;
  };
  const Case cases[] = {
      {"user", RoleKind::user},         {"assistant", RoleKind::assistant}, {"tool", RoleKind::tool},
      {"system", RoleKind::system},     {"developer", RoleKind::other},     {"User", RoleKind::other},
      {"user ", RoleKind::other},       {"", RoleKind::other},              {"r\xC3\xB4le", RoleKind::other},
  };
  for (const auto& c : cases) {
    Role r = Role::parse(c.text);
    EXPECT_EQ(r.kind(), c.kind) << c.text;
    EXPECT_EQ(r.text(), c.text);
    EXPECT_EQ(r, Role::parse(c.text)) << c.text;
  }
  EXPECT_NE(Role::parse("developer"), Role::parse("critic"));
  EXPECT_NE(Role::parse("developer"), RoleKind::user);
  EXPECT_EQ(Role(RoleKind::tool).text(), "tool");
}

// Session files are read with from_dict and written with to_dict: what a file
// holds must come back byte for byte, whatever role text it names.
TEST(Message, StoredFormSurvivesReadAndWrite) {
  const char* stored[] = {
      R"({"role":"user","content":"h\u00e9llo\r\n"})",
      R"({"role":"system","content":"sys"})",
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"a\": 1}"}}],"tokens":1234})",
      R"({"role":"assistant","content":"sum","reasoning_content":"why","summary":true})",
      R"({"role":"tool","tool_call_id":"c1","content":"out"})",
      R"({"role":"developer"})",
      R"({"role":"Assistant"})",
      R"({"role":""})",
  };
  for (const char* text : stored) {
    Json d = Json::parse(text);
    EXPECT_EQ(Message::from_dict(d).to_dict().dump(), d.dump()) << text;
  }
}

TEST(Message, RequestFormByRole) {
  Message other = Message::from_dict(Json::parse(R"({"role":"critic","content":"dropped","tool_call_id":"x"})"));
  EXPECT_EQ(other.role, RoleKind::other);
  EXPECT_EQ(other.to_api().dump(), R"({"role":"critic"})");
  EXPECT_EQ(Message::user("hi").to_api().dump(), R"({"role":"user","content":"hi"})");
  EXPECT_EQ(Message::assistant_with_calls("", {{"i", "n", "{}"}}, 7).to_api().dump(),
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"i","type":"function","function":{"name":"n","arguments":"{}"}}]})");
  EXPECT_EQ(Message::tool("c", "r").to_api().dump(), R"({"role":"tool","tool_call_id":"c","content":"r"})");
  EXPECT_THROW(Message::from_dict(Json::parse(R"({"role":1})")), std::invalid_argument);
  EXPECT_THROW(Message::from_dict(Json::parse(R"({"content":"x"})")), std::invalid_argument);
}
