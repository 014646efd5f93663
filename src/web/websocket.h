#pragma once
// The websocket wire format as the server meets it: the handshake's accept
// value, the header of a frame from the page, and the frames the server
// writes. Pure functions, no I/O.
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::web {

/// Frame opcodes.
enum Opcode : int {
  OP_CONTINUATION = 0x0,
  OP_TEXT = 0x1,
  OP_BINARY = 0x2,
  OP_CLOSE = 0x8,
  OP_PING = 0x9,
  OP_PONG = 0xa,
};

/// Close codes the server sends.
inline constexpr unsigned CLOSE_NORMAL = 1000;
inline constexpr unsigned CLOSE_GOING_AWAY = 1001;
inline constexpr unsigned CLOSE_PROTOCOL = 1002;
inline constexpr unsigned CLOSE_POLICY = 1008;
inline constexpr unsigned CLOSE_TOO_BIG = 1009;
inline constexpr unsigned CLOSE_ERROR = 1011;
/// The page asked to re-attach to a session that has ended meanwhile.
inline constexpr unsigned CLOSE_SESSION_GONE = 4404;

/// "Sec-WebSocket-Accept" for the handshake's key.
std::string websocket_accept(std::string_view key);

/// The header of one frame.
struct FrameHeader {
  int opcode = 0;
  bool fin = false;
  bool masked = false;
  bool reserved_bits = false;  // RSV1-3: no extension is agreed, so any is an error
  uint64_t length = 0;         // payload bytes announced
  size_t size = 0;             // bytes of the header itself
  uint8_t mask[4] = {0, 0, 0, 0};
};

enum class HeaderStatus {
  INCOMPLETE,  // more bytes needed for the header
  COMPLETE,
  INVALID,     // a length in a form the protocol forbids (64-bit with the top bit set)
};

/// Reads the header at the front of `data` into `h`.
HeaderStatus parse_frame_header(std::string_view data, FrameHeader* h);

/// Undoes the page's mask on `n` bytes that start `offset` bytes into the payload.
void unmask(char* data, size_t n, const uint8_t mask[4], uint64_t offset = 0);

/// A whole unmasked frame as the server sends it.
std::string make_frame(int opcode, std::string_view payload, bool fin = true);

/// The payload of a close frame: the code, then the reason (cut to fit a control frame).
std::string close_payload(unsigned code, std::string_view reason);

}  // namespace zelkor::web
