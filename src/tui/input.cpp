#include "tui/input.h"

#include <charconv>
#include <stdexcept>

#include "text/lines.h"
#include "tui/unicode.h"

namespace zelkor::tui {
namespace {

constexpr std::string_view PASTE_END = "\x1b[201~";
// The largest part of one paste held before it is handed over.
constexpr size_t MAX_PASTE_BYTES = size_t{4} << 20;

// Tells "up" from a character by its first byte: "a" has one byte and "é" starts above 0x7F, so
// neither counts as a name.
bool is_named(std::string_view key) { return key.size() > 1 && static_cast<unsigned char>(key[0]) < 0x80; }

KeyEvent key(std::string k, uint8_t m = 0) { return KeyEvent{std::move(k), m}; }

// Splits the parameters of an escape sequence into numbers. A missing, malformed or overflowing
// field counts as 0: "1;5" gives {1, 5}, ";5" gives {0, 5}, "97:65;5" gives {97, 5} and an empty
// string gives {0}.
std::vector<int> parse_params(std::string_view p) {
  std::vector<int> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of(";:", i);
    if (j == std::string_view::npos) j = p.size();
    int v = 0;
    std::from_chars(p.data() + i, p.data() + j, v);
    out.push_back(v);
    if (j < p.size() && p[j] == ':') {
      // Sub-parameters (kitty's alternate keys) are skipped.
      j = p.find(';', j);
      if (j == std::string_view::npos) break;
    }
    i = j + 1;
  }
  return out;
}

// True when the bytes from `i` on are the start of a multi-byte UTF-8
// character that the end of the buffer cut short.
bool cut_character(std::string_view buf, size_t i) {
  auto c = static_cast<unsigned char>(buf[i]);
  size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (!need || i + need <= buf.size()) return false;
  // A byte that cannot continue the character proves it malformed, so waiting for more would not
  // help: E2 82 at the end is cut short, E2 41 is not.
  for (size_t k = i + 1; k < buf.size(); ++k)
    if ((static_cast<unsigned char>(buf[k]) & 0xC0) != 0x80) return false;
  return true;
}

// The key for a C0 control byte or DEL, typed alone.
KeyEvent control_key(unsigned char c) {
  switch (c) {
    case 0x0d: return key("enter");
    case 0x09: return key("tab");
    case 0x7f: return key("backspace");
    case 0x08: return key("backspace", mod::CTRL);
    case 0x00: return key(" ", mod::CTRL);
    case 0x1c: return key("\\", mod::CTRL);
    case 0x1d: return key("]", mod::CTRL);
    case 0x1e: return key("^", mod::CTRL);
    case 0x1f: return key("_", mod::CTRL);
    // 0x01 to 0x1a map to "a" to "z", so a line feed (0x0a) is ctrl+j, not enter. Escape must not
    // get here; the callers deal with it first.
    default: return key(std::string(1, static_cast<char>('a' + c - 1)), mod::CTRL);
  }
}

// The key a keyboard protocol names by its code (a Unicode code point, or
// the control code of Enter, Tab, Escape and Backspace), as the kitty
// protocol's CSI code ; mods u and xterm's CSI 27 ; mods ; code ~ send it.
std::optional<KeyEvent> code_key(int code, uint8_t mods) {
  switch (code) {
    case 13: return key("enter", mods);
    case 9: return key("tab", mods);
    case 27: return key("escape", mods);
    case 127: return key("backspace", mods);
    default: break;
  }
  // Surrogates and numbers past U+10FFFF name no character: dropped.
  bool character = code >= 0x20 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
  if (!character || control_replacement(static_cast<uint32_t>(code))) return std::nullopt;
  std::string s;
  append_utf8(s, static_cast<uint32_t>(code));
  return key(s, mods);
}

const char* tilde_key(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pageup";
    case 6: return "pagedown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return nullptr;
  }
}

const char* letter_key(char f) {
  switch (f) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return nullptr;
  }
}

}  // namespace

// The parameter is one more than a bit set: 5 means bits 4, ctrl; 6 means bits 5, shift and ctrl.
// Higher bits are ignored.
uint8_t xterm_mods(int p) {
  if (p < 2) return 0;
  int bits = p - 1;
  uint8_t m = 0;
  if (bits & 1) m |= mod::SHIFT;
  if (bits & 2) m |= mod::ALT;
  if (bits & 4) m |= mod::CTRL;
  if (bits & 8) m |= mod::META;
  return m;
}

