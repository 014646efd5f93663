/*
 * Checks the Regex wrapper's options, its errors and its use from several threads. Compiling a bad
 * pattern throws RegexError, while a search that exceeds its limit throws RegexMatchError, and the
 * tests keep the two apart.
 */
#include "text/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using zelkor::text::Regex;
using zelkor::text::RegexError;
using zelkor::text::RegexMatchError;

TEST(Regex, OptionsChangeWhatMatches) {
  struct Case {
    const char* pattern;
    Regex::Options options;
    std::string subject;
    bool found;
  };
  const Case cases[] = {
      {"abc", {}, "xxabcxx", true},
      {"ABC", {}, "abc", false},
      {"ABC", {.ignore_case = true}, "abc", true},
      {"^b", {}, "a\nb", false},
      {"^b", {.multiline = true}, "a\nb", true},
      {"^\\w$", {}, "\xC3\xA9", false},  // é is not an ASCII word character
      {"^\\w$", {.unicode_classes = true}, "\xC3\xA9", true},
      {"^.$", {}, "\xC3\xA9", true},  // a code point, not a byte
      // Invalid bytes in a subject are searched around, not refused.
      {"b", {}, "a\xFF" "b", true},
      {"a.b", {}, "a\xFF" "b", false},
      {"", {}, std::string(), true},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, c.options);
    EXPECT_EQ(re.search(c.subject), c.found) << c.pattern << " in " << c.subject;
  }
}

TEST(Regex, BadPatternsAndLimits) {
  try {
    Regex re("ab(c");
    FAIL() << "compiled";
  } catch (const RegexError& e) {
    // Offset 4 is the end of "ab(c", where the missing parenthesis is noticed, not index 2 where
    // the group opens.
    EXPECT_EQ(e.offset(), 4u);
    EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Regex("a\\Cb"), RegexError);  // a lone byte would split a code point

  // The nested repeats can split 40 letters 'a' in 2^39 ways, and the final 'b' makes each fail,
  // so the search hits the limit of 10,000 long before it could finish.
  Regex backtracking("^(a+)+$", {.match_limit = 10'000});
  std::string subject(40, 'a');
  subject += 'b';
  try {
    backtracking.search(subject);
    FAIL() << "finished";
  } catch (const RegexMatchError& e) {
    // limit() tells a search that ran into its bound from other matching errors.
    EXPECT_TRUE(e.limit()) << e.what();
  }
  EXPECT_TRUE(backtracking.search("aaaa"));  // the pattern stays usable
}

TEST(Regex, OnePatternSearchedFromManyThreads) {
  const Regex re("needle\\d+", {.ignore_case = true});
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Odd rounds search "NEEDLE7", which matches only because case is ignored; even rounds lack
      // the digit. That gives 1000 hits in 2000 rounds, behind 0 to 49 leading letters. Each
      // thread adds to its own element, so the counts need no lock and are read after the joins.
      for (int i = 0; i < 2000; ++i) found[t] += re.search(std::string(i % 50, 'x') + (i % 2 ? "NEEDLE7" : "needle"));
    });
  for (auto& th : threads) th.join();
  for (int n : found) EXPECT_EQ(n, 1000);
}
