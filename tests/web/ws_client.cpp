/*
 * Talks HTTP and websocket to a server on the loopback and hand-builds every byte it sends. A
 * plain request goes out on a fresh socket, and the bytes that come back until end of stream or
 * deadline are split into head and body. A websocket client sends its upgrade request in the
 * constructor, then keeps unparsed input in one buffer that the handshake and the frame reader
 * share, so frames arriving right behind the response head are not lost. The waiting calls all
 * pull frames through the same reader, which also collects output, texts and the close code.
 * Failures show up as empty or negative results, not exceptions.
 */
#include "web/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

namespace zelkor::testing {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// The caller owns the returned descriptor and must close it. TCP_NODELAY makes small writes, such
// as single frames, leave at once instead of waiting to be merged with later ones.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test process. An error ends the loop
// quietly, so callers notice it only by the answer that doesn't come.
void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Appends what arrives within `timeout_s`; false on end of stream or time-out.
bool read_into(int fd, std::string& buf, double timeout_s) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
// which a plain char above 0x7f can give.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses a response head at the front of `buf`; removes it. False when incomplete.
bool parse_head(std::string& buf, HttpResponse& r) {
  // Until the blank line has arrived, buf stays untouched, so the caller can append more and try
  // again. After success buf holds just what followed the head.
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  // Takes the number after the first space: "HTTP/1.1 404 Not Found" gives 404. Without a space
  // the status is 0.
  r.status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      std::string k = lower(line.substr(0, colon));
      // Repeated headers are joined with a line feed, so two Set-Cookie lines stay distinguishable
      // under one key.
      if (r.headers.count(k))
        r.headers[k] += "\n" + v;
      else
        r.headers[k] = v;
    }
    pos = e + 2;
  }
  return true;
}

uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// SHA-1, returned as 20 raw bytes, not hex. Padding adds 0x80, zeros up to 56 modulo 64, then the
// bit length in 8 big-endian bytes. A 60-byte message grows to 61, then 120, then 128 bytes, which
// makes two blocks.
std::string sha1(const std::string& msg) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m = msg;
  uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  for (int i = 7; i >= 0; --i) m += static_cast<char>((bits >> (i * 8)) & 0xff);
  for (size_t chunk = 0; chunk < m.size(); chunk += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(uint8_t(m[chunk + 4 * i])) << 24) | (uint32_t(uint8_t(m[chunk + 4 * i + 1])) << 16) |
             (uint32_t(uint8_t(m[chunk + 4 * i + 2])) << 8) | uint32_t(uint8_t(m[chunk + 4 * i + 3]));
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::string out;
  for (uint32_t v : h)
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (i * 8)) & 0xff);
  return out;
}

std::string base64(const std::string& in) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += A[(v >> s) & 63];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three and "=". A
  // 20-byte digest thus becomes 24 + 4 = 28 characters.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// The fixed GUID comes from the websocket standard; it is appended to the key in its base64 form,
// not to the decoded nonce.
std::string websocket_accept(const std::string& key) {
  return base64(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

HttpResponse http_raw(int port, const std::string& request, double timeout_s) {
  HttpResponse r;
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  write_all(fd, request);
  std::string buf;
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  // Reads to end of stream and ignores Content-Length, so a server that keeps the connection open
  // holds this call until the deadline. What arrived by then is still parsed, and the body is left
  // as received, with no chunked decoding.
  while (Clock::now() < deadline) {
    if (!read_into(fd, buf, std::chrono::duration<double>(deadline - Clock::now()).count())) break;
  }
  ::close(fd);
  if (parse_head(buf, r)) r.body = buf;
  return r;
}

HttpResponse http_get(int port, const std::string& target, const Headers& headers, const std::string& method) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (lower(k) == "host") has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Asking the server to close is what lets http_raw finish before its time-out.
  req += "Connection: close\r\n\r\n";
  return http_raw(port, req);
}

WsClient::WsClient(int port, const std::string& target, const Headers& headers) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) return;
  std::random_device rd;
  std::string nonce;
  for (int i = 0; i < 16; ++i) nonce += static_cast<char>(rd() & 0xff);
  std::string key = base64(nonce);
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (lower(k) == "host") has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
         "\r\n\r\n";
  write_all(fd_, req);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Tries to parse before each read. On time-out or end of stream the constructor returns with
  // status 0 and accepted_ still false.
  while (!parse_head(in_, handshake_)) {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0 || !read_into(fd_, in_, left)) return;
  }
  if (handshake_.status != 101) {
    // A refusal: the rest is its body.
    while (read_into(fd_, in_, 2)) {
    }
    handshake_.body = in_;
    in_.clear();
    return;
  }
  accepted_ = handshake_.header("sec-websocket-accept") == websocket_accept(key);
}