std::string KeyEvent::text() const {
  // Shift does not stop a key from being text, because the character already arrives in its
  // shifted form.
  if (mods & (mod::CTRL | mod::ALT | mod::META)) return {};
  if (key.empty() || is_named(key)) return {};
  return key;
}

std::string KeyEvent::name() const {
  std::string out;
  if (mods & mod::CTRL) out += "ctrl+";
  if (mods & mod::ALT) out += "alt+";
  if (mods & mod::META) out += "meta+";
  if ((mods & mod::SHIFT) && is_named(key)) out += "shift+";
  out += key;
  return out;
}

bool KeyEvent::is(const Key& k) const { return Key::of(*this) == k; }

namespace {

constexpr std::string_view NAMED_KEYS[] = {"enter", "tab",  "backspace", "escape",   "up",     "down",
                                           "left",  "right", "home",     "end",      "pageup", "pagedown",
                                           "insert", "delete"};

bool known_named_key(std::string_view k) {
  for (auto n : NAMED_KEYS)
    if (n == k) return true;
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f') {
    int n = 0;
    auto [p, ec] = std::from_chars(k.data() + 1, k.data() + k.size(), n);
    // The end pointer check refuses trailing characters ("f1x"), and the test for '0' refuses a
    // second spelling such as "f01".
    return ec == std::errc() && p == k.data() + k.size() && n >= 1 && n <= 24 && k[1] != '0';
  }
  return false;
}

}  // namespace

// Strips modifiers from the front, maps the aliases, then accepts a known key name or one
// printable character. On failure it returns nullopt and fills `error` when given. "ctrl+" fails:
// its '+' ends the name, so the whole of it is looked up as a key name.
std::optional<Key> Key::parse(std::string_view name, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Key> {
    if (error) *error = "bad key \"" + std::string(name) + "\": " + why;
    return std::nullopt;
  };
  Key k;
  std::string_view rest = name;
  // Modifiers; a '+' that ends the name is the key itself ("ctrl++").
  while (true) {
    size_t plus = rest.find('+');
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    std::string_view m = rest.substr(0, plus);
    uint8_t bit = m == "ctrl" ? mod::CTRL : m == "alt" ? mod::ALT : m == "meta" ? mod::META : m == "shift" ? mod::SHIFT : 0;
    if (!bit) return fail("unknown modifier \"" + std::string(m) + "\"");
    if (k.mods & bit) return fail("modifier given twice");
    k.mods |= bit;
    rest.remove_prefix(plus + 1);
  }
  if (rest.empty()) return fail("no key");
  if (rest == "space") rest = " ";
  else if (rest == "esc") rest = "escape";
  else if (rest == "return") rest = "enter";
  if (is_named(rest)) {
    if (!known_named_key(rest)) return fail("unknown key name");
  } else {
    // One character: a single grapheme, printable.
    uint32_t cp = 0;
    // Decoding checks just the first code point; the grapheme length makes sure that nothing
    // follows it, while a base letter with combining marks still counts as one.
    if (decode_utf8(rest, 0, &cp) == 0 || next_grapheme(rest, 0).bytes != rest.size() || control_replacement(cp))
      return fail("not a key name or a single character");
    // Key::of() drops shift from character events, so such a key could never match one.
    if (k.mods & mod::SHIFT) return fail("shift with a character: name the shifted character");
  }
  k.key = std::string(rest);
  return k;
}

// Throws std::invalid_argument with parse()'s message for a bad name; use parse() where the name
// may be wrong.
Key::Key(std::string_view name) {
  std::string err;
  auto k = parse(name, &err);
  if (!k) throw std::invalid_argument(err);
  *this = std::move(*k);
}

Key Key::of(const KeyEvent& e) {
  Key k;
  k.key = e.key;
  // Shift stays for named keys ("shift+tab") and is dropped for characters, where some terminals
  // report it next to the shifted character and others do not.
  k.mods = is_named(e.key) ? e.mods : static_cast<uint8_t>(e.mods & ~mod::SHIFT);
  return k;
}

std::string Key::name() const { return KeyEvent{key, mods}.name(); }

