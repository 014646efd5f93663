/*
 * Builds JSON text by appending to one growing string. Each value goes through before_value(),
 * which decides on the separator from a stack with one flag per open container and from whether a
 * key was just written. The end methods pop that stack without a check, so the caller must match
 * every end with its begin.
 */
#include "cli/json_line.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "text/utf8_scan.h"

namespace zelkor::cli {

// Plain bytes are not copied one by one: `run` marks where the uncopied stretch begins, and it is
// appended whole when a byte needs replacing or the text ends.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  auto escape = [&](uint32_t cp) {
    char u[6] = {'\\', 'u', '0', '0', HEX[(cp >> 4) & 15], HEX[cp & 15]};
    out.append(u, sizeof u);
  };
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t n = text::utf8_decode_at(text, i, &cp);
      if (n > 0 && !(cp >= 0x80 && cp < 0xA0)) {
        i += n;
        continue;
      }
      out.append(text, run, i - run);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // one U+FFFD per byte that starts no character
        i += 1;
      } else {
        escape(cp);  // a C1 control
        i += n;
      }
      // Skips the bytes just replaced, so that the next copy does not bring them back.
      run = i;
      continue;
    }
    out.append(text, run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: escape(c);
    }
    run = ++i;
  }
  out.append(text, run, std::string_view::npos);
  out += '"';
}

// A value right after its key takes no comma, as the key already went through here. For
// {"a":1,"b":2}, "a" only sets the flag, 1 clears after_key_, and "b" finds the flag set and
// writes the comma. Outside any container nothing is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += spaced_ ? ", " : ",";
    has_member_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  // Must come before the push, so that the comma is judged by the parent's flag and not the new
  // object's.
  before_value();
  out_ += '{';
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += spaced_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::number(long long value) {
  before_value();
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::real(double value) {
  before_value();
  out_ += json_text::float_repr(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::number_or_null(const std::optional<long long>& value) {
  return value ? number(*value) : null();
}

JsonWriter& JsonWriter::string_or_null(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

// Recurses once per nesting level; members keep the order in which the ordered_json holds them.
JsonWriter& JsonWriter::value(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case T::string: return string(v.get_ref<const std::string&>());
    case T::boolean: return boolean(v.get<bool>());
    case T::number_integer: return number(v.get<long long>());
    // Kept apart from number(), whose signed parameter would turn 18446744073709551615 into -1.
    case T::number_unsigned: {
      before_value();
      out_ += std::to_string(v.get<unsigned long long>());
      return *this;
    }
    case T::number_float: return real(v.get<double>());
    // Besides null itself, binary and discarded values end here.
    default: return null();
  }
}

}  // namespace zelkor::cli
