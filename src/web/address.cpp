/*
 * Checks the addresses that come in from outside and builds the ones the page uses.
 * parse_public_url and valid_host vet the command-line URL and the Host header; address_base then
 * chooses between them, and websocket_address and static_address extend the chosen base.
 * origin_allowed compares a page's origin with the same two sources, using origin_of to bring
 * addresses into one form. All functions work on their arguments alone, and bad input is reported
 * through the return value: false, nothing, an empty string or a default.
 */
#include "web/address.h"

#include <cctype>

namespace zelkor::web {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_name_char(char c) {
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  // Only `s` is lowered, so the prefix must be given in lower case.
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// A decimal port 1..65535 after the colon of an authority.
bool valid_port(std::string_view p) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow. Leading zeros
  // count as digits: "00080" is accepted.
  if (p.empty() || p.size() > 5) return false;
  long v = 0;
  for (char c : p) {
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Characters a path of the public URL may hold: they go into the page and
// its headers without escaping.
bool is_path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~/%!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

}  // namespace

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 261) return false;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    // At least two characters must stand between the brackets: "[::]" has its "]" at index 3 and
    // passes, "[:]" at index 2 does not.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return valid_port(rest.substr(1));
  }
  // An IPv6 address without brackets fails here: "::1" splits at its first colon and leaves ":1"
  // as the port. IPv4 needs no branch of its own, since digits and dots are host name characters.
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!valid_port(port)) return false;
  }
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name)
    if (!is_host_name_char(c)) return false;
  return true;
}

std::optional<std::string> parse_public_url(std::string_view url, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::string_view rest;
  if (starts_with_ci(url, "https://"))
    rest = url.substr(8);
  else if (starts_with_ci(url, "http://"))
    rest = url.substr(7);
  else
    return fail("the public URL must start with http:// or https://");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Also turns away a user part, because "@" is neither a host name character nor a digit of a
  // port.
  if (!valid_host(authority)) return fail("the public URL has no valid host");
  for (char c : path)
    if (!is_path_char(c)) return fail("the public URL may not hold a query, a fragment or blanks");
  return strip_trailing_slashes(url);
}

std::string address_base(std::string_view forced_url, std::string_view scheme, std::string_view host) {
  if (!forced_url.empty()) return std::string(forced_url);
  return std::string(scheme) + "://" + std::string(host);
}

std::string websocket_address(std::string_view base) {
  std::string address = std::string(base) + std::string(WEBSOCKET_PATH);
  size_t colon = address.find(':');
  std::string scheme = starts_with_ci(base, "https") ? "wss" : "ws";
  if (colon == std::string::npos) return scheme + ":" + address;
  return scheme + address.substr(colon);
}

std::string static_address(std::string_view base) {
  return strip_trailing_slashes(std::string(base) + std::string(STATIC_PATH) + "/") + "/";
}

int font_size_from(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_FONT_SIZE;
  std::string_view v = *value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // Six digits at most, leading zeros included, keep the sum within an int. A lone sign leaves
  // nothing and gives the default.
  if (v.empty() || v.size() > 6) return DEFAULT_FONT_SIZE;
  int n = 0;
  for (char c : v) {
    if (!is_digit(c)) return DEFAULT_FONT_SIZE;
    n = n * 10 + (c - '0');
  }
  if (negative) n = -n;
  // A negative number parses but falls below 4, so "-20" gives the default while " +20 " gives 20.
  return n >= 4 && n <= 200 ? n : DEFAULT_FONT_SIZE;
}

std::string origin_of(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return {};
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return {};
  return scheme + "://" + lower(authority);
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host, std::string_view forced_url) {
  // Only a missing header passes here; one that is present but empty has no origin and is refused
  // below.
  if (!origin) return true;
  std::string o = origin_of(*origin);
  if (o.empty()) return false;  // "null" (sandboxed frames, files) and anything malformed
  std::string authority = o.substr(o.find("://") + 3);
  // The Host header carries no scheme, so only host and port are compared. The public URL below
  // has one, and there the scheme must match too.
  if (!host.empty() && authority == lower(host)) return true;
  if (!forced_url.empty() && o == origin_of(forced_url)) return true;
  return false;
}

}  // namespace zelkor::web
