/*
 * Builds the JSON-RPC 2.0 messages of one MCP revision and turns them into text. The
 * implementation holds no state: each message is made from the arguments alone, so choosing ids
 * and matching answers to them is left to the caller. wire_text() serializes a finished message.
 */
#include "mcp/protocol.h"

#include "core/version.h"

namespace zelkor::mcp {
namespace {

class Revision20251125 final : public Protocol {
 public:
  const char* version() const override { return "2025-11-25"; }

  // Compared as exact strings: any other date, even a later one, is refused.
  bool accepts(std::string_view v) const override {
    return v == "2025-11-25" || v == "2025-06-18" || v == "2025-03-26";
  }

  Json initialize_params() const override {
    Json p = Json::object();
    p["protocolVersion"] = version();
    // The client offers no roots, sampling or elicitation: it answers the
    // server's requests for them with "Method not found".
    p["capabilities"] = Json::object();
    p["clientInfo"] = {{"name", "zelkor"}, {"version", ZELKOR_VERSION}};
    return p;
  }

  Json request(int64_t id, const std::string& method, Json params, bool progress_token) const override {
    // Params that are not an object become {}: setting _meta on an array or a string would throw.
    if (!params.is_object()) params = Json::object();
    // The request's own id is its progress token: unique while it runs.
    if (progress_token) params["_meta"]["progressToken"] = id;
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["method"] = method;
    m["params"] = std::move(params);
    return m;
  }

  Json notification(const std::string& method, Json params) const override {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["method"] = method;
    // Null params leave the member out, whereas an empty object is still sent as {}.
    if (!params.is_null()) m["params"] = std::move(params);
    return m;
  }

  Json result(const Json& id, Json result) const override {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["result"] = std::move(result);
    return m;
  }

  Json error(const Json& id, int code, const std::string& message) const override {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["error"] = {{"code", code}, {"message", message}};
    return m;
  }

  Json cancelled(int64_t id, const std::string& reason) const override {
    return notification("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
  }
};

}  // namespace

// Constructed at the first call, thread-safely, and valid until the program exits.
const Protocol& protocol_2025_11_25() {
  static const Revision20251125 revision;
  return revision;
}

std::string wire_text(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace zelkor::mcp
