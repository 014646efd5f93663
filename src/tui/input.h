#pragma once
// Terminal input as values. InputDecoder turns the bytes read from the
// terminal into events; it does no I/O and keeps no clock of its own: the
// caller tells it when the short wait for a lone Escape has passed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelkor::tui {

namespace mod {
inline constexpr uint8_t SHIFT = 1, ALT = 2, CTRL = 4, META = 8;
}

/// A key press. `key` is the key's name: a printable character as itself
/// ("a", "A", "é", " "), or one of "enter", "tab", "backspace", "escape",
/// "up", "down", "left", "right", "home", "end", "pageup", "pagedown",
/// "insert", "delete", "f1".."f12". Ctrl+letter comes as key "a" with CTRL.
struct Key;

struct KeyEvent {
  std::string key;
  uint8_t mods = 0;
  /// The text that typing this key inserts: the character for a printable key
  /// without Ctrl or Alt, else empty.
  std::string text() const;
  /// "ctrl+shift+up", "alt+x", "f1", "a": the form key bindings are written in.
  std::string name() const;
  /// Whether this press is `k` (Shift on a character key is part of the
  /// character, so "A" is Shift+a).
  bool is(const Key& k) const;
};

/// A key as bindings and comparisons name it, parsed and checked once:
/// modifiers "ctrl+", "alt+", "meta+", "shift+" (Shift only before a named
/// key) and a key: one character ("a", "@", "+"), "space", or one of the
/// names KeyEvent uses ("enter", "escape", "pageup", "f1"...; "esc" and
/// "return" are read as "escape" and "enter"). Constructing one from a
/// misspelt name throws std::invalid_argument, so a binding that could
/// never fire fails where it is made.
struct Key {
  std::string key;  ///< as in KeyEvent::key
  uint8_t mods = 0;

  Key(const char* name) : Key(std::string_view(name)) {}
  Key(std::string_view name);
  Key(const std::string& name) : Key(std::string_view(name)) {}
  /// The key of a press (what a binding would have to say to match it).
  static Key of(const KeyEvent& event);
  /// The parsed key, or nullopt with the reason in *error.
  static std::optional<Key> parse(std::string_view name, std::string* error = nullptr);

  /// The canonical name, in KeyEvent::name()'s form.
  std::string name() const;
  friend bool operator==(const Key&, const Key&) = default;

 private:
  Key() = default;
};

/// Text pasted while bracketed paste is on; line ends normalised to "\n".
struct PasteEvent {
  std::string text;
};

struct MouseEvent {
  enum Kind : uint8_t { PRESS, RELEASE, MOVE, WHEEL_UP, WHEEL_DOWN };
  Kind kind = PRESS;
  int button = 0;  ///< 0 left, 1 middle, 2 right
  int x = 0, y = 0;  ///< 0-based cell
  uint8_t mods = 0;
};

struct ResizeEvent {
  int width = 0, height = 0;
};

struct FocusEvent {
  bool gained = true;
};

using Event = std::variant<KeyEvent, PasteEvent, MouseEvent, ResizeEvent, FocusEvent>;

class InputDecoder {
 public:
  /// Decodes as much of the bytes read so far as forms whole events; the rest
  /// (a partial UTF-8 character, an unfinished escape sequence, a paste still
  /// arriving) waits for the next call.
  std::vector<Event> feed(std::string_view bytes);

  /// True when bytes are held that a timeout would resolve: a lone Escape or
  /// an escape sequence cut short. The caller then calls timeout() after a
  /// short wait (about 50 ms) unless more bytes arrive first.
  bool waiting() const;

  /// The wait passed: what is held is taken as typed (a lone Escape becomes
  /// the Escape key; "ESC x" becomes alt+x...). A paste still in progress is
  /// not cut.
  std::vector<Event> timeout();

  /// True while a paste's start marker has come and its end has not.
  bool in_paste() const { return in_paste_; }
  /// A paste stayed open with no bytes arriving for the caller's longer wait
  /// (about a second): its end marker is not coming. The bytes held since
  /// its start are decoded as typed keys and decoding goes on normally.
  std::vector<Event> end_stalled_paste();

 private:
  /// Decodes from buf_ starting at pos_; `final` treats held bytes as complete.
  void decode(std::vector<Event>& out, bool final);
  /// Length of the escape sequence at buf_[i] (0: incomplete), with its event.
  size_t decode_escape(size_t i, std::vector<Event>& out, bool final);

  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

/// Key with modifiers from an xterm modifier parameter (1 + bits).
uint8_t xterm_mods(int param);

}  // namespace zelkor::tui
