/*
 * Parsing turns a file into a simdjson element tree owned by the caller's parser, and a recursive
 * walk can copy that tree into an ordered JSON value that no longer depends on the parser. Writing
 * goes the other way: the size estimate lets a caller reserve the buffer, then a second recursive
 * walk appends indented text to it. Both writers only append, so a caller can build a larger
 * document around their output.
 */
#include "store/json_io.h"

#include <stdexcept>

#include "core/json_text.h"

namespace zelkor::store::json_io {
namespace {

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

}  // namespace

// The result is a reservation hint, since escapes can lengthen the text. For ["ab","c"] at level 0
// it gives 4 + 8 + 7 = 19 against 17 characters written: every item is charged for a separator,
// though the last has none.
size_t estimate_size(const Json& value, int level) {
  switch (value.type()) {
    case Json::value_t::object: {
      size_t n = 4 + static_cast<size_t>(level) * 2;
      for (auto it = value.begin(); it != value.end(); ++it)
        n += it.key().size() + 8 + static_cast<size_t>(level + 1) * 2 + estimate_size(it.value(), level + 1);
      return n;
    }
    case Json::value_t::array: {
      size_t n = 4 + static_cast<size_t>(level) * 2;
      for (const Json& v : value) n += 2 + static_cast<size_t>(level + 1) * 2 + estimate_size(v, level + 1);
      return n;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    default:
      return 24;
  }
}

simdjson::dom::element parse_file(simdjson::dom::parser& parser, const std::filesystem::path& path) {
  // Must stay ahead of the load below, the first use of simdjson here.
  if (std::string why; !parser_available(&why)) throw std::runtime_error("cannot read " + path.string() + ": " + why);
  simdjson::padded_string bytes;
  if (auto error = simdjson::padded_string::load(path.string()).get(bytes); error)
    throw std::runtime_error("cannot read " + path.string() + ": " + error_text(error));
  simdjson::dom::element root;
  if (auto error = parser.parse(bytes).get(root); error)
    throw std::runtime_error("invalid JSON in " + path.string() + ": " + error_text(error));
  // The parsed strings live in the parser; the raw bytes are no longer needed.
  return root;
}

Json to_json(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::OBJECT: {
      Json object = Json::object();
      // The unchecked getters in this switch rely on the case having established the type.
      simdjson::dom::object members = element.get_object().value_unsafe();
      for (auto [key, value] : members) {
        std::string k(key);
        // Emplacing an existing key would keep the old value, so it is looked up first:
        // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
        auto it = object.find(k);
        if (it != object.end())
          *it = to_json(value);
        else
          object.emplace(std::move(k), to_json(value));
      }
      return object;
    }
    case element_type::ARRAY: {
      Json array = Json::array();
      simdjson::dom::array items = element.get_array().value_unsafe();
      for (auto value : items) array.push_back(to_json(value));
      return array;
    }
    case element_type::STRING:
      return Json(std::string(element.get_string().value_unsafe()));
    case element_type::INT64:
      return Json(element.get_int64().value_unsafe());
    // Reached by integers above the signed 64-bit range, such as 9223372036854775808, which would
    // not survive a signed conversion.
    case element_type::UINT64:
      return Json(element.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return Json(element.get_double().value_unsafe());
    case element_type::BOOL:
      return Json(element.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json(nullptr);
}

void write_string(std::string& out, std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    // Rare: let the reference serializer do its replacement.
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  json_text::append_quoted(out, text, false);
}

// The caller has already indented the first line; level governs only the lines after it. At level
// 2, {"a":1} puts its member behind six blanks and its closing brace behind four, a layout that
// session.cpp searches for when it splits or recovers messages.
void write_value(std::string& out, const Json& value, int level) {
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Separating before each member but the first leaves no trailing comma.
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), level + 1);
      }
      out += '\n';
      indent(out, level);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const Json& v : value) {
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        write_value(out, v, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    default:
      // Numbers, truth values and null: short, and their text form must match
      // the reference serializer's exactly.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace zelkor::store::json_io
