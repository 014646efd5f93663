#pragma once
// The prompt of `zelkor run`: the words of TEXT, standard input, or both.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::cli {

/// The most standard input may hold for a prompt.
inline constexpr size_t STDIN_PROMPT_LIMIT = 10 * 1024 * 1024;

struct PromptInput {
  enum class Status { ok, usage, error };
  Status status = Status::ok;
  std::string prompt;
  std::string error;  ///< for Status::error, the text after "Error: "
};

/// With TEXT (`words` not empty): the words joined by blanks, and when `fd`
/// is a pipe, a file or a socket with something in it, a blank line and its
/// text in a fenced block. Without TEXT: the text of `fd` unless it is a
/// terminal; nothing there (a terminal, /dev/null, only blanks) is the usage
/// error. More than STDIN_PROMPT_LIMIT bytes is an error. Invalid UTF-8
/// becomes U+FFFD.
PromptInput read_prompt(const std::vector<std::string>& words, int fd = 0);

/// `text` in a fenced block whose fence is longer than any run of backticks
/// in it.
std::string fenced(std::string_view text);

}  // namespace zelkor::cli
