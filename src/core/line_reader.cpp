#include "core/line_reader.h"

#include <cstring>

namespace zelkor {

void LineReader::append(std::string_view chunk) {
  if (!chunk.empty()) chunks_.emplace_back(chunk);
}

void LineReader::adopt(std::string&& chunk) {
  if (!chunk.empty()) chunks_.push_back(std::move(chunk));
}

std::optional<std::string_view> LineReader::next_line() {
  if (carry_given_) {
    carry_.clear();
    carry_given_ = false;
  }
  while (!chunks_.empty()) {
    const std::string& chunk = chunks_.front();
    const char* begin = chunk.data() + start_;
    const void* found = std::memchr(begin, '\n', chunk.size() - start_);
    if (!found) {
      // The line goes on in a later chunk: its start is kept, the chunk dropped.
      carry_.append(begin, chunk.size() - start_);
      chunks_.pop_front();
      start_ = 0;
      continue;
    }
    size_t nl = static_cast<size_t>(static_cast<const char*>(found) - chunk.data());
    std::string_view line(begin, nl - start_);
    if (!carry_.empty()) {
      carry_.append(line);
      line = carry_;
      carry_given_ = true;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A chunk read to its end is dropped by the next call, so the view stays
    // valid until then.
    start_ = nl + 1;
    return line;
  }
  return std::nullopt;
}

std::optional<std::string> LineReader::last_line() {
  std::string line = take_rest();
  if (line.empty()) return std::nullopt;
  if (line.back() == '\r') line.pop_back();
  return line;
}

std::string LineReader::take_rest() {
  std::string rest = carry_given_ ? std::string() : std::move(carry_);
  if (!chunks_.empty()) {
    rest.append(chunks_.front(), start_);
    chunks_.pop_front();
  }
  for (const auto& chunk : chunks_) rest += chunk;
  chunks_.clear();
  carry_.clear();
  carry_given_ = false;
  start_ = 0;
  return rest;
}

}  // namespace zelkor
