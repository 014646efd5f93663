#pragma once
// The wire forms of one MCP protocol revision: how requests, notifications
// and the handshake are written, and which answers are understood. A later
// revision is a second implementation beside this one; the session and the
// transports ask it instead of writing messages themselves.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelkor::mcp {

using Json = nlohmann::ordered_json;

class Protocol {
 public:
  virtual ~Protocol() = default;
  /// The revision this client asks for ("2025-11-25").
  virtual const char* version() const = 0;
  /// True for the revisions of a server's initialize answer that this
  /// implementation speaks.
  virtual bool accepts(std::string_view server_version) const = 0;
  /// The params of initialize.
  virtual Json initialize_params() const = 0;
  /// A request; `progress_token` asks for progress notifications when set.
  virtual Json request(int64_t id, const std::string& method, Json params, bool progress_token) const = 0;
  virtual Json notification(const std::string& method, Json params) const = 0;
  virtual Json result(const Json& id, Json result) const = 0;
  virtual Json error(const Json& id, int code, const std::string& message) const = 0;
  /// notifications/cancelled for request `id`.
  virtual Json cancelled(int64_t id, const std::string& reason) const = 0;
};

/// Revision 2025-11-25 (also accepting servers that answer 2025-06-18 or
/// 2025-03-26, whose messages are the same for what this client uses).
const Protocol& protocol_2025_11_25();

/// The JSON text of a message as sent: compact, with any invalid UTF-8 in
/// it replaced instead of failing.
std::string wire_text(const Json& message);

}  // namespace zelkor::mcp
