#include "core/line_reader.h"

namespace zelkor {

void LineReader::append(std::string_view chunk) {
  buf_.erase(0, start_);
  scan_ -= start_;
  start_ = 0;
  buf_ += chunk;
}

void LineReader::reserve(size_t bytes) {
  buf_.erase(0, start_);
  scan_ -= start_;
  start_ = 0;
  buf_.reserve(buf_.size() + bytes);
}

std::optional<std::string_view> LineReader::next_line() {
  size_t nl = buf_.find('\n', scan_);
  if (nl == std::string::npos) {
    scan_ = buf_.size();
    return std::nullopt;
  }
  size_t end = nl;
  if (end > start_ && buf_[end - 1] == '\r') --end;
  std::string_view line(buf_.data() + start_, end - start_);
  start_ = scan_ = nl + 1;
  return line;
}

std::optional<std::string> LineReader::last_line() {
  if (start_ >= buf_.size()) {
    buf_.clear();
    start_ = scan_ = 0;
    return std::nullopt;
  }
  std::string line = take_rest();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string LineReader::take_rest() {
  std::string rest = buf_.substr(start_);
  buf_.clear();
  start_ = scan_ = 0;
  return rest;
}

}  // namespace zelkor
