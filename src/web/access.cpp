/*
 * Makes, checks and compares the access token, and reads or strips it in query strings. A token
 * comes from generate_token or from the environment, where take_token_variable fetches and erases
 * it; token_from_env checks the form of such a value. page_allowed and has_token both rest on
 * tokens_equal but differ when the request has no token: the first accepts, the second refuses. No
 * state is kept between calls.
 */
#include "web/access.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zelkor::web {
namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // A "%" without two hex digits after it is copied as it stands, so malformed input never
      // fails. "a%2Bb" becomes "a+b" (2 * 16 + 11 = 43), and the decoded "+" is not turned into a
      // blank because output is not scanned again.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Calls f(key, raw_value, raw_item) for each "&"-separated item of a query.
template <typename F>
void for_each_param(std::string_view query, F f) {
  // f returns false to stop early. Empty items are skipped, an item without "=" is a key with an
  // empty value, and only the first "=" splits, so "a=b=c" has the value "b=c".
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    size_t eq = item.find('=');
    std::string key = percent_decode(item.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (!item.empty() && !f(key, value, item)) return;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string generate_token() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues until the buffer is full.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot read the system's random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: 0, 0, 1 gives "AAAB". As 24 divides by
    // 3, no padding is needed.
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += ALPHABET[(v >> shift) & 63];
  }
  return out;
}

std::optional<std::string> token_from_env(std::string_view value, std::string* error) {
  if (value.size() < MIN_TOKEN_LENGTH) {
    if (error)
      *error = std::string(TOKEN_ENV) + " must be at least " + std::to_string(MIN_TOKEN_LENGTH) + " characters long";
    return std::nullopt;
  }
  for (char c : value) {
    if (!is_token_char(c)) {
      if (error) *error = std::string(TOKEN_ENV) + " may only hold the characters A-Z a-z 0-9 - . _ ~";
      return std::nullopt;
    }
  }
  return std::string(value);
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at whatever the contents, so the
  // time says nothing about how much of a guess was right.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths set a bit that the |= below can never clear. Without it, a text with extra
  // zero bytes at its end would match, since the shorter one is padded with zeros.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  // An empty expected token matches nothing, not even an empty guess.
  return result == 0 && !b.empty();
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  for_each_param(query, [&](const std::string& key, std::string_view value, std::string_view) {
    if (key != name) return true;
    // "token=" yields an empty string, not nothing, so page_allowed treats it as a wrong token and
    // not as a missing one.
    found = percent_decode(value);
    return false;
  });
  return found;
}

std::string query_without_token(std::string_view query) {
  std::string out;
  for_each_param(query, [&](const std::string& key, std::string_view, std::string_view item) {
    // The key is compared after decoding, so "%74oken=x" is dropped as well. Kept items are joined
    // afresh: "a=1&&token=x&b=2" becomes "a=1&b=2".
    if (key == "token") return true;
    if (!out.empty()) out += '&';
    out += item;
    return true;
  });
  return out;
}

bool page_allowed(std::optional<std::string_view> query_token, std::string_view token) {
  return !query_token || tokens_equal(*query_token, token);
}

bool has_token(std::optional<std::string_view> query_token, std::string_view token) {
  return query_token && tokens_equal(*query_token, token);
}

std::optional<std::string> take_token_variable() {
  const char* value = std::getenv(TOKEN_ENV);
  if (!value || !*value) {
    if (value) unsetenv(TOKEN_ENV);
    return std::nullopt;
  }
  // getenv points into the environment itself, so the copy must be made before the text is
  // blanked.
  std::string token(value);
  // unsetenv only drops the pointer; the text stays where the system shows
  // it, so it is blanked first.
  std::memset(const_cast<char*>(value), 0, token.size());
  unsetenv(TOKEN_ENV);
  return token;
}

}  // namespace zelkor::web
