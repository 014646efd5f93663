/*
 * Fetches one web page as text and sends a query to a JSON-RPC search service. Both executors
 * build an http::Request and collect the outcome through callbacks that share local flags: a
 * callback returns false to end the transfer, and the flags then tell the catch block whether that
 * was an abort, a bad status or simply enough data. Failures caught there come back as error
 * results. A fetched page passes through sanitizing, conversion and a length cap, in that order; a
 * search reply is scanned line by line until one yields text.
 */
#include "tools/web.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "build_config.h"
#include "core/debuglog.h"
#include "core/http.h"
#include "core/json_text.h"
#include "text/html.h"
#include "text/lines.h"
#include "tools/arg_read.h"

namespace zelkor::tools {
namespace {

constexpr double WEBFETCH_DEFAULT_TIMEOUT = 30.0;
constexpr double WEBFETCH_MAX_TIMEOUT = 120.0;
// curl reads a time limit of 0 as "none": the smallest limit we pass is 1 ms,
// so that a tiny or negative timeout fails fast instead of waiting forever.
constexpr double WEBFETCH_MIN_TIMEOUT = 0.001;
// Two limits at two stages: this one counts raw bytes while they arrive, WEBFETCH_MAX_CHARS counts
// code points of the converted text.
constexpr size_t WEBFETCH_MAX_BYTES = 262144;
constexpr size_t WEBFETCH_MAX_CHARS = 200000;
constexpr const char* WEBFETCH_DEFAULT_FORMAT = "markdown";
constexpr long WEBFETCH_MAX_REDIRECTS = 10;
constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 "
    "Safari/537.36";

constexpr double WEBSEARCH_DEFAULT_RESULTS = 8;
constexpr double WEBSEARCH_MIN_RESULTS = 1;
constexpr double WEBSEARCH_MAX_RESULTS = 25;
constexpr const char* WEBSEARCH_DEFAULT_TYPE = "auto";
constexpr const char* WEBSEARCH_DEFAULT_LIVECRAWL = "fallback";
constexpr double WEBSEARCH_TIMEOUT = 30.0;
constexpr auto WEBSEARCH_ABORT_CHECK_INTERVAL = std::chrono::milliseconds(500);
constexpr const char* SEARCH_PATH = "/mcp";
constexpr const char* SEARCH_TOOL_NAME = "web_search_exa";
constexpr const char* NO_RESULTS_TEXT = "No search results found. Please try a different query.";

// Truncation toward zero that stays defined for any double.
long long whole(double v, double lo, double hi) {
  // clamp hands NaN back unchanged, and converting NaN to an integer is undefined, so it becomes
  // the lower bound. With bounds 1 and 25, 3.7 gives 3, 0.2 gives 1 and 100 gives 25.
  if (std::isnan(v)) return static_cast<long long>(lo);
  return static_cast<long long>(std::trunc(std::clamp(v, lo, hi)));
}

bool is_success(long status) { return status >= 200 && status < 300; }

std::string cap_characters(std::string text) {
  // Counts code points rather than bytes, so that multi-byte text gets the same allowance as
  // ASCII. A text of 200005 code points is cut to the limit and ends with a note that 5 were
  // omitted.
  size_t count = text::code_points(text);
  if (count <= WEBFETCH_MAX_CHARS) return text;
  std::string out(text::utf8_prefix(text, WEBFETCH_MAX_CHARS));
  out += "\n\n[Web content truncated: " + std::to_string(count - WEBFETCH_MAX_CHARS) + " chars omitted]";
  return out;
}

// Markdown is made only from a body declared as text/html; the "text" format, an unknown format
// and markdown for another content type all end at the visible-text extraction below. The content
// type is matched as a lower-cased substring, because a charset may follow it.
std::string convert(const std::string& body, const std::string& format, const std::string& content_type,
                    const std::string& page_url) {
  if (format == "html") return body;
  if (format == "markdown" && text::ascii_lower(content_type).find("text/html") != std::string::npos) {
    try {
      text::MarkdownOptions options;
      options.base_url = page_url;
      return text::convert_html_to_markdown(body, options);
    } catch (const std::exception&) {
      // A page the converter fails on still gives an answer: the plain extractor takes over, and
      // the failure is only logged.
      log_exception("webfetch");
      text::TextExtractor extractor;
      extractor.feed(body);
      return extractor.joined();
    }
  }
  std::string visible = text::html_visible_text(body);
  // A body without visible text is returned raw instead of as an empty answer.
  return visible.empty() ? body : visible;
}

// Pulls the answer text out of one line of the search service's response:
// a bare JSON object or an event-stream "data:" line. Empty when the line
// holds none.
std::string search_text_of_line(std::string_view raw) {
  std::string_view line = text::strip(raw);
  if (line.starts_with("data:")) line = text::strip(line.substr(5));
  if (!line.starts_with('{')) return {};
  // Parsing with exceptions off turns a broken line into a discarded value, so the caller just
  // moves on to the next line.
  Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return {};
  auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return {};
  auto content = result->find("content");
  if (content == result->end() || !content->is_array()) return {};
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    auto t = item.find("text");
    // Only the first item of type "text" counts; if its text is missing or not a string, the line
    // yields nothing.
    return t != item.end() && t->is_string() ? t->get<std::string>() : std::string();
  }
  return {};
}

}  // namespace