// True while an unfinished sequence is held back, which tells the caller that timeout() has
// something to settle. An open paste does not count: it ends at its marker, however long that
// takes.
bool InputDecoder::waiting() const { return !in_paste_ && !buf_.empty(); }

std::vector<Event> InputDecoder::end_stalled_paste() {
  std::vector<Event> out;
  if (!in_paste_) return out;
  // The start marker came without an end: what followed it was typed, not
  // pasted (or the end was lost). It is decoded again as keys, so Enter,
  // Ctrl+C and Ctrl+Q act again instead of vanishing into the paste.
  in_paste_ = false;
  buf_.insert(0, paste_);
  paste_.clear();
  paste_.shrink_to_fit();
  decode(out, true);
  return out;
}

std::vector<Event> InputDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Event> out;
  decode(out, false);
  return out;
}

std::vector<Event> InputDecoder::timeout() {
  std::vector<Event> out;
  if (!in_paste_) decode(out, true);
  return out;
}

void InputDecoder::decode(std::vector<Event>& out, bool final) {
  size_t i = 0;
  while (i < buf_.size()) {
    if (in_paste_) {
      size_t end = buf_.find(PASTE_END, i);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        size_t keep = std::min(buf_.size() - i, PASTE_END.size() - 1);
        while (keep > 0 && PASTE_END.substr(0, keep) != std::string_view(buf_).substr(buf_.size() - keep)) --keep;
        paste_.append(buf_, i, buf_.size() - keep - i);
        i = buf_.size() - keep;
        if (paste_.size() >= MAX_PASTE_BYTES) {
          // A paste this large is handed over in parts, so what is held
          // never grows without bound; the paste itself goes on.
          // A carriage return at the cut stays for the next part, where a
          // line feed may follow it.
          bool cr = paste_.back() == '\r';
          if (cr) paste_.pop_back();
          out.emplace_back(PasteEvent{text::normalize_newlines(paste_)});
          paste_.assign(cr ? "\r" : "");
        }
        break;
      }
      paste_.append(buf_, i, end - i);
      out.emplace_back(PasteEvent{text::normalize_newlines(paste_)});
      paste_.clear();
      in_paste_ = false;
      i = end + PASTE_END.size();
      continue;
    }
    auto c = static_cast<unsigned char>(buf_[i]);
    if (c == 0x1b) {
      size_t n = decode_escape(i, out, final);
      if (n == 0) break;
      i += n;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out.emplace_back(control_key(c));
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = decode_utf8(buf_, i, &cp);
    if (n == 0) {
      // A character cut between two reads waits for its remaining bytes.
      if (!final && cut_character(buf_, i)) break;
      out.emplace_back(key("\xEF\xBF\xBD"));  // U+FFFD for a malformed byte
      ++i;
      continue;
    }
    if (control_replacement(cp)) {
      // A C1 control typed or sent raw carries no meaning for us.
      i += n;
      continue;
    }
    out.emplace_back(key(buf_.substr(i, n)));
    i += n;
  }
  buf_.erase(0, i);
}

