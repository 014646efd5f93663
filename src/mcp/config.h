#pragma once
// The user's MCP servers: the "mcp_servers" object of config.json, read into
// typed settings. Reading never fails as a whole: an entry that cannot be
// used is left out with one message naming it, and the others stay.
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor {
struct Settings;
}

namespace zelkor::mcp {

enum class TransportKind { stdio, http };

/// One configured server. Header and environment values are secrets: they
/// are never written to the debug log, an error text or the screen.
struct ServerConfig {
  std::string name;
  TransportKind transport = TransportKind::stdio;
  // stdio
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the user's environment
  std::string cwd;                                       // empty: the working directory
  // streamable HTTP
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  bool disabled = false;
  double timeout = 600;         // seconds for one tool call
  double startup_timeout = 10;  // seconds for the start and the handshake
};

/// The servers that can be used, in the file's order, and one message for
/// each entry or key that could not ("MCP server {name}: ...").
struct ServersConfig {
  std::vector<ServerConfig> servers;
  std::vector<std::string> messages;
};

/// True for 1 to 32 characters of [A-Za-z0-9_-].
bool valid_server_name(std::string_view name);

/// Reads the value of "mcp_servers". A null value (no such key) gives no
/// servers and no message.
ServersConfig parse_servers(const nlohmann::ordered_json& value);

/// The servers of the settings' "mcp_servers" member (as the file holds it).
ServersConfig servers_of(const Settings& settings);

}  // namespace zelkor::mcp