std::string search_endpoint() {
  const char* env = std::getenv("ZELKOR_SEARCH_URL");
  std::string base = env && *env ? env : build::SEARCH_URL;
  return http::join_url(base, SEARCH_PATH);
}

ToolResult detail::_webfetch_execute(const Json& args, const AbortFlag* abort) {
  std::string url = string_arg(args, "url").value_or("");
  std::string format = string_arg(args, "format").value_or(WEBFETCH_DEFAULT_FORMAT);
  double timeout = number_arg(args, "timeout").value_or(WEBFETCH_DEFAULT_TIMEOUT);
  // The argument order lets NaN survive: std::min and std::max return their first argument when
  // the comparison is false, so the check below can still see it and use the default. Otherwise
  // 500 becomes 120 and -1 becomes 0.001.
  timeout = std::max(std::min(timeout, WEBFETCH_MAX_TIMEOUT), WEBFETCH_MIN_TIMEOUT);
  if (std::isnan(timeout)) timeout = WEBFETCH_DEFAULT_TIMEOUT;

  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return ToolResult::error("Error: URL must start with http:// or https://");

  try {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"User-Agent", USER_AGENT}};
    request.proxy = "";
    request.follow_redirects = true;
    request.max_redirects = WEBFETCH_MAX_REDIRECTS;
    request.connect_timeout = timeout;
    request.timeout = timeout;
    request.decode_content = true;

    long status = 0;
    std::string content_type, final_url = url, body;
    bool interrupted = false, budget_reached = false, bad_status = false;
    http::Callbacks callbacks;
    callbacks.on_head = [&](const http::Head& head) {
      status = head.status;
      content_type = head.header("content-type").value_or("");
      if (!head.final_url.empty()) final_url = head.final_url;
      bad_status = !is_success(status);
      return !bad_status;  // an error page's body is not worth reading
    };
    callbacks.on_data = [&](std::string_view chunk) {
      if (aborted(abort)) {
        interrupted = true;
        return false;
      }
      body.append(chunk);
      // The chunk that crosses the budget is kept whole.
      if (body.size() >= WEBFETCH_MAX_BYTES) {
        budget_reached = true;
        return false;
      }
      return true;
    };
    // A second way to notice an abort, for a server that sends nothing and so never triggers
    // on_data.
    callbacks.should_stop = [&] {
      if (!aborted(abort)) return false;
      interrupted = true;
      return true;
    };

    try {
      http::Head head = http::perform(request, callbacks);
      if (!head.final_url.empty()) final_url = head.final_url;
    } catch (const http::HttpError& e) {
      // The order decides what is reported: a transfer our own callbacks ended must not be shown
      // as a network error. With the byte budget reached the exception is swallowed and the part
      // read so far is used.
      if (interrupted) return ToolResult::interrupted();
      if (bad_status) return ToolResult::error("Error: HTTP " + std::to_string(status) + " fetching " + url);
      if (!budget_reached) return ToolResult::error("Error: " + std::string(e.what()) + " fetching " + url);
    }
    if (bad_status) return ToolResult::error("Error: HTTP " + std::to_string(status) + " fetching " + url);

    std::string decoded = text::utf8_sanitize(body);
    // The raw body is let go before the conversion, so that it, the sanitized copy and the result
    // need not all be in memory together.
    body.clear();
    body.shrink_to_fit();
    std::string result = cap_characters(convert(decoded, format, content_type, final_url));
    ToolResult answer("URL: " + url + "\nContent-Type: " + content_type + "\n\n" + result);
    answer.status.truncated = budget_reached;
    return answer;
  } catch (const std::exception& e) {
    log_exception("webfetch");
    return ToolResult::error("Error fetching " + url + ": " + e.what());
  }
}

