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

/// The query of a URL split at "&"; `name`'s first value, percent-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

/// The query without any "token" parameter, other parameters kept as sent.
std::string query_without_token(std::string_view query);

/// Whether a request for the page is served: without a token (the page
/// then uses the one it keeps for its tab, or asks for the printed address)
/// or with the right one. A wrong token is refused.
bool page_allowed(std::optional<std::string_view> query_token, std::string_view token);

/// Whether a websocket handshake carries the token in its query. Cookies
/// never count: browsers send them to every server of the host, whatever
/// its port.
bool has_token(std::optional<std::string_view> query_token, std::string_view token);

/// The value of TOKEN_ENV, then removed from this process's environment,
/// also from the block the system shows for it (/proc/PID/environ) and that
/// every process forked from it inherits. Nothing when it is unset or empty.
std::optional<std::string> take_token_variable();

}  // namespace zelkor::web
