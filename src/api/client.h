#pragma once
// The only component that talks to the model endpoint.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/models.h"
#include "api/compaction.h"
#include "api/models_catalog.h"
#include "api/stream_event.h"

namespace zelkor::http {
struct Request;
}

namespace zelkor::api {

inline constexpr double RETRY_INITIAL_DELAY = 2.0;
inline constexpr double RETRY_MAX_DELAY = 30.0;
inline constexpr int RETRY_MAX_ATTEMPTS = 3;
inline constexpr long long DEFAULT_MAX_TOKENS = 16384;
inline constexpr double CONNECT_TIMEOUT = 30.0;

/// Receives the events of one answer in order; returning false stops the
/// answer (the transfer is closed, no further event follows).
using EventSink = std::function<bool(const StreamEvent&)>;

/// Token counts the endpoint reported, summed over requests; a member stays
/// empty until a request reports that count.
struct TokenCounts {
  std::optional<long long> prompt_tokens;
  std::optional<long long> completion_tokens;
  void add(const TokenCounts& other) {
    for (auto [into, from] : {std::pair{&prompt_tokens, &other.prompt_tokens},
                              std::pair{&completion_tokens, &other.completion_tokens}})
      if (*from) *into = into->value_or(0) + **from;
  }
};

struct ChatOptions {
  bool stream = true;
  /// The tool definitions offered to the model (a JSON array, e.g.
  /// agents::get_tool_definitions_for_mode); none or an empty array offers
  /// no tools.
  std::shared_ptr<const nlohmann::ordered_json> tools;
  std::optional<long long> max_tokens;
  /// Where the request's usage is recorded: the caller's conversation
  /// (nothing: the client's own figure).
  Usage* usage = nullptr;
};

class ChatClient {
 public:
  ChatClient(asio::any_io_executor executor, std::string model = "", std::string base_url = "",
             std::string api_key = "");
  ~ChatClient();
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  /// Sends the conversation and delivers the answer's events to `sink`.
  /// Failures of the endpoint arrive as one final "overflow" or "error" event;
  /// cancellation of the awaiting coroutine throws.
  asio::awaitable<void> chat_completions(const std::vector<Message>& messages, ChatOptions options,
                                         EventSink sink);

  /// Lists the endpoint's models (the catalog first fetched when none is
  /// known yet, both asked together); may replace the model. Never throws.
  /// What comes is kept as the copies the start-up reads.
  asio::awaitable<std::vector<std::string>> fetch_models();
  /// The same at the program's start: the copies in the data directory are
  /// used while fresh (the catalog a day, the list an hour), without any
  /// request; otherwise the hosts are waited for at most `wait` (nothing: as
  /// long as they take), and what has not come by then (or failed) is taken
  /// from the older copies, when there are any.
  asio::awaitable<std::vector<std::string>> fetch_models_at_start(std::optional<std::chrono::milliseconds> wait);

  /// Switches provider: nothing keeps the current value, empty means the default.
  asio::awaitable<void> configure_provider(std::optional<std::string> base_url, std::optional<std::string> api_key);
  asio::awaitable<void> close();

  const std::vector<std::string>& available_models() const { return _available_models; }
  /// The client's own conversation figure, for callers that pass no Usage.
  std::optional<long long> last_input_tokens() const { return usage_.last_input_tokens; }
  Usage& usage() { return usage_; }
  /// The token counts the endpoint reported, summed over every request of
  /// this client (each request's last attempt), subagents' and all.
  const TokenCounts& reported_tokens() const { return reported_; }
  const Usage& usage() const { return usage_; }
  long long context_window_for(std::optional<std::string> model = std::nullopt);

  // Context accounting and compaction, handled by the client's compactor.
  long long estimate_tokens(const std::vector<Message>& messages) const { return Compactor::estimate_tokens(messages); }
  long long context_tokens(const std::vector<Message>& messages) const { return _compactor.context_tokens(messages); }
  long long context_tokens(const std::vector<Message>& messages, const Usage& usage) const {
    return _compactor.context_tokens(messages, usage);
  }
  bool is_overflow(const std::vector<Message>& messages, std::optional<long long> window = std::nullopt,
                   long long max_output = 16384) const {
    return _compactor.is_overflow(messages, window, max_output);
  }
  bool is_overflow(const std::vector<Message>& messages, const Usage& usage,
                   std::optional<long long> window = std::nullopt, long long max_output = 16384) const {
    return _compactor.is_overflow(messages, usage, window, max_output);
  }
  asio::awaitable<std::pair<std::vector<Message>, std::string>> compact_context(std::vector<Message> messages,
                                                                               CompactOptions options) {
    return _compactor.compact_context(std::move(messages), std::move(options));
  }

  std::string base_url;
  std::string api_key;
  std::string model;
  double timeout = 300.0;

  ModelsCatalog _catalog;
  Compactor _compactor{*this};
  std::vector<std::string> _available_models;

  /// Scales every wait between attempts (tests shorten them); the delays the
  /// retry events report are unchanged.
  double _delay_scale = 1.0;

  /// The proxy this client uses ("" for a direct connection).
  const std::string& proxy();

 private:
  /// What one request of the endpoint's model list gave.
  struct ModelListFetch {
    bool done = false;          ///< the list came
    bool unauthorized = false;  ///< the endpoint answered 401
    std::vector<ListedModel> models;
  };
  asio::awaitable<void> _list_models(ModelListFetch& into);
  asio::awaitable<std::vector<std::string>> _fetch_models(bool at_start, std::optional<std::chrono::milliseconds> wait);

  struct HttpClient;
  HttpClient& http();
  void prepare(http::Request& request) const;

  asio::any_io_executor executor_;
  std::unique_ptr<HttpClient> _http;
  Usage usage_;
  TokenCounts reported_;
};

/// The models offered to the user: at the built-in gateway only the "-free"
/// ones (all when none is free), elsewhere the full list.
std::vector<std::string> offered_models(const std::vector<std::string>& full, bool default_gateway);

/// The "retry-after" header as a delay in seconds: capped at 30, 2.0 when
/// absent or not a number.
double retry_after_delay(const std::optional<std::string>& header);

}  // namespace zelkor::api
