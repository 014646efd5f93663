#pragma once
// Splits a byte stream that arrives in chunks of any size into lines. Pure
// and synchronous, so the streaming HTTP reader and the tests share it.
#include <optional>
#include <string>
#include <string_view>

namespace zelkor {

class LineReader {
 public:
  /// Adds the next chunk of the stream.
  void append(std::string_view chunk);
  /// Makes room for `bytes` more, so that a batch of chunks appended one by
  /// one grows the buffer once instead of doubling it on the way.
  void reserve(size_t bytes);

  /// The next complete line without its line end ("\n" or "\r\n"), or
  /// nothing until a chunk brings its "\n". The view is valid until the next
  /// append, last_line or take_rest: a stream of many short lines is read
  /// without a copy per line.
  std::optional<std::string_view> next_line();

  /// At the end of the stream: the last line when it had no line end (a
  /// trailing "\r" dropped), or nothing when no bytes are left.
  std::optional<std::string> last_line();

  /// Every byte not yet given out as a line; the reader is empty afterwards.
  std::string take_rest();

 private:
  // buf_[start_:] holds unread bytes; scan_ is where the search for the next
  // line end resumes. Consumed bytes are dropped only when a chunk arrives,
  // so a chunk of many lines costs one copy.
  std::string buf_;
  size_t start_ = 0;
  size_t scan_ = 0;
};

}  // namespace zelkor
