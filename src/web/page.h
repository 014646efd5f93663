#pragma once
// The page: its template filled with the values of one request, and the
// headers every response of the page carries.
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace zelkor::web {

/// A value for the template: text or a whole number.
using TemplateValue = std::variant<std::string, long long>;
using TemplateValues = std::map<std::string, TemplateValue, std::less<>>;

/// Fills `tmpl`: "{{ key }}" becomes the value as HTML text (escaped for
/// element content and quoted attributes), "{{ key | json }}" the value as a
/// JSON literal safe inside a script element. Keys use dots for members
/// ("config.static.url"). Throws std::invalid_argument naming the first key
/// that has no value or an unknown filter, so a broken template fails loudly.
std::string fill_template(std::string_view tmpl, const TemplateValues& values);

/// The values of the page for one request.
struct PageValues {
  int font_size = 16;
  std::string websocket_url;  // "ws://host:port/websocket"
  std::string static_url;     // "http://host:port/static/"
  std::string app_name;       // the server's title
  int reconnect_grace_ms = 60000;  // how long the page tries to come back after a drop
};

/// The template's values under the page's keys: "font_size",
/// "app_websocket_url", "config.static.url", "application.name" and
/// "reconnect_grace_ms", and "asset.NAME" (the hashed name) for each asset.
TemplateValues page_template_values(const PageValues& v);

/// The content security policy of the page: scripts, styles and fonts from
/// the static address's origin, connections to it and the websocket's origin,
/// nothing else (no frames, forms, plugins or other hosts).
std::string content_security_policy(const PageValues& v);

}  // namespace zelkor::web
