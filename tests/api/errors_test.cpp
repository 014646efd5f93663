/*
 * Checks with tables of statuses and bodies how a failed HTTP reply is judged: which text the user
 * gets, whether a retry makes sense, and whether the conversation was too large. The three
 * functions are tested separately, each from status and body alone.
 */
#include "api/errors.h"

#include <gtest/gtest.h>

using namespace zelkor::api;

TEST(ErrorMessage, ByStatusAndBody) {
  // The detail is taken from `message`, from `type` if the message is empty, or from `error`
  // itself if that is a string. Other JSON is written out again with blanks after the colons, and
  // plain text is used as it stands, cut to 200 characters in the 404 case.
  struct Case {
    long status;
    std::string body;
    std::string message;
  } cases[] = {
      {429, R"({"error":{"message":"Rate exceeded"}})", "Rate limit exceeded: Rate exceeded\nWait a moment and try again."},
      {429, R"({"error":{"message":"monthly quota"}})",
       "Usage limit reached: monthly quota\nCheck your plan or wait for the limit to reset."},
      {429, R"({"error":"nope"})", "Too many requests (429): nope\nWait a moment and try again."},
      {402, R"({"error":{"message":"","type":"billing"}})", "Payment required (402): billing\nYour API credits may be exhausted."},
      {401, "whatever", "Authentication failed (401)."},
      {403, "plain text body", "Access denied (403): plain text body"},
      {500, R"({"detail":"x"})", "Server error (500): {\"detail\": \"x\"}\nTry again later."},
      {404, std::string(300, 'a'), "API error (404): " + std::string(200, 'a')},
      {400, "bad \xFF byte", "API error (400): bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.status, c.body), c.message) << c.status << " " << c.body;
}

// A 400 is not retryable by its status; words in the body can make it so, whatever their case.
TEST(Retryable, StatusesAndWords) {
  EXPECT_TRUE(is_retryable(500, ""));
  EXPECT_TRUE(is_retryable(408, ""));
  EXPECT_TRUE(is_retryable(409, ""));
  EXPECT_TRUE(is_retryable(425, ""));
  EXPECT_TRUE(is_retryable(429, ""));
  EXPECT_TRUE(is_retryable(400, "Model is OVERLOADED"));
  EXPECT_TRUE(is_retryable(400, "upstream connect error"));
  EXPECT_FALSE(is_retryable(400, "bad request"));
  EXPECT_FALSE(is_retryable(404, ""));
}

TEST(Overflow, PatternsAndExclusions) {
  // Blank bodies mean overflow for 400 but not for 500, while 413 needs no body. Exclusions are
  // checked ahead of the patterns and are narrow: "Service unavailable:" blocks the match, but
  // "service unavailable later:" does not.
  struct Case {
    long status;
    std::string body;
    bool overflow;
  } cases[] = {
      {413, "", true},
      {400, " \n", true},
      {400, "", true},
      {500, "", false},
      {400, R"({"error":{"code":"context_length_exceeded"}})", true},
      {400, R"({"error":"Context_Length_Exceeded here"})", true},
      {400, "This model's maximum context length is 8192 tokens", true},
      {400, "prompt is too long: 300000 tokens > 200000 maximum", true},
      {400, "Input exceeds the model's maximum context length of 128,000 tokens", true},
      {400, "exceeds maximum context length (8192)", true},
      {400, "input (9000 tokens) is longer than the model's context length (8192 tokens)", true},
      {400, "prompt has 10,000 tokens, but the configured context size is 4,096 tokens", true},
      {400, "TOO MANY TOKENS", true},
      {400, "rate limit: too many tokens", false},
      {400, "Too many requests, token limit exceeded", false},
      {400, "Service unavailable: exceeds the context window", false},
      {400, "service unavailable later: exceeds the context window", true},
      {400, "just a bad request", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_overflow(c.status, c.body), c.overflow) << c.status << " " << c.body;
}
