/*
 * Checks the two JSON forms of a message, the one kept in session files and the one put in
 * requests, and the file text a message keeps once it is built. Messages come in through from_dict
 * or the factory functions and leave through to_dict, to_api or stored_form, and the results are
 * mostly compared as dumped strings. Because Json is ordered_json, a dump keeps member order, so
 * members that merely change places fail a test. The last test works on one vector whose order and
 * accumulated changes its later steps depend on.
 */
#include "api/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "store/session.h"

using namespace zelkor;
using api::Message;
using api::Role;
using api::RoleKind;
using Json = nlohmann::ordered_json;

// Matching is exact: a capital letter or a trailing blank is enough to turn a known role into
// RoleKind::other. Such a role still carries the text it was parsed from.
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
  // Both sides have kind other, so equality has to look at the text as well; comparing kinds alone
  // would make these two roles equal.
  EXPECT_NE(Role::parse("developer"), Role::parse("critic"));
  EXPECT_NE(Role::parse("developer"), RoleKind::user);
  EXPECT_EQ(Role(RoleKind::tool).text(), "tool");
}

// Session files are read with from_dict and written with to_dict: what a file
// holds must come back byte for byte, whatever role text it names.
TEST(Message, StoredFormSurvivesReadAndWrite) {
  // Members stand in the order to_dict writes them, since the comparison below depends on it. The
  // rows also keep apart content that is null, empty or absent: {"role":"developer"} must not gain
  // a content member, and the tool row with "" must not lose its own.
  const char* stored[] = {
      R"({"role":"user","content":"h\u00e9llo\r\n"})",
      R"({"role":"system","content":"sys"})",
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"a\": 1}"}}],"tokens":1234})",
      R"({"role":"assistant","content":"sum","reasoning_content":"why","summary":true})",
      R"({"role":"tool","tool_call_id":"c1","content":"out"})",
      R"({"role":"tool","tool_call_id":"c2","content":"x","status":{"outcome":"error","exit_code":3,"truncated":true,"lines":200}})",
      R"({"role":"tool","tool_call_id":"c3","content":"a","status":{"outcome":"ok","questions":[{"question":"Say \"hi\"?","answers":["yes","no"]}]}})",
      R"({"role":"tool","tool_call_id":"c4","content":"","status":{"outcome":"cancelled","dismissed":true}})",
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
  // Empty content beside tool calls goes out as null rather than "", and the token count 7 stays
  // out of the request.
  EXPECT_EQ(Message::assistant_with_calls("", {{"i", "n", "{}"}}, 7).to_api().dump(),
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"i","type":"function","function":{"name":"n","arguments":"{}"}}]})");
  EXPECT_EQ(Message::tool("c", "r").to_api().dump(), R"({"role":"tool","tool_call_id":"c","content":"r"})");
  EXPECT_THROW(Message::from_dict(Json::parse(R"({"role":1})")), std::invalid_argument);
  EXPECT_THROW(Message::from_dict(Json::parse(R"({"content":"x"})")), std::invalid_argument);
}

