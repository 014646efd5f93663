/*
 * Feeds JSON literals to parse_servers and checks the two lists it returns: the server settings it
 * accepted and the messages about what it refused. The tests cover accepted entries with their
 * defaults, a table of entries that each break one rule, and input that is no object at all.
 * Nothing is launched or contacted, so the commands and URLs are only text here.
 */
#include "mcp/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelkor::mcp {
namespace {

using Json = nlohmann::ordered_json;

// Json is ordered_json, which keeps keys in the order written, so the servers can be checked by
// index: files, remote, off.
TEST(McpConfig, ReadsBothKindsWithDefaultsAndOverrides) {
  auto parsed = parse_servers(Json::parse(R"({
    "files": {"command": "node", "args": ["server.js", "stdio"], "env": {"KEY": "VALUE"}, "cwd": "/tmp"},
    "remote": {"url": "https://host/mcp", "headers": {"Authorization": "Bearer s3cret"}, "timeout": 30,
               "startup_timeout": 2.5},
    "off": {"command": "x", "disabled": true}
  })"));
  EXPECT_TRUE(parsed.messages.empty());
  ASSERT_EQ(parsed.servers.size(), 3u);
  const auto& files = parsed.servers[0];
  EXPECT_EQ(files.name, "files");
  EXPECT_EQ(files.transport, TransportKind::stdio);
  EXPECT_EQ(files.command, "node");
  EXPECT_EQ(files.args, (std::vector<std::string>{"server.js", "stdio"}));
  ASSERT_EQ(files.env.size(), 1u);
  EXPECT_EQ(files.env[0].second, "VALUE");
  EXPECT_EQ(files.cwd, "/tmp");
  // This entry sets neither limit, so 600 and 10 are the defaults; "remote" below overrides both,
  // one of them with a fraction.
  EXPECT_EQ(files.timeout, 600);
  EXPECT_EQ(files.startup_timeout, 10);
  const auto& remote = parsed.servers[1];
  EXPECT_EQ(remote.transport, TransportKind::http);
  EXPECT_EQ(remote.url, "https://host/mcp");
  EXPECT_EQ(remote.headers[0].first, "Authorization");
  EXPECT_EQ(remote.timeout, 30);
  EXPECT_EQ(remote.startup_timeout, 2.5);
  // A disabled entry is still returned, with its flag set, and gives no message.
  EXPECT_TRUE(parsed.servers[2].disabled);
}

// Each bad entry is left out with one message naming it and what is wrong;
// the good entry beside it stays. Secret values never appear in a message.
TEST(McpConfig, BadEntriesAreSkippedWithAMessageNamingServerAndKey) {
  struct Case {
    const char* entry;
    const char* expected;  // a part of the message
  };
  // Each entry is a key and value without the outer braces, which the loop adds. The third name
  // has 26 letters and 7 digits, 33 characters, one more than the limit.
  const Case cases[] = {
      {R"("bad name!": {"command": "x"})", "MCP server \"bad name!\" skipped: a name is 1 to 32 characters"},
      {R"("": {"command": "x"})", "MCP server \"\" skipped"},
      {R"("abcdefghijklmnopqrstuvwxyz0123456": {"command": "x"})", "skipped: a name is 1 to 32"},
      {R"("s": "node")", "MCP server s skipped: its settings must be an object"},
      {R"("s": {"command": 5})", "MCP server s: \"command\" must be a text"},
      {R"("s": {"command": "x", "args": "a b"})", "MCP server s: \"args\" must be a list of texts"},
      {R"("s": {"command": "x", "env": {"TOKEN": 12345}})", "\"env\" must be an object of texts (the value of \"TOKEN\""},
      {R"("s": {"command": "x", "timeout": "10"})", "MCP server s: \"timeout\" must be a positive number of seconds"},
      {R"("s": {"command": "x", "startup_timeout": 0})", "\"startup_timeout\" must be a positive number"},
      {R"("s": {"command": "x", "disabled": "yes"})", "\"disabled\" must be true or false"},
      {R"("s": {"command": "x", "url": "http://h"})", "give either \"command\" or \"url\", not both"},
      {R"("s": {"cwd": "/"})", "needs \"command\""},
      {R"("s": {"url": "ftp://h/"})", "\"url\" must be an http:// or https:// address"},
      {R"("s": {"url": "http://h/", "headers": {"X": "a\r\nInjected: 1"}})", "\"headers\" holds a header"},
  };
  for (const auto& c : cases) {
    // The bad entry comes first, so finding "good" proves that parsing went on past it.
    std::string text = std::string("{") + c.entry + R"(, "good": {"command": "node"}})";
    auto parsed = parse_servers(Json::parse(text));
    ASSERT_EQ(parsed.messages.size(), 1u) << text;
    EXPECT_NE(parsed.messages[0].find(c.expected), std::string::npos) << parsed.messages[0];
    // Only the header case contains this word; there it checks that the refused value isn't
    // echoed.
    EXPECT_EQ(parsed.messages[0].find("Injected"), std::string::npos) << parsed.messages[0];
    ASSERT_EQ(parsed.servers.size(), 1u) << text;
    EXPECT_EQ(parsed.servers[0].name, "good");
  }
}

TEST(McpConfig, NoValueMeansNoServersAndAWrongTypeIsTold) {
  // A default-constructed Json is null, which counts as no setting; the empty array below is a
  // value of the wrong type and earns a message.
  EXPECT_TRUE(parse_servers(Json()).servers.empty());
  EXPECT_TRUE(parse_servers(Json()).messages.empty());
  auto parsed = parse_servers(Json::array());
  EXPECT_TRUE(parsed.servers.empty());
  ASSERT_EQ(parsed.messages.size(), 1u);
  EXPECT_NE(parsed.messages[0].find("\"mcp_servers\" must be an object"), std::string::npos);
}

}  // namespace
}  // namespace zelkor::mcp
