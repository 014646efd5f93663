/*
 * Turns a failed answer, a status plus raw body, into text for the user and into two verdicts:
 * whether to retry and whether the conversation was too long. The message path pulls the most
 * specific text out of the JSON body, then picks the wording by status. The overflow verdict goes
 * from firm evidence, the status and error code, to phrase matching on the body, where exclusions
 * are tried before overflow phrases. Bodies that aren't JSON and searches that throw are handled
 * here, so neither stops a verdict.
 */
#include "api/errors.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/debuglog.h"
#include "core/json_text.h"
#include "text/lines.h"
#include "text/regex.h"

namespace zelkor::api {
namespace {

using Json = nlohmann::ordered_json;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Compiled once, on the first call, and then reused. One match anywhere in the body is enough, so
// the order of the entries doesn't affect the verdict, but too broad a phrase would turn unrelated
// failures into overflows.
const std::vector<text::Regex>& overflow_patterns() {
  static const std::vector<text::Regex> patterns = [] {
    const char* sources[] = {
        R"(prompt is too long)",
        R"(request_too_large)",
        R"(input is too long for requested model)",
        R"(exceeds the context window)",
        R"(exceeds (?:the )?(?:model'?s )?maximum context length(?: of [\d,]+ tokens?|\s*\([\d,]+\)))",
        R"(input token count.*exceeds the maximum)",
        R"(tokens in request more than max tokens allowed)",
        R"(maximum prompt length is \d+)",
        R"(reduce the length of the messages)",
        R"(maximum context length is \d+ tokens)",
        R"(exceeds (?:the )?maximum allowed input length of [\d,]+ tokens?)",
        R"(input \(\d+ tokens\) is longer than the model'?s context length \(\d+ tokens\))",
        R"(exceeds the limit of \d+)",
        R"(exceeds the available context size)",
        R"(greater than the context length)",
        R"(context window exceeds limit)",
        R"(exceeded model token limit)",
        R"(context[_ ]length[_ ]exceeded)",
        R"(request entity too large)",
        R"(context length is only \d+ tokens)",
        R"(input length.*exceeds.*context length)",
        R"(prompt too long; exceeded (?:max )?context length)",
        R"(too large for model with \d+ maximum context length)",
        R"(prompt has [\d,]+ tokens?, but the configured context size is [\d,]+ tokens?)",
        R"(model_context_window_exceeded)",
        R"(too many tokens)",
        R"(token limit exceeded)",
    };
    std::vector<text::Regex> out;
    for (const char* s : sources) out.emplace_back(s, text::Regex::Options{.ignore_case = true});
    return out;
  }();
  return patterns;
}

// Phrases that veto the overflow patterns: "Rate limit: too many tokens per minute" contains "too
// many tokens", yet has to count as throttling.
const std::vector<text::Regex>& exclusion_patterns() {
  static const std::vector<text::Regex> patterns = [] {
    std::vector<text::Regex> out;
    text::Regex::Options o{.ignore_case = true};
    out.emplace_back(R"(^(throttling error|service unavailable):)", o);
    out.emplace_back(R"(rate limit)", o);
    out.emplace_back(R"(too many requests)", o);
    return out;
  }();
  return patterns;
}

// A search that throws counts as no match, so a failing pattern is logged and the loops in
// is_overflow go on to the next one.
bool safe_search(const text::Regex& re, std::string_view subject) {
  try {
    return re.search(subject);
  } catch (...) {
    log_exception("overflow_pattern");
    return false;
  }
}

}  // namespace

std::string error_text_from_body(std::string_view body) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (...) {
    log_exception("parse_api_error");
    return std::string(text::utf8_prefix(text::utf8_sanitize(body), 200));
  }
  if (!doc.is_object()) {
    log("[parse_api_error] error body is not a JSON object", debuglog::Level::ERROR);
    return std::string(text::utf8_prefix(text::utf8_sanitize(body), 200));
  }
  std::string msg;
  auto err = doc.find("error");
  if (err != doc.end()) {
    if (err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) msg = m->get<std::string>();
      // An empty message counts as absent: {"error":{"message":"","type":"overloaded_error"}}
      // yields "overloaded_error".
      if (msg.empty()) {
        auto t = err->find("type");
        if (t != err->end() && t->is_string()) msg = t->get<std::string>();
      }
    } else if (err->is_string()) {
      msg = err->get<std::string>();
    }
  }
  // With nothing usable under "error", as in {"detail":"x"}, the document itself is shown, cut to
  // 200. Text taken from "error" is not cut.
  if (msg.empty()) msg = std::string(text::utf8_prefix(json_text::dumps(doc), 200));
  return msg;
}

std::string error_message(long status, std::string_view body) {
  std::string t = error_text_from_body(body);
  // Used for the word tests only; the user sees the text in its original case.
  std::string low = text::ascii_lower(t);
  if (status == 429) {
    // Has to come before the quota test: "Rate limit reached" also contains "limit" and would
    // otherwise be reported as a used-up plan. "Monthly limit reached" falls through to that
    // second test.
    if (contains(low, "rate") || contains(low, "slow"))
      return "Rate limit exceeded: " + t + "\nWait a moment and try again.";
    if (contains(low, "quota") || contains(low, "limit"))
      return "Usage limit reached: " + t + "\nCheck your plan or wait for the limit to reset.";
    return "Too many requests (429): " + t + "\nWait a moment and try again.";
  }
  if (status == 402) return "Payment required (402): " + t + "\nYour API credits may be exhausted.";
  if (status == 401) return "Authentication failed (401).";
  if (status == 403) return "Access denied (403): " + t;
  if (status >= 500) return "Server error (" + std::to_string(status) + "): " + t + "\nTry again later.";
  return "API error (" + std::to_string(status) + "): " + t;
}

bool is_retryable(long status, std::string_view message) {
  if (status >= 500 || status == 408 || status == 409 || status == 425 || status == 429) return true;
  // Reached when the status alone doesn't justify a retry, for example a 400 whose text says
  // "Overloaded".
  std::string low = text::ascii_lower(message);
  return contains(low, "rate limit") || contains(low, "too many requests") || contains(low, "overloaded") ||
         contains(low, "upstream");
}

bool is_overflow(long status, std::string_view raw) {
  if (status == 413) return true;
  // The parser rejects invalid UTF-8, so without this step one bad byte would hide the error code
  // from the check below.
  std::string body = text::utf8_sanitize(raw);
  // A 400 with nothing but whitespace gives no other clue and is taken as an overflow.
  if (status == 400 && text::strip(body).empty()) return true;
  try {
    Json doc = Json::parse(body);
    if (doc.is_object()) {
      auto err = doc.find("error");
      if (err != doc.end()) {
        if (err->is_object()) {
          auto code = err->find("code");
          // An exact code settles the matter before the exclusions run, so it wins even if the
          // message also mentions a rate limit.
          if (code != err->end() && code->is_string() && code->get<std::string>() == "context_length_exceeded")
            return true;
        } else if (err->is_string() && contains(text::ascii_lower(err->get<std::string>()), "context_length_exceeded")) {
          return true;
        }
      }
    }
  } catch (...) {
  }
  std::string low = text::ascii_lower(body);
  // Exclusions go first because a throttling text can match an overflow pattern as well. A body
  // that failed to parse above is still judged here as plain text.
  for (const auto& re : exclusion_patterns())
    if (safe_search(re, low)) return false;
  for (const auto& re : overflow_patterns())
    if (safe_search(re, body)) return true;
  return false;
}

}  // namespace zelkor::api
