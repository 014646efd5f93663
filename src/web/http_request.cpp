/*
 * Parses a request head from the bytes received so far, leaving the caller to drop them. Nothing
 * is examined until the blank line has arrived; then the request line and each header are checked
 * in order, and one bad line rejects the whole head. Header names are stored in lower case, and
 * the lookup methods compare them exactly, so callers must pass lower-case names.
 */
#include "web/http_request.h"

#include <cctype>

namespace zelkor::web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

bool RequestHead::header_lists(std::string_view name, std::string_view token) const {
  std::string want = lower(token);
  // Goes through repeated headers too, where header() stops at the first. For "keep-alive,
  // Upgrade" the second pass trims and lowers " Upgrade" to match "upgrade".
  for (const auto& [k, v] : headers) {
    if (k != name) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (lower(trim(rest.substr(0, comma))) == want) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

HeadStatus parse_request_head(std::string_view data, RequestHead* out, size_t* consumed) {
  size_t end = data.find("\r\n\r\n");
  // Returns before out is reset, so the caller can retry with more bytes.
  if (end == std::string_view::npos) return HeadStatus::INCOMPLETE;
  std::string_view head = data.substr(0, end);
  *out = RequestHead{};
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  // Without a first space, sp2 becomes npos as well; searching from npos + 1 would wrap to the
  // start.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return HeadStatus::BAD;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  for (char c : method)
    if (!is_token_char(c)) return HeadStatus::BAD;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadStatus::BAD;
  if (target.empty() || target[0] != '/') return HeadStatus::BAD;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return HeadStatus::BAD;
  // A bad header below leaves out partly filled, so only COMPLETE makes it usable.
  out->method = std::string(method);
  size_t q = target.find('?');
  out->path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out->query = std::string(target.substr(q + 1));
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view h = head.substr(pos, e - pos);
    // Splitting at the first colon keeps later ones in the value: "Host: localhost:8080" stores
    // "localhost:8080".
    size_t colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos) return HeadStatus::BAD;
    for (char c : h.substr(0, colon))
      if (!is_token_char(c)) return HeadStatus::BAD;  // also a folded line, which starts with a blank
    for (char c : h.substr(colon + 1))
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return HeadStatus::BAD;
    out->headers.emplace_back(lower(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
    // The last line has no CRLF within head, so this steps past its end and stops the loop.
    pos = e + 2;
  }
  *consumed = end + 4;
  return HeadStatus::COMPLETE;
}

}  // namespace zelkor::web