ToolResult detail::_websearch_execute(const Json& args, const AbortFlag* abort) {
  std::string query = string_arg(args, "query").value_or("");
  if (query.empty()) return ToolResult::error("Error: query is required");
  long long num_results =
      whole(number_arg(args, "numResults").value_or(WEBSEARCH_DEFAULT_RESULTS), WEBSEARCH_MIN_RESULTS,
            WEBSEARCH_MAX_RESULTS);
  std::optional<long long> context_max;
  // Bounds keep the conversion defined; no service takes more than 2^53.
  if (auto v = number_arg(args, "contextMaxCharacters")) context_max = whole(*v, -9007199254740992.0, 9007199254740992.0);

  Json arguments = Json::object();
  arguments["query"] = query;
  arguments["type"] = string_arg(args, "type").value_or(WEBSEARCH_DEFAULT_TYPE);
  arguments["numResults"] = num_results;
  arguments["livecrawl"] = string_arg(args, "livecrawl").value_or(WEBSEARCH_DEFAULT_LIVECRAWL);
  if (context_max) arguments["contextMaxCharacters"] = *context_max;
  Json params = Json::object();
  params["name"] = SEARCH_TOOL_NAME;
  params["arguments"] = std::move(arguments);
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = 1;
  message["method"] = "tools/call";
  message["params"] = std::move(params);

  try {
    http::Request request;
    request.method = "POST";
    request.url = search_endpoint();
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    request.body = json_text::dumps(message);
    request.proxy = "";
    request.follow_redirects = false;
    request.connect_timeout = WEBSEARCH_TIMEOUT;
    request.timeout = WEBSEARCH_TIMEOUT;

    using Clock = std::chrono::steady_clock;
    auto next_check = Clock::now() + WEBSEARCH_ABORT_CHECK_INTERVAL;
    bool interrupted = false, bad_status = false;
    long status = 0;
    std::string pending, found;
    // Looks at the flag at most twice a second, however often chunks arrive. on_data and
    // should_stop use the same check; the copy stored in should_stop still refers to these locals,
    // so both share one next_check.
    auto check_abort = [&] {
      auto now = Clock::now();
      if (now < next_check) return false;
      next_check = now + WEBSEARCH_ABORT_CHECK_INTERVAL;
      interrupted = aborted(abort);
      return interrupted;
    };

    http::Callbacks callbacks;
    callbacks.on_head = [&](const http::Head& head) {
      status = head.status;
      bad_status = !is_success(status);
      return !bad_status;
    };
    callbacks.on_data = [&](std::string_view chunk) {
      if (check_abort()) return false;
      // Chunks can end in the middle of a line: only lines closed by a newline are parsed, and the
      // rest stays in pending for the next chunk. After "a\nb" the line "a" is parsed and "b" is
      // kept.
      pending.append(chunk);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        found = search_text_of_line(std::string_view(pending).substr(start, nl - start));
        if (!found.empty()) return false;  // the first usable text is the answer
      }
      pending.erase(0, start);
      return true;
    };
    callbacks.should_stop = check_abort;

    try {
      http::perform(request, callbacks);
      // The last line may come without a newline, as a bare JSON reply can; it is parsed once the
      // transfer is complete.
      if (found.empty() && !pending.empty()) found = search_text_of_line(pending);
    } catch (const http::HttpError&) {
      if (interrupted) return ToolResult::interrupted();
      // Ending the transfer early after a hit may surface as an error too, so an error counts only
      // when nothing was found. The rethrow lands in the outer catch, which words the answer.
      if (!bad_status && found.empty()) throw;
    }
    if (bad_status) throw std::runtime_error("HTTP " + std::to_string(status) + " from the search service");
    std::string_view answer = text::strip(found);
    return answer.empty() ? NO_RESULTS_TEXT : std::string(answer);
  } catch (const std::exception& e) {
    log_exception("websearch");
    return ToolResult::error(std::string("Web search request failed: ") + e.what());
  }
}

// The schemas mention the largest timeout and the defaults only in their descriptions; the
// executors apply them and clamp the numbers themselves.
std::vector<WebToolSpec> web_tool_specs() {
  std::vector<WebToolSpec> specs;
  specs.push_back({"webfetch", "Fetch content from an HTTP or HTTPS URL and return it as text.", Json::parse(R"json({
    "type": "object",
    "properties": {
      "url": {"type": "string", "description": "The HTTP or HTTPS URL to fetch content from"},
      "format": {"enum": ["text", "markdown", "html"], "description": "The format to return the content in (default: markdown)"},
      "timeout": {"type": "number", "description": "Optional timeout in seconds (maximum: 120)"}
    },
    "required": ["url"],
    "additionalProperties": false
  })json"), detail::_webfetch_execute});
  specs.push_back({"websearch",
                   "Search the web using a search provider. Use this for current information beyond knowledge cutoff.",
                   Json::parse(R"json({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "Websearch query"},
      "numResults": {"type": "number", "description": "Number of search results to return (default: 8)"},
      "livecrawl": {"enum": ["fallback", "preferred"], "description": "Live crawl mode"},
      "type": {"enum": ["auto", "fast", "deep"], "description": "Search type"},
      "contextMaxCharacters": {"type": "number", "description": "Maximum characters for context (default: 10000)"}
    },
    "required": ["query"],
    "additionalProperties": false
  })json"),
                   detail::_websearch_execute});
  return specs;
}

}  // namespace zelkor::tools