size_t InputDecoder::decode_escape(size_t i, std::vector<Event>& out, bool final) {
  const size_t size = buf_.size();
  if (i + 1 >= size) {
    if (!final) return 0;
    out.emplace_back(key("escape"));
    return 1;
  }
  auto next = static_cast<unsigned char>(buf_[i + 1]);
  if (next == '[') {
    size_t j = i + 2;
    while (j < size && static_cast<unsigned char>(buf_[j]) >= 0x30 && static_cast<unsigned char>(buf_[j]) <= 0x3f) ++j;
    size_t params_end = j;
    while (j < size && static_cast<unsigned char>(buf_[j]) >= 0x20 && static_cast<unsigned char>(buf_[j]) <= 0x2f) ++j;
    if (j >= size) {
      if (!final) return 0;
      // Cut short and nothing more came: it was Alt+[ followed by text.
      out.emplace_back(key("[", mod::ALT));
      return 2;
    }
    auto fin = static_cast<unsigned char>(buf_[j]);
    if (fin < 0x40 || fin > 0x7e) {
      // Malformed: drop the introducer and what was read of it.
      return j - i;
    }
    std::string_view params(buf_.data() + i + 2, params_end - (i + 2));
    size_t len = j + 1 - i;
    if (fin == 'M' && params.empty()) {
      // Old-style mouse report (a terminal without the SGR form): three
      // bytes follow, each the value plus 32. Read them so they are not typed.
      if (j + 3 >= size) {
        if (!final) return 0;
        return size - i;
      }
      int b = static_cast<unsigned char>(buf_[j + 1]) - 32;
      MouseEvent m;
      m.x = static_cast<unsigned char>(buf_[j + 2]) - 33;
      m.y = static_cast<unsigned char>(buf_[j + 3]) - 33;
      if (b & 64) {
        m.kind = (b & 1) ? MouseEvent::WHEEL_DOWN : MouseEvent::WHEEL_UP;
      } else if ((b & 3) == 3) {
        m.kind = MouseEvent::RELEASE;
      } else {
        m.kind = (b & 32) ? MouseEvent::MOVE : MouseEvent::PRESS;
        m.button = b & 3;
      }
      out.emplace_back(m);
      return len + 3;
    }
    if (!params.empty() && params[0] == '<' && (fin == 'M' || fin == 'm')) {
      auto p = parse_params(params.substr(1));
      if (p.size() < 3) return len;
      int b = p[0];
      MouseEvent m;
      m.x = p[1] - 1;
      m.y = p[2] - 1;
      if (b & 4) m.mods |= mod::SHIFT;
      if (b & 8) m.mods |= mod::ALT;
      if (b & 16) m.mods |= mod::CTRL;
      if (b & 64) {
        if ((b & 3) > 1) return len;  // horizontal wheel: not used
        m.kind = (b & 1) ? MouseEvent::WHEEL_DOWN : MouseEvent::WHEEL_UP;
      } else if (b & 32) {
        m.kind = MouseEvent::MOVE;
        m.button = b & 3;
      } else {
        m.kind = fin == 'M' ? MouseEvent::PRESS : MouseEvent::RELEASE;
        m.button = b & 3;
      }
      out.emplace_back(m);
      return len;
    }
    auto p = parse_params(params);
    int first = p.empty() ? 0 : p[0];
    uint8_t mods = p.size() > 1 ? xterm_mods(p[1]) : 0;
    if (fin == '~' && first == 27 && p.size() >= 3) {
      // xterm's modifyOtherKeys form: CSI 27 ; modifiers ; code ~
      if (auto k = code_key(p[2], mods)) out.emplace_back(std::move(*k));
      return len;
    }
    if (fin == '~') {
      if (first == 200) {
        in_paste_ = true;
        paste_.clear();
      } else if (const char* k = tilde_key(first)) {
        out.emplace_back(key(k, mods));
      }
      return len;
    }
    if (fin == 'Z') {
      out.emplace_back(key("tab", static_cast<uint8_t>(mod::SHIFT | mods)));
      return len;
    }
    if ((fin == 'I' || fin == 'O') && params.empty()) {
      out.emplace_back(FocusEvent{fin == 'I'});
      return len;
    }
    if (fin == 'u' && !params.empty() && params[0] != '?') {
      if (auto k = code_key(first, mods)) out.emplace_back(std::move(*k));
      return len;
    }
    if (const char* k = letter_key(static_cast<char>(fin))) out.emplace_back(key(k, mods));
    return len;
  }
  if (next == 'O') {
    if (i + 2 >= size) {
      if (!final) return 0;
      out.emplace_back(key("O", mod::ALT));
      return 2;
    }
    if (const char* k = letter_key(buf_[i + 2])) {
      out.emplace_back(key(k));
      return 3;
    }
    out.emplace_back(key("O", mod::ALT));
    return 2;
  }
  if (next == 0x1b) {
    out.emplace_back(key("escape"));
    return 1;
  }
  // Alt+key: Escape followed by what the key alone sends.
  if (next < 0x20 || next == 0x7f) {
    KeyEvent k = control_key(next);
    k.mods |= mod::ALT;
    out.emplace_back(k);
    return 2;
  }
  uint32_t cp;
  size_t n = decode_utf8(buf_, i + 1, &cp);
  if (n == 0) {
    if (!final && cut_character(buf_, i + 1)) return 0;
    out.emplace_back(key("escape"));
    return 1;
  }
  out.emplace_back(key(buf_.substr(i + 1, n), mod::ALT));
  return 1 + n;
}

}  // namespace zelkor::tui
