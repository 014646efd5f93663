/*
 * Renders JSON values and plain texts in a quoted, Python-like notation. append_value walks a
 * value recursively and hands nested strings and object keys to append_quoted, which picks the
 * quote and escapes what is not printable. Everything is appended to one shared output string, and
 * max_bytes is compared with the total size of that string, not with the current piece. The limit
 * is tested between pieces, so the result can end slightly above it.
 */
#include "text/quoted.h"

#include "text/utf8_scan.h"

#include <utf8proc.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace zelkor::text {
namespace {

using Json = nlohmann::ordered_json;

// Printable in the sense of the quoted form: everything except the "other"
// and "separator" categories, with the ASCII blank as the one printable
// separator.
bool printable(uint32_t c) {
  if (c == ' ') return true;
  // Settles ASCII without a category lookup; 0x7f itself falls through and is refused as a control
  // character.
  if (c < 0x7f) return c >= 0x20;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

void hex_escape(std::string& out, char kind, uint32_t value, int digits) {
  static const char* hex = "0123456789abcdef";
  out += '\\';
  out += kind;
  // Writes the highest digit first: 0xA0 with two digits takes shift 4 for 'a', then shift 0 for
  // '0', giving \xa0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

void append_quoted(std::string& out, std::string_view s, size_t max_bytes) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only if they spare escaping: it's becomes "it's", but a text holding
  // both kinds gets single quotes with the inner single ones escaped.
  char q = (has_single && !has_double) ? '"' : '\'';
  out += q;
  for (size_t i = 0; i < s.size() && out.size() < max_bytes;) {
    uint32_t cp = 0;
    size_t len = utf8_decode_at(s, i, &cp);
    if (len == 0) {
      // An undecodable byte is escaped alone, and decoding resumes at the very next byte.
      hex_escape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<uint32_t>(q)) {
      out += '\\';
      out += q;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!printable(cp)) {
      if (cp <= 0xFF)
        hex_escape(out, 'x', cp, 2);
      else if (cp <= 0xFFFF)
        hex_escape(out, 'u', cp, 4);
      else
        hex_escape(out, 'U', cp, 8);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  // Written even when the limit ended the loop, so a shortened text is still closed.
  out += q;
}

void append_value(std::string& out, const Json& v, bool top, size_t max_bytes) {
  // Also bounds the recursion: every nested list or object adds at least its opening bracket, so
  // with max_bytes of 10 at most ten levels are entered. Without a limit, depth follows the value.
  if (out.size() >= max_bytes) return;
  switch (v.type()) {
    case Json::value_t::null:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case so that numbers above INT64_MAX are not squeezed into
      // int64_t.
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out += json_text::float_repr(v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Only value_text passes top as true, and the recursive calls pass false, so a string is
      // left unquoted only when it is the whole value. The cut here counts bytes, not characters.
      if (top)
        out.append(s, 0, std::min(s.size(), max_bytes == std::string::npos ? s.size() : max_bytes));
      else
        append_quoted(out, s, max_bytes);
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // Stopping here leaves the bracket open, so output that hit the limit is a prefix and not
        // a balanced value.
        if (out.size() >= max_bytes) return;
        if (!first) out += ", ";
        first = false;
        append_value(out, e, false, max_bytes);
      }
      if (out.size() < max_bytes) out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (out.size() >= max_bytes) return;
        if (!first) out += ", ";
        first = false;
        append_quoted(out, it.key(), max_bytes);
        out += ": ";
        append_value(out, it.value(), false, max_bytes);
      }
      if (out.size() < max_bytes) out += '}';
      break;
    }
    default:
      // Reached by the kinds without a case above, such as binary values.
      out += v.dump();
  }
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, std::string::npos);
  return out;
}

std::string value_text(const Json& value, size_t max_bytes) {
  std::string out;
  append_value(out, value, true, max_bytes);
  return out;
}

std::string quoted_value(const Json& value, size_t max_bytes) {
  std::string out;
  append_value(out, value, false, max_bytes);
  return out;
}

}  // namespace zelkor::text
