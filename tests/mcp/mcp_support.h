#pragma once
// The MCP tests' servers: the scripted one (tests/mcp/scripted_server.js)
// and the reference servers installed from npm into tests/mcp/node_modules.
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "mcp/config.h"

namespace zelkor::testing {

inline std::string mcp_dir() { return std::string(ZELKOR_TEST_SOURCE_DIR) + "/mcp"; }

/// A stdio server running the scripted server with `env` added.
inline mcp::ServerConfig scripted_stdio(const std::string& name,
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
  mcp::ServerConfig c;
  c.name = name;
  c.command = "node";
  c.args = {mcp_dir() + "/scripted_server.js"};
  c.env = std::move(env);
  c.startup_timeout = 10;
  return c;
}

/// The messages the scripted server logged (SCRIPTED_LOG), one a line.
inline std::vector<nlohmann::ordered_json> logged(const std::string& path) {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

/// A reference server's program in tests/mcp/node_modules/.bin.
inline std::string reference_bin(const std::string& name) { return mcp_dir() + "/node_modules/.bin/" + name; }

}  // namespace zelkor::testing
