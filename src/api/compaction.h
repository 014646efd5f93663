#pragma once
// Context accounting and compaction: how full the conversation is, and
// replacing its older part with an anchored summary written by the model.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/models.h"

namespace zelkor::api {

class ChatClient;

/// What the endpoint last reported for one conversation: the prompt tokens
/// of its latest request and how many messages that request held. Each
/// conversation (the main one, a subagent's, a side request) keeps its own,
/// so a side request never changes another conversation's context figure.
struct Usage {
  std::optional<long long> last_input_tokens;
  long long last_input_count = 0;
};

struct CompactOptions {
  std::optional<long long> context_window;  // nothing: the client's model's window
  long long max_output = 16384;
  std::string previous_summary;
  bool auto_continue = true;  // append the continue message
  bool overflow = false;      // the endpoint refused the last request as too long
  /// The conversation's figure, forgotten once the conversation is compacted
  /// (nothing: the client's own).
  Usage* usage = nullptr;
};

/// Where the verbatim tail starts; `tail_start == messages.size()` means no tail.
struct HeadTail {
  size_t tail_start = 0;
  bool has_tail() const { return has_tail_; }
  bool has_tail_ = false;
};

class Compactor {
 public:
  static constexpr double OVERFLOW_RATIO = 0.7;
  static constexpr int TAIL_TURNS = 2;
  static constexpr long long MIN_PRESERVE_RECENT_TOKENS = 2000;
  static constexpr long long MAX_PRESERVE_RECENT_TOKENS = 8000;
  static constexpr long long SUMMARY_OUTPUT_TOKENS = 4096;
  static constexpr size_t TOOL_OUTPUT_MAX_CHARS = 2000;

  explicit Compactor(ChatClient& client) : client_(client) {}

  /// Code points / 4 (rounded down) of content, reasoning and every tool
  /// call's arguments, summed over the messages. Cached per message.
  static long long estimate_tokens(const std::vector<Message>& messages, size_t from = 0);
  static long long estimate_message(const Message& m);

  /// The context the conversation fills: the last reported figure plus
  /// estimates of the messages after it; by estimates alone without one.
  /// Without `usage`, the client's own figure counts.
  long long context_tokens(const std::vector<Message>& messages) const;
  long long context_tokens(const std::vector<Message>& messages, const Usage& usage) const;
  bool is_overflow(const std::vector<Message>& messages, std::optional<long long> context_window = std::nullopt,
                   long long max_output = 16384) const;
  bool is_overflow(const std::vector<Message>& messages, const Usage& usage,
                   std::optional<long long> context_window = std::nullopt, long long max_output = 16384) const;

  asio::awaitable<std::string> summarize(const std::vector<Message>& head, std::string previous_summary = "");

  /// The new list and the summary; the unchanged list and the previous
  /// summary when nothing was compacted.
  asio::awaitable<std::pair<std::vector<Message>, std::string>> compact_context(std::vector<Message> messages,
                                                                               CompactOptions options);

  // Building blocks, exposed for tests and benchmarks.
  static long long usable_size(long long window);
  static long long tail_budget(long long window);
  static HeadTail split_head_tail(const std::vector<Message>& messages, long long window);
  static std::string build_request_text(const std::vector<const Message*>& head, const std::string& previous_summary);

 private:
  ChatClient& client_;
};

inline constexpr const char* CONTINUE_MESSAGE =
    "Continue if you have next steps, or stop and ask for clarification if you are unsure how to proceed.";
inline constexpr const char* MEDIA_OVERFLOW_MESSAGE =
    "The previous request exceeded the provider's size limit due to large media attachments. The conversation was "
    "compacted and media files were removed from context. If the user was asking about attached images or files, "
    "explain that the attachments were too large to process and suggest they try again with smaller or fewer "
    "files.";

}  // namespace zelkor::api
