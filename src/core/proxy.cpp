/*
 * Answers two separate questions about a host: whether its address is local, and whether the
 * no-proxy list excludes it. is_local_host works on literal addresses by comparing prefixes, while
 * host_uses_proxy compares names against the list and does not look at local ranges, so a caller
 * that needs both answers asks both. The environment is read anew on each call, nothing being
 * cached.
 */
#include "core/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "text/lines.h"

namespace zelkor::http {
namespace {

bool ipv4_local(const unsigned char* a) {
  // The bytes come in network order, so a[0] becomes the top byte and a prefix test is a plain
  // right shift.
  uint32_t v = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
  auto in = [v](uint32_t net, int bits) { return bits == 0 || (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC0A80000, 16) ||
         in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) || in(0xE0000000, 4) ||
         in(0xF0000000, 4) || in(0x64400000, 10);
}

bool ipv6_local(const unsigned char* a) {
  static const unsigned char zeros[16] = {0};
  if (std::memcmp(a, zeros, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if (a[0] == 0xFF) return true;                                                  // multicast
  if ((a[0] & 0xFE) == 0xFC) return true;                                         // unique local
  // The mask keeps the top two bits of the second byte, completing a 10-bit prefix: fe9a:: matches
  // because 0x9A & 0xC0 is 0x80.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                         // link-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return true;                         // site-local (reserved)
  if (a[0] == 0x00) {
    // ::ffff:a.b.c.d and the rest of ::/8 are reserved or mapped
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, mapped, 12) == 0) return ipv4_local(a + 12) || true;
    return true;
  }
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return true;  // documentation
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] < 0x02) return true;                   // 2001::/23
  // Bytes 2 to 7 must be zero as well, which makes up the 64 bits of the prefix.
  if (a[0] == 0x01 && a[1] == 0x00 && std::memcmp(a + 2, zeros, 6) == 0) return true;  // 100::/64
  return false;
}

}  // namespace

bool is_local_host(std::string_view raw) {
  std::string host = text::ascii_lower(text::strip(raw));
  if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]") return true;
  // URLs put IPv6 addresses in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return ipv4_local(buf);
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return ipv6_local(buf);
  // Any other name ends here without a DNS lookup, even if it would resolve to a private address.
  return false;
}


std::optional<std::string> get_proxy() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset, so the search moves on to the next name.
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

std::vector<std::string> get_no_proxy() {
  const char* raw = nullptr;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      raw = v;
      break;
    }
  }
  std::vector<std::string> out;
  if (!raw) return out;
  std::string_view rest(raw);
  while (true) {
    auto comma = rest.find(',');
    // Without a comma the piece is the whole remainder: " a.com ,,b" gives "a.com" and "b".
    std::string_view piece = text::strip(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool host_uses_proxy(std::string_view host_in) {
  std::string host = text::ascii_lower(host_in);
  for (const auto& raw : get_no_proxy()) {
    std::string entry = text::ascii_lower(raw);
    if (entry == "*") return false;
    if (entry.starts_with(".")) {
      // ".example.com" covers example.com itself and api.example.com. The branch below treats
      // "example.com" the same way; the dot it puts in front keeps "myexample.com" from matching.
      if (host == entry.substr(1) || host.ends_with(entry)) return false;
    } else if (host == entry || host.ends_with("." + entry)) {
      return false;
    }
  }
  return true;
}

}  // namespace zelkor::http
