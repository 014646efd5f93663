#include "web/page.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "web/address.h"
#include "web/assets.h"

namespace zelkor::web {
namespace {

// `s` with each character that `replacement` names written as that text.
template <typename F>
std::string replace_chars(std::string_view s, F replacement) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (const char* r = replacement(c))
      out += r;
    else
      out += c;
  }
  return out;
}

std::string html_escape(std::string_view s) {
  return replace_chars(s, [](char c) -> const char* {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '"': return "&quot;";
      case '\'': return "&#39;";
      default: return nullptr;
    }
  });
}

// A JSON literal that cannot end the script element it sits in nor start
// markup: "<", ">" and "&" are written as escapes (valid only inside strings,
// which is the only place a JSON value can hold them).
std::string script_json(const TemplateValue& v) {
  std::string text = std::holds_alternative<long long>(v) ? std::to_string(std::get<long long>(v))
                                                           : nlohmann::json(std::get<std::string>(v)).dump();
  return replace_chars(text, [](char c) -> const char* {
    switch (c) {
      case '<': return "\\u003c";
      case '>': return "\\u003e";
      case '&': return "\\u0026";
      default: return nullptr;
    }
  });
}

// Strips spaces only, so a tab or line break inside the braces stays in the key and the lookup
// fails.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string fill_template(std::string_view tmpl, const TemplateValues& values) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t pos = 0;
  while (true) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) throw std::invalid_argument("template: unclosed \"{{\"");
    out.append(tmpl.substr(pos, open - pos));
    std::string_view inner = tmpl.substr(open + 2, close - open - 2);
    std::string_view key = inner;
    std::string_view filter;
    // Without a bar the filter stays empty, which selects HTML escaping: "{{ font_size }}" gives
    // the key "font_size" and no filter, "{{ font_size | json }}" adds the filter "json".
    if (size_t bar = inner.find('|'); bar != std::string_view::npos) {
      key = inner.substr(0, bar);
      filter = trim(inner.substr(bar + 1));
    }
    key = trim(key);
    auto it = values.find(key);
    if (it == values.end()) throw std::invalid_argument("template: no value for \"" + std::string(key) + "\"");
    if (filter == "json") {
      out += script_json(it->second);
    } else if (filter.empty()) {
      const TemplateValue& v = it->second;
      out += std::holds_alternative<long long>(v) ? std::to_string(std::get<long long>(v))
                                                  : html_escape(std::get<std::string>(v));
    } else {
      throw std::invalid_argument("template: unknown filter \"" + std::string(filter) + "\"");
    }
    // The search goes on in the template, not in the output, so braces inside a value are never
    // taken for a placeholder.
    pos = close + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

TemplateValues page_template_values(const PageValues& v) {
  TemplateValues values{
      {"font_size", static_cast<long long>(v.font_size)},
      {"app_websocket_url", v.websocket_url},
      {"config.static.url", v.static_url},
      {"application.name", v.app_name},
      {"reconnect_grace_ms", static_cast<long long>(v.reconnect_grace_ms)},
  };
  // The page names its files by their hashed names, which browsers may keep.
  for (const Asset& a : all_assets()) values.emplace("asset." + std::string(a.name), std::string(a.hashed_name));
  return values;
}

std::string content_security_policy(const PageValues& v) {
  // An empty origin adds nothing to the lists; the page's own origin stays covered by 'self'.
  std::string own = origin_of(v.static_url);
  std::string ws = origin_of(v.websocket_url);
  std::string self = "'self'";
  if (!own.empty()) self += " " + own;
  // xterm.js writes a style element for its colours and cell sizes, so
  // styles may be inline; scripts may not.
  return "default-src 'none'; script-src " + self + "; style-src " + self + " 'unsafe-inline'; font-src " + self +
         "; img-src " + self + " data:; connect-src " + self + (ws.empty() ? "" : " " + ws) +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace zelkor::web
