#pragma once
// Terminal escape sequences taken out of text that arrives in pieces (a
// streamed answer, a command's output): a sequence cut between two pieces is
// recognised all the same. Pure: fed text, it returns what is left.
#include <string>
#include <string_view>

namespace zelkor::tui {

class EscapeFilter {
 public:
  /// `remove_controls`: also drop every other control character but line
  /// feed and tab (C0, DEL, C1) and turn invalid UTF-8 into U+FFFD, so that
  /// what is left can drive no terminal. Without it only the sequences go
  /// and every other byte is kept as it is.
  explicit EscapeFilter(bool remove_controls) : remove_controls_(remove_controls) {}

  /// Appends to `out` what `piece` leaves; bytes that may start a sequence
  /// or a character are held until the next piece shows what they are.
  void feed(std::string_view piece, std::string& out);
  /// The end of the text: a sequence still open is dropped, a character
  /// cut short becomes U+FFFD (or its bytes, without `remove_controls`).
  void finish(std::string& out);
  /// Forgets what is held, for a new text.
  void reset();

 private:
  enum class State { ground, esc, c2, csi, string, string_esc, string_c2, short_esc };
  void step(unsigned char c, std::string& out);
  void ground(unsigned char c, std::string& out);
  void emit(unsigned char c, std::string& out);
  void flush_utf8(std::string& out);

  bool remove_controls_;
  State state_ = State::ground;
  std::string utf8_;  ///< the bytes of a character not yet complete
};

}  // namespace zelkor::tui
