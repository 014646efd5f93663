#pragma once
// Splits a byte stream that arrives in chunks of any size into lines. Pure
// and synchronous, so the streaming HTTP reader and the tests share it.
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor {

class LineReader {
 public:
  /// Adds the next chunk of the stream (copied).
  void append(std::string_view chunk);
  /// Adds the next chunk of the stream, taking its bytes as they are: the
  /// lines inside it are read in place, and only a line cut between two
  /// chunks is copied.
  void adopt(std::string&& chunk);

  /// The next complete line without its line end ("\n" or "\r\n"), or
  /// nothing until a chunk brings its "\n". The view is valid until the next
  /// append, next_line, last_line or take_rest: a stream of many short lines
  /// is read without a copy per line.
  std::optional<std::string_view> next_line();

  /// At the end of the stream: the last line when it had no line end (a
  /// trailing "\r" dropped), or nothing when no bytes are left.
  std::optional<std::string> last_line();

  /// Every byte not yet given out as a line; the reader is empty afterwards.
  std::string take_rest();

 private:
  // chunks_.front()[start_:] and the chunks after it hold the unread bytes;
  // carry_ holds the start of a line that began in chunks already dropped.
  // Every chunk but the front one has no "\n" read yet.
  std::deque<std::string> chunks_;
  size_t start_ = 0;
  std::string carry_;
  bool carry_given_ = false;  ///< carry_ was the last line given out
};

}  // namespace zelkor