WsClient::~WsClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Client frames must be masked, hence the 0x80 bit in every length byte. Lengths up to 125 fit in
// that byte; 126 announces two length bytes and 127 eight, both big-endian. A 300-byte payload is
// sent as 0xFE 0x01 0x2C, followed by the mask.
void WsClient::send_frame(int opcode, const std::string& payload, bool fin) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (i * 8)) & 0xff);
  }
  // The fixed seed repeats the same mask sequence in each run; the generator is shared by all
  // clients in the process.
  static std::mt19937 rng(12345);
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rng() & 0xff);
  f.append(mask, 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  write_all(fd_, f);
}

void WsClient::send_raw(const std::string& bytes) { write_all(fd_, bytes); }

// The code goes out big-endian: 1000 becomes 0x03 0xE8. The socket stays open, so the server's
// answer can still be read.
void WsClient::close(int code) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  send_frame(8, p);
}

// Sets eof_ when recv reports end or error but not when poll times out; wait_closed relies on this
// difference.
bool WsClient::read_some(double timeout_s) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<WsFrame> WsClient::read_frame(double timeout_s, bool answer_pings) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    // Buffered bytes are examined before the socket is read, since one recv can bring several
    // frames.
    if (in_.size() >= 2) {
      uint8_t b0 = static_cast<uint8_t>(in_[0]), b1 = static_cast<uint8_t>(in_[1]);
      size_t len = b1 & 0x7f;
      size_t pos = 2;
      if (len == 126 && in_.size() >= 4) {
        len = (uint8_t(in_[2]) << 8) | uint8_t(in_[3]);
        pos = 4;
      } else if (len == 127 && in_.size() >= 10) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(in_[2 + i]);
        pos = 10;
      } else if (len >= 126) {
        // The extended length hasn't fully arrived; this marker skips the frame until more bytes
        // are in.
        pos = SIZE_MAX;
      }
      // A frame is removed only once it is complete, so a partial one survives a time-out and the
      // next call resumes it.
      if (pos != SIZE_MAX && in_.size() >= pos + len) {
        WsFrame f{b0 & 0x0f, (b0 & 0x80) != 0, in_.substr(pos, len)};
        in_.erase(0, pos + len);
        if (f.opcode == 9 && answer_pings) {
          send_frame(10, f.payload);
          continue;
        }
        // Continuation payloads count as output, so a fragmented binary message ends up whole in
        // output_.
        if (f.opcode == 2 || f.opcode == 0) output_ += f.payload;
        if (f.opcode == 1) texts_ += f.payload + "\n";
        if (f.opcode == 8) {
          close_code_ = f.payload.size() >= 2 ? (uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1]) : 1005;
        }
        return f;
      }
    }
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0 || !read_some(left)) return std::nullopt;
  }
}

bool WsClient::wait_for(const std::string& needle, double timeout_s) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  // Searches everything collected so far, so text received earlier matches without another read.
  while (output_.find(needle) == std::string::npos) {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    auto f = read_frame(left);
    if (!f || f->opcode == 8) return output_.find(needle) != std::string::npos;
  }
  return true;
}

int WsClient::wait_closed(double timeout_s) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    auto f = read_frame(left);
    if (f && f->opcode == 8) {
      // Answer the close as a browser does.
      send_frame(8, f->payload.substr(0, 2));
      return close_code_;
    }
    // No frame means either a dropped connection, told by eof_, or a time-out.
    if (!f) return eof_ ? -1 : 0;
  }
}

}  // namespace zelkor::testing
