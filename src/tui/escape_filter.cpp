#include "tui/escape_filter.h"

#include <cstdint>

#include "text/utf8_scan.h"

namespace zelkor::tui {
namespace {

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that starts none.
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_introducer_string(unsigned char c) { return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'; }

}  // namespace

void EscapeFilter::reset() {
  state_ = State::ground;
  utf8_.clear();
}

namespace {

// Bytes that pass unchanged outside any sequence: printable ASCII, line
// feed and tab when controls are removed; anything but ESC and the 0xC2 that
// may start a C1 introducer otherwise.
struct PlainBytes {
  bool strict[256] = {};
  bool loose[256] = {};
  constexpr PlainBytes() {
    for (int c = 0; c < 256; ++c) {
      strict[c] = (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t';
      loose[c] = c != 0x1B && c != 0xC2;
    }
  }
};
constexpr PlainBytes PLAIN;

}  // namespace

void EscapeFilter::feed(std::string_view piece, std::string& out) {
  const bool* plain = remove_controls_ ? PLAIN.strict : PLAIN.loose;
  size_t i = 0;
  while (i < piece.size()) {
    // Most text holds no control byte at all: runs of plain bytes outside a
    // sequence are copied whole instead of byte by byte.
    if (state_ == State::ground && utf8_.empty()) {
      size_t j = i;
      while (j < piece.size() && plain[static_cast<unsigned char>(piece[j])]) ++j;
      out.append(piece.data() + i, j - i);
      i = j;
      if (i == piece.size()) break;
    }
    step(static_cast<unsigned char>(piece[i++]), out);
  }
}

void EscapeFilter::step(unsigned char c, std::string& out) {
  {
    // A byte that ends a state without belonging to it is read again in the
    // state it leads to.
    for (bool again = true; again;) {
      again = false;
      switch (state_) {
        case State::ground: ground(c, out); break;
        case State::esc:
          // ESC [ is CSI; ESC ] P X ^ _ open a string (OSC, DCS, SOS, PM,
          // APC); anything else is a short escape: intermediates, then one
          // final byte ("ESC ( B", "ESC 7").
          if (c == '[') {
            state_ = State::csi;
          } else if (is_introducer_string(c)) {
            state_ = State::string;
          } else if (c >= 0x20 && c < 0x30) {
            state_ = State::short_esc;
          } else {
            state_ = State::ground;
            again = !(c >= 0x30 && c < 0x7F);
          }
          break;
        case State::short_esc:
          if (c >= 0x20 && c < 0x30) break;
          state_ = State::ground;
          again = !(c >= 0x30 && c < 0x7F);
          break;
        case State::c2:
          // 0xC2 0x9B is the 8-bit CSI, 0x9D 0x90 0x98 0x9E 0x9F the 8-bit
          // string introducers, written as UTF-8.
          if (c == 0x9B) {
            state_ = State::csi;
          } else if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
            state_ = State::string;
          } else {
            state_ = State::ground;
            emit(0xC2, out);
            again = true;
          }
          break;
        case State::csi:
          // Parameters and intermediates, then one final byte.
          if (c >= 0x20 && c < 0x40) break;
          state_ = State::ground;
          again = !(c >= 0x40 && c < 0x7F);
          break;
        case State::string:
          // Up to BEL or ST (ESC \ or U+009C). A line feed ends it too, so a
          // stray introducer cannot swallow the rest of the text.
          if (c == 0x07) {
            state_ = State::ground;
          } else if (c == 0x1B) {
            state_ = State::string_esc;
          } else if (c == 0xC2) {
            state_ = State::string_c2;
          } else if (c == '\n') {
            state_ = State::ground;
            again = true;
          }
          break;
        case State::string_esc:
          state_ = State::string;
          again = c != '\\';
          if (!again) state_ = State::ground;
          break;
        case State::string_c2:
          state_ = State::string;
          again = c != 0x9C;
          if (!again) state_ = State::ground;
          break;
      }
    }
  }
}

void EscapeFilter::ground(unsigned char c, std::string& out) {
  if (c == 0x1B) {
    state_ = State::esc;
  } else if (c == 0xC2 && utf8_.empty()) {
    state_ = State::c2;  // a C1 introducer or an ordinary character: the next byte tells
  } else {
    emit(c, out);
  }
}

void EscapeFilter::emit(unsigned char c, std::string& out) {
  if (!remove_controls_) {
    out += static_cast<char>(c);
    return;
  }
  if (utf8_.empty()) {
    if (c < 0x80) {
      // C0 controls and DEL go; line feed and tab stay.
      if ((c >= 0x20 && c != 0x7F) || c == '\n' || c == '\t') out += static_cast<char>(c);
      return;
    }
    if (sequence_length(c) == 0) {
      out += REPLACEMENT;
      return;
    }
    utf8_ += static_cast<char>(c);
    return;
  }
  if ((c & 0xC0) != 0x80) {
    // The character was cut short: it is replaced and this byte starts anew.
    out += REPLACEMENT;
    utf8_.clear();
    emit(c, out);
    return;
  }
  utf8_ += static_cast<char>(c);
  if (utf8_.size() < sequence_length(static_cast<unsigned char>(utf8_[0]))) return;
  uint32_t cp = 0;
  size_t n = text::utf8_decode_at(utf8_, 0, &cp);
  if (n != utf8_.size())
    out += REPLACEMENT;  // an overlong form or a surrogate
  else if (cp >= 0x80 && cp < 0xA0)
    ;  // a C1 control: dropped
  else
    out += utf8_;
  utf8_.clear();
}

void EscapeFilter::flush_utf8(std::string& out) {
  if (utf8_.empty()) return;
  if (remove_controls_)
    out += REPLACEMENT;
  else
    out += utf8_;
  utf8_.clear();
}

void EscapeFilter::finish(std::string& out) {
  // A lone 0xC2 at the end is kept as it is (without `remove_controls`) or
  // read as a character cut short.
  if (state_ == State::c2) emit(0xC2, out);
  flush_utf8(out);
  state_ = State::ground;
}

}  // namespace zelkor::tui
