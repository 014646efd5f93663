#pragma once
// The addresses the page uses, built from the address the browser actually
// used (or the public URL given on the command line), and the checks on the
// request headers that go into them.
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::web {

/// Path of the websocket route and of the static route (a folder).
inline constexpr std::string_view WEBSOCKET_PATH = "/websocket";
inline constexpr std::string_view STATIC_PATH = "/static";

/// The font size the page uses when the query gives none, or none that is usable.
inline constexpr int DEFAULT_FONT_SIZE = 16;

/// `text` without trailing slashes.
std::string strip_trailing_slashes(std::string_view text);

/// A public URL given on the command line, checked and without trailing
/// slashes: "http" or "https", a host (name, IPv4 or bracketed IPv6) with an
/// optional port, and an optional path; no query, fragment, user part or
/// characters that would need escaping in a page. Nothing and `error` filled
/// when the text is no such URL.
std::optional<std::string> parse_public_url(std::string_view url, std::string* error);

/// True for a Host header value a browser can send: a host name, an IPv4
/// address or a bracketed IPv6 address, with an optional decimal port.
bool valid_host(std::string_view host);

/// The base of every address: the forced URL when there is one (non-empty),
/// else `scheme` "://" `host`.
std::string address_base(std::string_view forced_url, std::string_view scheme, std::string_view host);

/// The websocket address on `base`: everything before the first ":" of the
/// route's address becomes "wss" when the base starts with "https", else "ws".
std::string websocket_address(std::string_view base);

/// The static route's address on `base` for the file name "/": trailing
/// slashes removed and exactly one "/" appended.
std::string static_address(std::string_view base);

/// The "fontsize" query value read as an integer (blanks around it and a
/// sign allowed); DEFAULT_FONT_SIZE when absent, not a number, or outside
/// 4..200 (sizes a terminal cannot be drawn with).
int font_size_from(std::optional<std::string_view> value);

/// The origin ("scheme://host[:port]") of an http, https, ws or wss address,
/// in lower case; empty when it has none.
std::string origin_of(std::string_view url);

/// Whether a websocket handshake with this Origin header may proceed: no
/// header (a program, not a page) may; a page's origin must name the host the
/// request was sent to (`host`, the Host header) or the public URL's origin.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view host, std::string_view forced_url);

}  // namespace zelkor::web
