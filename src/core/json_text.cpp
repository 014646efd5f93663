#include "core/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zelkor::json_text {
namespace {

// The strings of a request are nearly all ASCII (keys, tool definitions,
// prompts): they are written straight into the text, and only the others
// take the library's path, which decodes them and replaces invalid
// sequences. Building a value and a serializer per string made writing a
// request of 20 KB cost a third of a millisecond.
template <class J>
void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += J(s).dump(-1, ' ', ensure_ascii, J::error_handler_t::replace);
      return;
    }
  append_quoted(out, s, ensure_ascii);
}

template <class T>
void write_integer(std::string& out, T value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

template <class J>
void write(std::string& out, const J& v, bool ensure_ascii) {
  switch (v.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string<J>(out, it.key(), ensure_ascii);
        out += ": ";
        write(out, it.value(), ensure_ascii);
      }
      out += '}';
      break;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        write(out, e, ensure_ascii);
      }
      out += ']';
      break;
    }
    case J::value_t::string:
      write_string<J>(out, v.template get_ref<const std::string&>(), ensure_ascii);
      break;
    case J::value_t::number_float:
      out += float_repr(v.template get<double>());
      break;
    case J::value_t::number_integer:
      write_integer(out, v.template get<typename J::number_integer_t>());
      break;
    case J::value_t::number_unsigned:
      write_integer(out, v.template get<typename J::number_unsigned_t>());
      break;
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case J::value_t::null:
      out += "null";
      break;
    default:
      out += v.dump(-1, ' ', ensure_ascii, J::error_handler_t::replace);
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, bool escape_del) {
  // Bytes that end a plain run: the quote, the backslash, the control
  // characters, and DEL (plain unless asked).
  static constexpr std::array<bool, 256> STOP = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c == 0x7F;
    return t;
  }();
  // Room for the text, its quotes and an eighth more for escapes (a line
  // end or a tab takes two characters): a text written into a buffer of its
  // own (a stored message) is then not doubled for its last few escapes.
  if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!STOP[c] || (c == 0x7F && !escape_del)) continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char HEX[] = "0123456789abcdef";
        char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(text, run, std::string_view::npos);
  out += '"';
}

std::string dumps(const nlohmann::ordered_json& value, bool ensure_ascii) {
  std::string out;
  write(out, value, ensure_ascii);
  return out;
}

void append(std::string& out, const nlohmann::ordered_json& value, bool ensure_ascii) {
  write(out, value, ensure_ascii);
}

std::string dumps(const nlohmann::json& value, bool ensure_ascii) {
  std::string out;
  write(out, value, ensure_ascii);
  return out;
}

std::string dump_file(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, res.ptr);
  // to_chars gives the shortest round trip; Python's repr switches to
  // exponent form outside [1e-4, 1e16) and always shows a fraction.
  double mag = std::fabs(value);
  // Zero is below 1e-4 too, so it is excluded here and ends as "0.0" further down.
  if (mag != 0 && (mag < 1e-4 || mag >= 1e16)) {
    res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    s.assign(buf, res.ptr);
    // "1e+16" stays; "1.5e-07" stays: Python pads the exponent to two digits.
    auto e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e);
      char sign = s[e + 1];
      // The exponent loses its leading zeros and is then padded: "07" becomes "7" and "07" again,
      // while "100" keeps three digits.
      std::string digits = s.substr(e + 2);
      while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
      if (digits.size() < 2) digits = "0" + digits;
      s = mant + "e" + sign + digits;
    }
    return s;
  }
  // A whole number such as 120 arrives as "120" and gets ".0", so it still reads as a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace zelkor::json_text
