/*
 * Turns the "mcp_servers" JSON into server settings plus a message for whatever was left out.
 * servers_of takes the member's raw text from the settings and hands the parsed value to
 * parse_servers, which checks each name and gives each entry its own EntryReader. The reader's
 * typed helpers share one convention: false means `problem` is set, and the || chains in read stop
 * there. A rejected entry leaves only its message, and the loop goes on.
 */
#include "mcp/config.h"

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace zelkor::mcp {
namespace {

using Json = nlohmann::ordered_json;

// One entry's reading: the first problem found ends it, with a message
// naming the server and the key.
struct EntryReader {
  // Both references point into the JSON being iterated, so a reader must not outlive that value.
  const std::string& name;
  const Json& entry;
  std::string problem;

  bool fail(std::string_view key, std::string_view what) {
    problem = "MCP server " + name + ": \"" + std::string(key) + "\" " + std::string(what);
    return false;
  }

  // A null member counts as absent: "timeout": null keeps the default of 600 seconds.
  const Json* find(const char* key) const {
    auto it = entry.find(key);
    return it == entry.end() || it->is_null() ? nullptr : &*it;
  }

  // An absent key succeeds and leaves `out` untouched, which is how the defaults in ServerConfig
  // survive; the other helpers do the same.
  bool text(const char* key, std::string& out) {
    const Json* v = find(key);
    if (!v) return true;
    if (!v->is_string()) return fail(key, "must be a text");
    out = v->get<std::string>();
    return true;
  }

  // A bad item leaves the earlier ones in `out`, so the caller has to drop the whole config on
  // false.
  bool text_list(const char* key, std::vector<std::string>& out) {
    const Json* v = find(key);
    if (!v) return true;
    if (!v->is_array()) return fail(key, "must be a list of texts");
    for (const auto& item : *v) {
      if (!item.is_string()) return fail(key, "must be a list of texts");
      out.push_back(item.get<std::string>());
    }
    return true;
  }

  // The values are secrets: the message names the key alone.
  bool text_map(const char* key, std::vector<std::pair<std::string, std::string>>& out) {
    const Json* v = find(key);
    if (!v) return true;
    if (!v->is_object()) return fail(key, "must be an object of texts");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string())
        return fail(key, "must be an object of texts (the value of \"" + it.key() + "\" is not a text)");
      out.emplace_back(it.key(), it.value().get<std::string>());
    }
    return true;
  }

  bool seconds(const char* key, double& out) {
    const Json* v = find(key);
    if (!v) return true;
    // The type test must come first, because get<double> throws on a string. 0 and -1 fail, 1e7
    // itself still passes.
    if (!v->is_number() || !(v->get<double>() > 0) || v->get<double>() > 1e7)
      return fail(key, "must be a positive number of seconds");
    out = v->get<double>();
    return true;
  }

  bool flag(const char* key, bool& out) {
    const Json* v = find(key);
    if (!v) return true;
    if (!v->is_boolean()) return fail(key, "must be true or false");
    out = v->get<bool>();
    return true;
  }

  // A disabled entry is checked in full as well. Only the chosen transport's keys are looked at,
  // so "headers" beside "command" is ignored without a message.
  bool read(ServerConfig& c) {
    c.name = name;
    if (!flag("disabled", c.disabled) || !seconds("timeout", c.timeout) ||
        !seconds("startup_timeout", c.startup_timeout))
      return false;
    bool has_command = find("command"), has_url = find("url");
    if (has_command && has_url) {
      problem = "MCP server " + name + ": give either \"command\" or \"url\", not both";
      return false;
    }
    if (!has_command && !has_url) {
      problem = "MCP server " + name + ": needs \"command\" (a program to start) or \"url\" (a streamable HTTP endpoint)";
      return false;
    }
    if (has_command) {
      c.transport = TransportKind::stdio;
      if (!text("command", c.command) || !text_list("args", c.args) || !text_map("env", c.env) ||
          !text("cwd", c.cwd))
        return false;
      // Catches "command": "", which find reports as present.
      if (c.command.empty()) return fail("command", "must not be empty");
      return true;
    }
    c.transport = TransportKind::http;
    if (!text("url", c.url) || !text_map("headers", c.headers)) return false;
    if (!(c.url.starts_with("http://") || c.url.starts_with("https://")))
      return fail("url", "must be an http:// or https:// address");
    // A line break would end the header line early and a colon would end the name. The message
    // never shows the value, and a name holding a line break appears as "?".
    for (const auto& [k, v] : c.headers)
      if (k.empty() || k.find_first_of(":\r\n") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos)
        return fail("headers", "holds a header name or value that cannot be sent (\"" +
                                   std::string(k.find_first_of("\r\n") == std::string::npos ? k : "?") + "\")");
    return true;
  }
};

}  // namespace

bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

ServersConfig parse_servers(const Json& value) {
  ServersConfig out;
  if (value.is_null()) return out;
  if (!value.is_object()) {
    out.messages.push_back("\"mcp_servers\" must be an object of server name to settings; no MCP server started");
    return out;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& name = it.key();
    // This check comes before the other messages because they insert the name unescaped.
    if (!valid_server_name(name)) {
      // The name may hold anything (control characters included): it is
      // shown through the quoted form's escapes.
      out.messages.push_back("MCP server " + Json(name).dump(-1, ' ', true, Json::error_handler_t::replace) +
                             " skipped: a name is 1 to 32 characters of A-Z, a-z, 0-9, _ and -");
      continue;
    }
    if (!it.value().is_object()) {
      out.messages.push_back("MCP server " + name + " skipped: its settings must be an object");
      continue;
    }
    EntryReader reader{name, it.value(), {}};
    ServerConfig c;
    if (!reader.read(c)) {
      out.messages.push_back(reader.problem + "; skipped");
      continue;
    }
    out.servers.push_back(std::move(c));
  }
  return out;
}

ServersConfig servers_of(const Settings& settings) {
  std::optional<std::string> raw = settings.raw_member("mcp_servers");
  if (!raw) return {};
  // With exceptions off, malformed text parses to a discarded value, neither null nor an object,
  // so parse_servers reports it instead of throwing.
  return parse_servers(Json::parse(*raw, nullptr, false));
}

}  // namespace zelkor::mcp
