#include "api/client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/sse_reader.h"
#include "core/debuglog.h"
#include "core/http.h"
#include "core/proxy.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "text/lines.h"

namespace zelkor::api {
namespace {

using Json = nlohmann::ordered_json;


// Removes all of them, so "x/v1//" and "x/v1" count as the same provider when fetch_models
// compares addresses.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

asio::awaitable<void> sleep_for(double seconds) {
  // A delay of zero, which "Retry-After: 0" gives, returns at once without a timer.
  if (seconds <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

StreamEvent make_event(EventKind kind, std::string text) {
  StreamEvent e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// A whole chat completion object, the answer of a request without streaming
// or of a server that ignores "stream": true, read as the one chunk of a
// stream: each choice's message becomes its delta, so the events, their order
// and the handling of error objects are those of a stream. Calls in a message
// carry no index; each gets its place in the list, so that they stay apart.
std::vector<StreamEvent> completion_events(const std::string& raw, TokenCounts& reported) {
  std::vector<StreamEvent> events;
  Json answer = Json::parse(raw, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    log("[parse_response] the answer is not a JSON object", debuglog::Level::ERROR);
    events.push_back(
        make_event(EventKind::error, "API error (200): " + std::string(text::utf8_prefix(text::utf8_sanitize(raw), 200))));
    return events;
  }
  if (auto choices = answer.find("choices"); choices != answer.end() && choices->is_array()) {
    for (auto& choice : *choices) {
      if (!choice.is_object() || choice.contains("delta")) continue;
      auto msg = choice.find("message");
      if (msg == choice.end()) continue;
      Json delta = std::move(*msg);
      choice.erase("message");
      if (auto calls = delta.is_object() ? delta.find("tool_calls") : delta.end();
          delta.is_object() && calls != delta.end() && calls->is_array()) {
        for (size_t i = 0; i < calls->size(); ++i)
          if ((*calls)[i].is_object() && !(*calls)[i].contains("index")) (*calls)[i]["index"] = i;
      }
      choice["delta"] = std::move(delta);
    }
  }
  SseReader reader;
  reader.feed_line("data: " + answer.dump(), events);
  reported = {reader.prompt_tokens(), reader.completion_tokens()};
  if (!reader.ended_with_error() && !reader.finish_seen()) events.push_back(make_event(EventKind::finish, "stop"));
  return events;
}

// The figures go out twice, as fields and as a JSON object. An empty reason is left out of the
// JSON; the pointer itself must not be null, because it is dereferenced.
StreamEvent retry_event(int attempt, double delay, const char* reason) {
  StreamEvent e;
  e.kind = EventKind::retry;
  e.attempt = attempt;
  e.max = RETRY_MAX_ATTEMPTS;
  e.delay = delay;
  e.reason = reason;
  auto data = std::make_shared<Json>(Json::object());
  (*data)["attempt"] = attempt;
  (*data)["max"] = RETRY_MAX_ATTEMPTS;
  (*data)["delay"] = delay;
  if (*reason) (*data)["reason"] = reason;
  e.data = std::move(data);
  return e;
}

}  // namespace


// Narrows the list for the default gateway to ids containing "-free" in either letter case: "a"
// and "B-Free" become just "B-Free". If none matches, the full list is returned, so a non-empty
// list never turns empty.
std::vector<std::string> offered_models(const std::vector<std::string>& full, bool default_gateway) {
  if (!default_gateway) return full;
  std::vector<std::string> offered;
  for (const auto& id : full)
    if (text::ascii_lower(id).find("-free") != std::string::npos) offered.push_back(id);
  return offered.empty() ? full : offered;
}

// Reads the header as a number of seconds and limits it to the range 0 to RETRY_MAX_DELAY, so "-3"
// gives 0. A missing or blank header, or the date form that HTTP also permits, gives
// RETRY_INITIAL_DELAY.
double retry_after_delay(const std::optional<std::string>& header) {
  if (!header) return RETRY_INITIAL_DELAY;
  std::string v(text::strip(*header));
  if (v.empty()) return RETRY_INITIAL_DELAY;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // The number must fill the whole text: "5" passes, "5s" does not. NaN is sorted out here because
  // std::clamp would hand it back unchanged.
  if (end != v.c_str() + v.size() || std::isnan(d)) return RETRY_INITIAL_DELAY;
  return std::clamp(d, 0.0, RETRY_MAX_DELAY);
}

// The "HTTP client": the connection settings every request of this client
// shares. Built on first use and after each provider change.
struct ChatClient::HttpClient {
  http::Headers headers;
  std::string proxy;
  std::shared_ptr<http::ConnectionPool> pool = std::make_shared<http::ConnectionPool>();
};

ChatClient::ChatClient(asio::any_io_executor executor, std::string model_, std::string base_url_,
                       std::string api_key_)
    : base_url(base_url_.empty() ? DEFAULT_PROVIDER_URL() : without_trailing_slashes(std::move(base_url_))),
      api_key(api_key_.empty() ? DEFAULT_PROVIDER_KEY() : std::move(api_key_)),
      model(model_.empty() ? DEFAULT_MODEL : std::move(model_)),
      executor_(std::move(executor)) {}

// Defined here, where HttpClient is a complete type, as the owning pointer needs that to delete
// it.
ChatClient::~ChatClient() = default;


// Returns the settings in use or builds them from the current address and key. The reference is
// good until configure_provider or close resets them.
ChatClient::HttpClient& ChatClient::http() {
  if (_http) return *_http;
  auto client = std::make_unique<HttpClient>();
  client->headers.emplace_back("Content-Type", "application/json");
  if (!api_key.empty()) client->headers.emplace_back("Authorization", "Bearer " + api_key);
  // A proxy lookup that throws must not block the client: it is logged and the requests go out
  // directly.
  try {
    std::string host = http::url_host(base_url);
    if (!host.empty() && !http::is_local_host(host) && http::host_uses_proxy(host)) {
      if (auto p = http::get_proxy()) client->proxy = *p;
    }
  } catch (...) {
    log_exception("build_client_proxy");
    client->proxy.clear();
  }
  // Stored last, so an exception while building leaves no half-filled settings behind.
  _http = std::move(client);
  return *_http;
}

const std::string& ChatClient::proxy() { return http().proxy; }

namespace {

// The request body's text: {"model", "messages", "stream", "max_tokens",
// "stream_options", "tools", "tool_choice"} in that order, exactly as the
// whole body written as one JSON value. The conversation is written one
// message at a time (a tree of the whole conversation held a second copy of
// every text until the body was written) into a buffer sized for it up
// front: a long conversation's body is then one allocation, not a doubling
// series of them whose freed pieces the allocator keeps.
std::string request_body(const std::string& model, const std::vector<Message>& messages, const ChatOptions& options) {
  Json head = Json::object();
  head["model"] = model;
  Json tail = Json::object();
  tail["stream"] = options.stream;
  tail["max_tokens"] = (options.max_tokens && *options.max_tokens) ? *options.max_tokens : DEFAULT_MAX_TOKENS;
  if (options.stream) tail["stream_options"] = Json{{"include_usage", true}};
  if (options.tools && options.tools->is_array() && !options.tools->empty()) {
    tail["tools"] = *options.tools;
    tail["tool_choice"] = "auto";
  }
  const std::string head_text = json_text::dumps(head, true), tail_text = json_text::dumps(tail, true);

  // The texts' sizes, the members' names around them, and an eighth more for
  // the escapes (a line end or a tab is two characters in the body).
  size_t texts = 0;
  for (const auto& m : messages) {
    texts += m.text().size() + 64;
    if (m.reasoning_content) texts += m.reasoning_content->size() + 24;
    if (m.tool_call_id) texts += m.tool_call_id->size();
    if (m.tool_calls)
      for (const auto& tc : *m.tool_calls) texts += tc.id.size() + tc.name.size() + tc.arguments.size() + 80;
  }
  std::string body;
  body.reserve(head_text.size() + tail_text.size() + 16 + texts + texts / 8);
  body.append(head_text, 0, head_text.size() - 1);  // without its closing brace
  body += ", \"messages\": [";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) body += ", ";
    json_text::append(body, messages[i].to_api(), true);
  }
  body += "], ";
  body.append(tail_text, 1, std::string::npos);  // without its opening brace
  return body;
}

}  // namespace

// Dereferences _http unchecked, so callers run http() first.
void ChatClient::prepare(http::Request& r) const {
  r.headers = _http->headers;
  r.proxy = _http->proxy;
  r.pool = _http->pool;
  r.connect_timeout = CONNECT_TIMEOUT;
  r.timeout = timeout;
  // A redirect therefore arrives as an ordinary non-200 status and is handled as such by the
  // callers.
  r.follow_redirects = false;
}

// Without an id, the question is about the current model.
long long ChatClient::context_window_for(std::optional<std::string> m) {
  return _catalog.context_window_for(m ? m : std::optional<std::string>(model));
}

asio::awaitable<void> ChatClient::chat_completions(const std::vector<Message>& messages, ChatOptions options,
                                                   EventSink sink) {
  // Kept for the retries: each attempt's transfer reads the same body.
  auto request = std::make_shared<http::Request>();
  request->method = "POST";
  request->url = http::join_url(base_url, "/chat/completions");
  request->body = request_body(model, messages, options);
  http();
  prepare(*request);
  const long long message_count = static_cast<long long>(messages.size());
  Usage& usage = options.usage ? *options.usage : usage_;
  auto capture_usage = [&](std::optional<long long> tokens) {
    if (tokens && *tokens > 0) {
      usage.last_input_tokens = *tokens;
      usage.last_input_count = message_count;
    }
  };

  // What the endpoint reported for this request (its last attempt), added
  // to the client's totals however the request ends.
  TokenCounts reported;
  struct AddOnExit {
    TokenCounts* totals;
    const TokenCounts* reported;
    ~AddOnExit() { totals->add(*reported); }
  } add_on_exit{&reported_, &reported};

  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 1; attempt <= RETRY_MAX_ATTEMPTS; ++attempt) {
    const bool last = attempt == RETRY_MAX_ATTEMPTS;
    reported = {};
    auto stream = http::HttpStream::start(ex, std::shared_ptr<const http::Request>(request));
    http::Head head;
    // Failures before the response head.
    std::optional<http::HttpError> early;
    try {
      head = co_await stream->head();
    } catch (const http::HttpError& e) {
      if (e.kind() == http::ErrorKind::cancelled) throw;
      early = e;
    }
    if (early) {
      bool timed_out = early->kind() == http::ErrorKind::timeout;
      if (!last) {
        if (!sink(retry_event(attempt, RETRY_INITIAL_DELAY, timed_out ? "timeout" : "connection"))) co_return;
        co_await sleep_for(RETRY_INITIAL_DELAY * _delay_scale);
        continue;
      }
      std::string what = early->what();
      sink(make_event(EventKind::error, timed_out ? "Request timed out after " + std::to_string(RETRY_MAX_ATTEMPTS) +
                                               " attempts: " + what
                                         : "Connection failed after " + std::to_string(RETRY_MAX_ATTEMPTS) +
                                               " attempts: " + what));
      co_return;
    }

    if (head.status != 200) {
      std::string raw;
      try {
        raw = co_await stream->read_all();
      } catch (const http::HttpError& e) {
        if (e.kind() == http::ErrorKind::cancelled) throw;
        log_exception("read_error_body");
      }
      std::string message = error_message(head.status, raw);
      if (api::is_overflow(head.status, raw)) {
        sink(make_event(EventKind::overflow, message));
        co_return;
      }
      if (is_retryable(head.status, message) && !last) {
        double delay = retry_after_delay(head.header("retry-after"));
        if (!sink(retry_event(attempt, delay, ""))) co_return;
        co_await sleep_for(delay * _delay_scale);
        continue;
      }
      sink(make_event(EventKind::error, message));
      co_return;
    }

    if (!options.stream) {
      std::string raw;
      std::optional<http::HttpError> failed;
      try {
        raw = co_await stream->read_all();
      } catch (const http::HttpError& e) {
        if (e.kind() == http::ErrorKind::cancelled) throw;
        failed = e;
      }
      if (failed) {
        if (!last) {
          log("midstream_transport_retry " + std::to_string(attempt) + "/" + std::to_string(RETRY_MAX_ATTEMPTS) +
              ": " + failed->what());
          co_await sleep_for(RETRY_INITIAL_DELAY * _delay_scale);
          continue;
        }
        sink(make_event(EventKind::error, std::string("Connection lost mid-response: ") + failed->what() +
                                     ". Partial response will be kept."));
        co_return;
      }
      auto answer = completion_events(raw, reported);
      capture_usage(reported.prompt_tokens);
      for (const auto& e : answer)
        if (!sink(e)) break;
      co_return;
    }

    // Streaming: the body, line by line.
    SseReader reader;
    std::vector<StreamEvent> events;
    std::optional<http::HttpError> midstream;
    bool stopped = false;
    // A server that ignores "stream": true answers with one JSON object.
    std::optional<std::string> whole;
    bool first_line = true;
    try {
      for (;;) {
        // Lines that have arrived are read without waiting; the stream is
        // awaited only when none is left.
        auto line = stream->buffered_line();
        if (!line) line = co_await stream->read_line();
        if (!line) break;
        if (first_line) {
          auto at = line->find_first_not_of(" \t\r");
          if (at == std::string::npos) continue;
          first_line = false;
          if ((*line)[at] == '{') {
            // The line's view ends with the next read of the stream.
            std::string head = std::string(*line) + "\n";
            whole = head + co_await stream->read_all();
            break;
          }
        }
        if (line->empty()) continue;  // the blank line after each event: nothing to read
        events.clear();
        bool more = reader.feed_line(*line, events);
        capture_usage(reader.prompt_tokens());
        reported = {reader.prompt_tokens(), reader.completion_tokens()};
        for (const auto& e : events) {
          if (!sink(e)) {
            stopped = true;
            break;
          }
        }
        if (stopped || !more) break;
      }
    } catch (const http::HttpError& e) {
      if (e.kind() == http::ErrorKind::cancelled) throw;
      midstream = e;
    }
    if (whole && !midstream) {
      auto answer = completion_events(*whole, reported);
      capture_usage(reported.prompt_tokens);
      for (const auto& e : answer)
        if (!sink(e)) break;
      co_return;
    }
    if (stopped || reader.ended_with_error()) {
      stream->cancel();
      co_return;
    }
    if (midstream) {
      if (!reader.delivered() && !last) {
        log("midstream_transport_retry " + std::to_string(attempt) + "/" + std::to_string(RETRY_MAX_ATTEMPTS) +
            ": " + midstream->what());
        co_await sleep_for(RETRY_INITIAL_DELAY * _delay_scale);
        continue;
      }
      log("[midstream_transport_error] " + std::string(midstream->what()), debuglog::Level::ERROR);
      sink(make_event(EventKind::error, std::string("Connection lost mid-response: ") + midstream->what() +
                                   ". Partial response will be kept."));
      co_return;
    }
    stream->cancel();
    if (reader.malformed_abort()) {
      if (!reader.delivered() && !last) {
        log("malformed_sse_retry " + std::to_string(attempt) + "/" + std::to_string(RETRY_MAX_ATTEMPTS));
        co_await sleep_for(RETRY_INITIAL_DELAY * _delay_scale);
        continue;
      }
      sink(make_event(EventKind::error, "Too many malformed SSE chunks (" + std::to_string(SseReader::MALFORMED_LIMIT) + ")"));
      co_return;
    }
    if (reader.finish_seen()) co_return;
    if (reader.done_seen()) {
      sink(make_event(EventKind::finish, "stop"));
      co_return;
    }
    if (!reader.delivered() && !last) {
      log("premature_eof_retry " + std::to_string(attempt) + "/" + std::to_string(RETRY_MAX_ATTEMPTS));
      co_await sleep_for(RETRY_INITIAL_DELAY * _delay_scale);
      continue;
    }
    sink(make_event(EventKind::error,
                    "The response stream ended before the model finished. This may be a network interruption or a "
                    "server-side error."));
    co_return;
  }
}

namespace {

// Runs `op`, for at most `wait` when one is given; past it, `op` is
// cancelled and what it did not deliver stays undone.
asio::awaitable<void> within(asio::awaitable<void> op, std::optional<std::chrono::milliseconds> wait) {
  using namespace asio::experimental::awaitable_operators;
  if (!wait) {
    co_await std::move(op);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
  // The timer's wait gives its cancellation as a value: when `op` ends first
  // (the usual case) no exception is thrown and unwound for it.
  co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
}

}  // namespace

asio::awaitable<void> ChatClient::_list_models(ModelListFetch& into) {
  try {
    http::Request request;
    request.url = http::join_url(base_url, "/models");
    http();
    prepare(request);
    auto stream = http::HttpStream::start(co_await asio::this_coro::executor, request);
    http::Head head = co_await stream->head();
    std::string raw = co_await stream->read_all();
    if (head.status == 401) {
      into.unauthorized = true;
      co_return;
    }
    if (head.status < 200 || head.status > 299) throw std::runtime_error("HTTP status " + std::to_string(head.status));
    Json doc = Json::parse(raw);
    Json data = Json::array();
    if (doc.is_object() && doc.contains("data")) data = doc["data"];
    if (!data.is_array()) throw std::runtime_error("\"data\" is not a list");
    std::vector<ListedModel> models;
    for (const auto& entry : data) {
      if (!entry.is_object() || !entry.contains("id")) throw std::runtime_error("model entry without \"id\"");
      const Json& id = entry["id"];
      ListedModel listed{id.is_string() ? id.get<std::string>() : id.dump(), std::nullopt};
      // The first truthy of the three names is the length, used when it is
      // a positive integer.
      for (const char* key : {"context_length", "max_context", "context"}) {
        auto it = entry.find(key);
        if (it == entry.end()) continue;
        const Json& v = *it;
        bool truthy = v.is_number() ? v.get<double>() != 0
                      : v.is_string() ? !v.get_ref<const std::string&>().empty()
                      : v.is_boolean() ? v.get<bool>()
                      : (v.is_array() || v.is_object()) ? !v.empty()
                                                         : false;
        if (truthy) {
          if (v.is_number_integer() && v.get<long long>() > 0) listed.context = v.get<long long>();
          break;
        }
      }
      models.push_back(std::move(listed));
    }
    into.models = std::move(models);
    into.done = true;
  } catch (const http::HttpError& e) {
    if (e.kind() == http::ErrorKind::cancelled) throw;
    log_exception("fetch_models");
  } catch (...) {
    log_exception("fetch_models");
  }
}

asio::awaitable<std::vector<std::string>> ChatClient::fetch_models() {
  return _fetch_models(false, std::nullopt);
}

asio::awaitable<std::vector<std::string>> ChatClient::fetch_models_at_start(
    std::optional<std::chrono::milliseconds> wait) {
  return _fetch_models(true, wait);
}

asio::awaitable<std::vector<std::string>> ChatClient::_fetch_models(bool at_start,
                                                                   std::optional<std::chrono::milliseconds> wait) {
  using namespace asio::experimental::awaitable_operators;
  const std::string url = without_trailing_slashes(base_url);
  // At the start a copy younger than a day (the catalog) or an hour (the
  // list) is used as it is: nothing is asked before the first chat request.
  bool need_catalog = false;
  try {
    need_catalog = _catalog.load_catalog_map_empty() && !(at_start && _catalog.load_fresh_copy());
  } catch (...) {
    log_exception("fetch_catalog");
  }
  std::optional<ModelListCopy> copy = at_start ? load_model_list(url) : std::nullopt;
  ModelListFetch list;
  if (copy && epoch_seconds() - copy->fetched_at < MODEL_LIST_FRESH) {
    list.models = copy->models;
    list.done = true;
  }
  auto catalog_part = [this]() -> asio::awaitable<void> {
    try {
      co_await _catalog.download();
    } catch (const http::HttpError& e) {
      if (e.kind() == http::ErrorKind::cancelled) throw;
      log_exception("fetch_catalog");
    } catch (...) {
      log_exception("fetch_catalog");
    }
  };
  // Both at once: the answer of one host does not wait on the other's.
  if (need_catalog && !list.done)
    co_await (within(catalog_part(), wait) && within(_list_models(list), wait));
  else if (need_catalog)
    co_await within(catalog_part(), wait);
  else if (!list.done)
    co_await within(_list_models(list), wait);
  if (need_catalog && at_start) {
    // Not fetched in time, or not at all: the older copy, when there is one.
    try {
      _catalog.load_catalog();
    } catch (...) {
      log_exception("load_catalog");
    }
  }
  if (list.unauthorized) co_return std::vector<std::string>{};
  if (!list.done) {
    if (!copy) co_return std::vector<std::string>{};
    list.models = copy->models;  // the older list
  } else if (!copy || epoch_seconds() - copy->fetched_at >= MODEL_LIST_FRESH) {
    save_model_list(url, list.models);  // fetched now
  }
  std::vector<std::string> full;
  for (const auto& m : list.models) {
    full.push_back(m.id);
    if (m.context) _catalog.register_api_context(m.id, *m.context);
  }
  std::vector<std::string> offered =
      offered_models(full, url == without_trailing_slashes(DEFAULT_PROVIDER_URL()));
  _available_models = offered;
  if (std::find(offered.begin(), offered.end(), model) == offered.end())
    model = offered.empty() ? std::string(DEFAULT_MODEL) : offered.front();
  co_return offered;
}

// An absent argument leaves its setting alone, while a blank one restores the default.
asio::awaitable<void> ChatClient::configure_provider(std::optional<std::string> url, std::optional<std::string> key) {
  if (url) {
    std::string u(text::strip(*url));
    base_url = without_trailing_slashes(u.empty() ? DEFAULT_PROVIDER_URL() : u);
  }
  if (key) {
    std::string k(text::strip(*key));
    api_key = k.empty() ? DEFAULT_PROVIDER_KEY() : k;
  }
  // The stored list belongs to the previous provider; fetch_models fills it again.
  _available_models.clear();
  try {
    // Must happen after the address and key are set and before http() is called, which would
    // otherwise return the old settings.
    _http.reset();
  } catch (...) {
    log_exception("configure_provider_close");
  }
  http();
  co_return;
}

asio::awaitable<void> ChatClient::close() {
  // Closing is not final: the next request makes http() build the settings anew.
  _http.reset();
  co_return;
}

}  // namespace zelkor::api
