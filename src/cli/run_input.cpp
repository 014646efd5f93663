/*
 * Builds a run's prompt from command-line words and a file descriptor. The kind of descriptor and
 * the presence of words decide whether it is read at all. Input is then checked for size, repaired
 * as UTF-8 and tested for blankness before it becomes the prompt itself or a fenced addition to
 * the words. Refusals come back as a status in the result.
 */
#include "cli/run_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text/lines.h"

namespace zelkor::cli {
namespace {

enum class Source { terminal, stream, other, none };

// What standard input is: a terminal, something that carries text for the
// prompt (a pipe, a file, a socket), another device (/dev/null), or closed.
Source source_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Source::none;
  if (::isatty(fd)) return Source::terminal;
  if (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) return Source::stream;
  return Source::other;
}

// Reads `fd` to its end, or one byte past the limit; false with `error` set
// when it cannot be read.
bool read_all(int fd, std::string& out, std::string& error) {
  char buf[65536];
  while (out.size() <= STDIN_PROMPT_LIMIT) {
    // The one extra byte tells a full input from an oversized one: 10485760 bytes pass, while
    // 10485761 end the loop and make read_prompt refuse them.
    size_t room = std::min(sizeof buf, STDIN_PROMPT_LIMIT + 1 - out.size());
    ssize_t n = ::read(fd, buf, room);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("cannot read the prompt from standard input: ") + std::strerror(errno);
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string fenced(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // A run of three backticks in the text gives a fence of four; without backticks the minimum of
  // three holds.
  std::string fence(std::max<size_t>(3, longest + 1), '`');
  std::string out = fence + "\n";
  out += text;
  if (!text.empty() && text.back() != '\n') out += '\n';
  return out + fence;
}

PromptInput read_prompt(const std::vector<std::string>& words, int fd) {
  PromptInput result;
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += words[i];
  }
  Source source = source_of(fd);
  bool read_stdin = words.empty() ? (source == Source::stream || source == Source::other) : source == Source::stream;
  std::string input;
  if (read_stdin && !read_all(fd, input, result.error)) {
    result.status = PromptInput::Status::error;
    return result;
  }
  if (input.size() > STDIN_PROMPT_LIMIT) {
    result.status = PromptInput::Status::error;
    result.error = "the prompt on standard input is larger than 10 MiB";
    return result;
  }
  // Comes after the size check, so the limit counts bytes as read: U+FFFD takes three bytes in
  // UTF-8 and can lengthen the input.
  if (!text::utf8_valid(input)) input = text::utf8_sanitize(input);
  bool blank = text::strip(input).empty();
  if (words.empty()) {
    if (blank) {
      result.status = PromptInput::Status::usage;
      return result;
    }
    result.prompt = std::move(input);
    return result;
  }
  result.prompt = std::move(text);
  if (!blank) result.prompt += "\n\n" + fenced(input);
  return result;
}

}  // namespace zelkor::cli
