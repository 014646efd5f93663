/*
 * Encodes and decodes websocket bytes, keeping no state between calls. A caller parses a header at
 * the front of its buffer and, on COMPLETE, finds the payload h->size bytes in and h->length bytes
 * long, to be unmasked with h->mask. Outgoing frames come from make_frame, and close_payload
 * builds the body of a close frame.
 */
#include "web/websocket.h"

#include <openssl/evp.h>

namespace zelkor::web {

std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += GUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha1(), nullptr);
  // Base64 turns each 3 bytes, rounded up, into 4 characters, plus a final NUL that the returned n
  // leaves out: the 20 bytes of SHA-1 give 28 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

// Consumes nothing, so it can run again from the same start when more bytes arrive. Length and
// size are written only on COMPLETE.
HeaderStatus parse_frame_header(std::string_view data, FrameHeader* h) {
  if (data.size() < 2) return HeaderStatus::INCOMPLETE;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  h->fin = (byte(0) & 0x80) != 0;
  h->reserved_bits = (byte(0) & 0x70) != 0;
  h->opcode = byte(0) & 0x0f;
  h->masked = (byte(1) & 0x80) != 0;
  uint64_t len = byte(1) & 0x7f;
  size_t pos = 2;
  // Bytes 82 FE 01 00 announce 256 masked payload bytes; with the 4 mask bytes the header takes 8.
  if (len == 126) {
    if (data.size() < 4) return HeaderStatus::INCOMPLETE;
    len = (uint64_t{byte(2)} << 8) | byte(3);
    pos = 4;
  } else if (len == 127) {
    if (data.size() < 10) return HeaderStatus::INCOMPLETE;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | byte(i);
    if (len >> 63) return HeaderStatus::INVALID;
    pos = 10;
  }
  if (h->masked) {
    if (data.size() < pos + 4) return HeaderStatus::INCOMPLETE;
    for (size_t i = 0; i < 4; ++i) h->mask[i] = byte(pos + i);
    pos += 4;
  }
  h->length = len;
  h->size = pos;
  return HeaderStatus::COMPLETE;
}

void unmask(char* data, size_t n, const uint8_t mask[4], uint64_t offset) {
  // The offset keeps the mask in step when a payload comes in pieces: a piece that follows 5 bytes
  // starts at mask[1].
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[(offset + i) & 3]);
}

std::string make_frame(int opcode, std::string_view payload, bool fin) {
  std::string f;
  f.reserve(payload.size() + 10);
  f += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
  }
  f.append(payload);
  return f;
}

std::string close_payload(unsigned code, std::string_view reason) {
  std::string p;
  p += static_cast<char>((code >> 8) & 0xff);
  p += static_cast<char>(code & 0xff);
  // A control frame carries at most 125 bytes, and the code takes 2.
  p.append(reason.substr(0, 123));
  return p;
}

}  // namespace zelkor::web
