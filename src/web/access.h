#pragma once
// The access token that guards the page and the websocket, and the decision
// for each request: a shell-running service must not open to whoever can
// reach the port, nor to any page the user happens to visit.
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::web {

/// The environment variable that may fix the token (scripts, reverse proxies).
inline constexpr const char* TOKEN_ENV = "ZELKOR_WEB_TOKEN";
/// Shortest token accepted from TOKEN_ENV.
inline constexpr size_t MIN_TOKEN_LENGTH = 24;

/// A fresh token: 32 URL-safe characters carrying 192 bits from the system's
/// random source. Throws when the random source fails.
std::string generate_token();

/// The token from TOKEN_ENV's value: nothing and `error` filled when it is
/// shorter than MIN_TOKEN_LENGTH or holds characters outside A-Z a-z 0-9 - . _ ~
/// (it travels in URLs and cookies unescaped).
std::optional<std::string> token_from_env(std::string_view value, std::string* error);

/// Compares two tokens in time that depends only on their lengths.
bool tokens_equal(std::string_view a, std::string_view b);

/// The name of the cookie that keeps the token for page reloads. The port is
/// part of it: cookies do not tell ports apart, so two servers on one host
/// would otherwise overwrite each other's.
std::string token_cookie_name(int port);

/// The query of a URL split at "&"; `name`'s first value, percent-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

/// The query without any "token" parameter, other parameters kept as sent.
std::string query_without_token(std::string_view query);

/// What a request for the page gets.
enum class PageAccess {
  SERVE,     // a valid token in the cookie and none in the query
  REDIRECT,  // a valid token in the query: set the cookie, drop it from the address
  REFUSE,    // no token, or a wrong one
};

/// The decision for a page request from its query token and cookie token.
PageAccess page_access(std::optional<std::string_view> query_token, std::optional<std::string_view> cookie_token,
                       std::string_view token);

/// Whether a websocket handshake or a static file request carries the token,
/// in the query (programs) or the cookie (the page).
bool has_token(std::optional<std::string_view> query_token, std::optional<std::string_view> cookie_token,
               std::string_view token);

}  // namespace zelkor::web