// A tool message's status is the display's: session files keep it, requests
// never carry it, and a file written before it existed (or with a value it
// cannot use) still loads.
TEST(Message, ToolStatusIsStoredButNeverSent) {
  api::ToolStatus status;
  status.outcome = api::Outcome::timed_out;
  status.exit_code = 124;
  status.files = 2;
  Message m = Message::tool("c", "r", status);
  EXPECT_EQ(m.to_api().dump(), Message::tool("c", "r").to_api().dump());
  EXPECT_EQ(m.to_dict().dump(),
            R"({"role":"tool","tool_call_id":"c","content":"r","status":{"outcome":"timed_out","exit_code":124,"files":2}})");
  EXPECT_EQ(Message::from_dict(m.to_dict()).status, status);

  struct Case {
    const char* stored;
    std::optional<api::Outcome> outcome;  // nothing: no status
  } cases[] = {
      {R"({"role":"tool","tool_call_id":"c","content":"r"})", std::nullopt},
      {R"({"role":"tool","tool_call_id":"c","content":"r","status":"error"})", std::nullopt},
      {R"({"role":"tool","tool_call_id":"c","content":"r","status":{"outcome":"exploded","lines":"many"}})",
       api::Outcome::ok},
      {R"({"role":"tool","tool_call_id":"c","content":"r","status":{"outcome":"denied"}})", api::Outcome::denied},
      // Only tool messages have one.
      {R"({"role":"user","content":"r","status":{"outcome":"error"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    Message read = Message::from_dict(Json::parse(c.stored));
    ASSERT_EQ(read.status.has_value(), c.outcome.has_value()) << c.stored;
    if (c.outcome) {
      EXPECT_EQ(read.status->outcome, *c.outcome) << c.stored;
      // In the exploded row an unknown outcome falls back to ok and "many" is no number, so lines
      // stays unset while the status itself survives.
      EXPECT_FALSE(read.status->lines) << c.stored;
    }
  }
}

// A message's file text is built once and shared by every later save, its
// content not copied but the message's own bytes; any change to the message
// before the next save builds it again, so a save never writes what the
// message held before.
TEST(Message, TheStoredFormIsSharedUntilTheMessageChanges) {
  api::ToolStatus failed;
  failed.outcome = api::Outcome::error;
  failed.exit_code = 3;
  const std::string long_text = "line \"one\"\n\ttab \x01 \xC3\xA9 " + std::string(300, 'o');
  // The change table below addresses these messages by index, so reordering them would apply its
  // changes to the wrong messages; several lambdas dereference tool_calls or status, which only
  // some messages have.
  std::vector<Message> conversation{
      Message::system("instructions " + long_text),
      Message::user("hi"),
      Message::assistant_with_calls("", {{"c1", "read", R"({"filePath": "a.cpp"})"}}, 10),
      Message::tool("c1", long_text, failed),
      Message::make(RoleKind::assistant, "done"),
      Message::from_dict(Json::parse(R"({"role":"critic","content":"x"})")),
      Message::user(""),
  };
  auto fresh = [](const Message& m) { return store::whole_text(*store::message_text(m.to_dict())); };
  auto stored = [](const Message& m) { return store::whole_text(*m.stored_form()); };
  std::vector<const store::MessageText*> built;
  for (const auto& m : conversation) {
    EXPECT_EQ(stored(m), fresh(m)) << m.to_dict().dump();
    built.push_back(m.stored_form().get());
  }
  // The long texts are the messages' own.
  EXPECT_EQ(conversation[3].stored_form()->body.get(), conversation[3].content.shared().get());
  EXPECT_EQ(conversation[0].stored_form()->body.get(), conversation[0].content.shared().get());
  // Asking for four times the capacity forces new storage, and the kept forms have to follow their
  // messages there: the same addresses must come back afterwards.
  conversation.reserve(conversation.capacity() * 4);  // every message moves
  for (size_t i = 0; i < conversation.size(); ++i)
    EXPECT_EQ(conversation[i].stored_form().get(), built[i]) << "message " << i << " was built again";

  struct Change {
    const char* what;
    size_t index;
    std::function<void(Message&)> change;
  };
  // The changes accumulate on one conversation. For message 3 the outcome, exit code and count
  // rows have to precede the one that drops the status, since they dereference it.
  const Change changes[] = {
      {"the content assigned anew at the same length", 0,
       [](Message& m) { m.content = std::string(m.text().size(), 'z'); }},
      {"a short content changed", 1, [](Message& m) { m.content = "Hi"; }},
      {"tokens", 2, [](Message& m) { m.tokens = 11; }},
      {"a call added", 2, [](Message& m) { m.tool_calls->push_back({"c2", "glob", "{}"}); }},
      {"the content given to a call-only answer", 2, [](Message& m) { m.content = "now with text"; }},
      {"the outcome", 3, [](Message& m) { m.status->outcome = api::Outcome::ok; }},
      {"an exit code", 3, [](Message& m) { m.status->exit_code = 4; }},
      {"a count", 3, [](Message& m) { m.status->lines = 12; }},
      {"the status dropped", 3, [](Message& m) { m.status.reset(); }},
      {"the tool call id", 3, [](Message& m) { m.tool_call_id = "c9"; }},
      {"marked a summary", 4, [](Message& m) { m.summary = true; }},
      {"reasoning added", 4, [](Message& m) { m.reasoning_content = "why"; }},
      {"a long reasoning overwritten in place, then told", 4,
       [](Message& m) {
         m.reasoning_content = std::string(40, 'r');
         // Building the form here gives the next write something to make stale. Setting one
         // character through operator[] keeps the string's length and buffer, so the message is
         // told through forget_stored_form.
         m.stored_form();
         (*m.reasoning_content)[7] = 'Q';
         m.forget_stored_form();
       }},
      {"the content emptied", 4, [](Message& m) { m.content = ""; }},
      {"the role", 4, [](Message& m) { m.role = Role::parse("critic"); }},
  };
  for (const auto& c : changes) {
    Message& m = conversation[c.index];
    std::string before = stored(m);
    c.change(m);
    // Guards the next check: if the change left the file text as it was, a stale form would pass
    // unnoticed.
    EXPECT_NE(fresh(m), before) << c.what;
    EXPECT_EQ(stored(m), fresh(m)) << c.what;
  }
}
