/*
 * Checks the ways HTML becomes text here: character references, the streaming TextExtractor with
 * html_visible_text, and the two Markdown converters. Most tests are tables of input and exact
 * output, where each case prints its input or name on failure. Saved pages from the fixture
 * directory are checked by passages that must or must not appear. The last groups cover damaged
 * and very deep input, and Markdown that has some HTML in it.
 */
#include "text/html.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "text/lines.h"

namespace zelkor::text {
namespace {

// Read as binary so the bytes reach the parser as stored. The stream is not checked, so a missing
// fixture shows up as failed expectations in the tests that use it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZELKOR_TEST_SOURCE_DIR) + "/fixtures/html/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole input goes in with a single feed and no closing call follows, so the cases that stop
// inside a tag or comment show what is kept at that point.
std::vector<std::string> pieces_of(std::string_view html) {
  TextExtractor e;
  e.feed(html);
  return e.pieces();
}

using Pieces = std::vector<std::string>;

// Numbers that name no character, such as 0, a surrogate or one above U+10FFFF, each give one
// U+FFFD. Names that are not known stay as written, ampersand included.
TEST(CharRefTest, DecodesLikeABrowser) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Some expected strings are split in two because a C++ hex escape takes every hex digit after
  // it: without the break, the 2 of 2026 would join \xa9.
  for (const Case& c : std::initializer_list<Case>{
           {"a &amp; b", "a & b"},
           {"&lt;p&gt;", "<p>"},
           {"&eacute;t&eacute;", "\xc3\xa9t\xc3\xa9"},
           {"&#233;&#xE9;&#XE9;", "\xc3\xa9\xc3\xa9\xc3\xa9"},
           {"&#x1F600;", "\xf0\x9f\x98\x80"},
           {"&#128;", "\xe2\x82\xac"},                           // windows-1252 euro sign
           {"&#0;&#xD800;&#x110000;&#99999999999;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
           {"&copy2026", "\xc2\xa9" "2026"},                      // legacy name without ";"
           {"&notit;", "\xc2\xacit;"},                           // longest legacy prefix
           {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},          // two code points
           {"&bogus; & &; &# &#x; AT&T", "&bogus; & &; &# &#x; AT&T"},
           {"&amp", "&"},
           {"trailing &", "trailing &"},
       })
    EXPECT_EQ(decode_char_refs(c.in), c.out) << c.in;
}

// Text pieces end in one blank and lose the white space in front, so " item " gives "item ". Line
// breaks come from opening tags such as h1, p, div and br; closing tags add none. The title, style
// and script leave nothing behind.
TEST(TextExtractorTest, PiecesOfASmallPage) {
  EXPECT_EQ(pieces_of("<html><head><title>T</title><style>p{}</style></head>"
                      "<body><h1>Title</h1><p>One &amp; <b>two</b></p><div>x<br/>y</div>"
                      "<script>var s = '<p>no</p>';</script><ul><li> item </li></ul></body></html>"),
            (Pieces{"\n", "Title ", "\n", "One & ", "two ", "\n", "x ", "\n", "y ", "\n", "item "}));
}

TEST(TextExtractorTest, SkippedRegions) {
  // Line-break tags still count while skipping; their text does not.
  EXPECT_EQ(pieces_of("<noscript><p>enable js</p></noscript>after"), (Pieces{"\n", "after "}));
  // The div inside the skipped iframe still yields its line break, while the object adds neither
  // text nor break.
  EXPECT_EQ(pieces_of("<iframe><div>x</div></iframe><object>o</object>ok"), (Pieces{"\n", "ok "}));
  // A void embed and a head left open do not swallow the page.
  EXPECT_EQ(pieces_of("<embed src=\"a.swf\">after embed"), (Pieces{"after embed "}));
  // The body tag ends the open head, so the paragraph is visible although </head> never comes.
  EXPECT_EQ(pieces_of("<html><head><title>T</title><body><p>body text"), (Pieces{"\n", "body text "}));
  // A second head does not nest: one end tag is enough to make the text visible again.
  EXPECT_EQ(pieces_of("<head><head></head>x"), (Pieces{"x "}));
  // A self-closing skip tag opens and closes at once.
  EXPECT_EQ(pieces_of("<script/>shown<iframe/>too"), (Pieces{"shown ", "too "}));
  // Script and style bodies are raw text: markup and end tags of other
  // elements inside them do not count.
  EXPECT_EQ(pieces_of("<script>if (a<b) x = '</div><p>';</script>vis<style>/*</style>*/</style>ible"),
            (Pieces{"vis ", "*/ ", "ible "}));
  // An end tag without its start tag does not drive the depth below zero.
  EXPECT_EQ(pieces_of("</script></head>still<head>gone</head>back"), (Pieces{"still ", "back "}));
}

// Markup cut off by the end of input is dropped, and a "<" that cannot open a tag stays text. In
// "a < b and c<d" the first one is followed by a blank and is kept, while the second has a letter
// after it.
TEST(TextExtractorTest, MalformedMarkup) {
  EXPECT_EQ(pieces_of("a < b and c<d"), (Pieces{"a < b and c "}));  // "<d" opens a tag the end cuts off
  // <!----> and <!--> both count as complete comments. If the short form were left open, the w
  // after it would be lost.
  EXPECT_EQ(pieces_of("x<!-- <p>hidden</p> -->y<!---->z<!-->w"), (Pieces{"x ", "y ", "z ", "w "}));
  // A ">" inside a quoted attribute value does not end the tag, with either kind of quote.
  EXPECT_EQ(pieces_of("<div title='a>b' class=\"c>d\">text</div>"), (Pieces{"\n", "text "}));
  EXPECT_EQ(pieces_of("<!DOCTYPE html><?xml x?>ok</>done"), (Pieces{"ok ", "done "}));
  // The unfinished p gives no line break either: a tag takes effect only once its ">" has arrived.
  EXPECT_EQ(pieces_of("kept<p unfinished"), (Pieces{"kept "}));
  EXPECT_EQ(pieces_of("<P>Upper</P><BR>"), (Pieces{"\n", "Upper ", "\n"}));
  EXPECT_EQ(pieces_of("<!-- never closed <p>x"), Pieces{});
}

// Runs the extractor's joined output over a whole page. The council passage spans a line break, so
// it checks the order and separation of blocks as well as their words.
TEST(TextExtractorTest, VisibleTextOfTheNewsFixture) {
  std::string text = html_visible_text(fixture("news_page.html"));
  EXPECT_EQ(split_lines(text).front(), "Home  World  Local  Menu");
  EXPECT_NE(text.find("City council approves new bridge\nBy  Jane Doe  \xc2\xb7  1 December 2026\n"), std::string::npos)
      << text;
  for (const char* absent : {"pageview", "console", "display:flex", "noopener", "pixel", "Daily Example\n"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // No line may begin or end with white space, though the pieces themselves end in blanks.
  for (auto line : split_lines(text)) EXPECT_EQ(line, strip(line));
}

// Shared by the table for convert_html_to_markdown and the one for html_to_markdown. The name is
// used only in failure messages.
struct MdCase {
  const char* name;
  const char* html;
  const char* markdown;
};

// The full output is compared, so an extra blank line or a trailing newline fails a case. No base
// address is given here, and targets such as /card therefore stay relative.
TEST(HtmlToMarkdownConverterTest, Elements) {
  // Several outputs depend on their content. A code delimiter must be longer than the backtick
  // runs inside it: a`b takes two backticks, and a block holding three takes a fence of four. In a
  // list that starts at 9, the second paragraph is indented by three, the width of "9. ". A table
  // without header cells uses its first row as the header, and a short row is filled up with empty
  // cells.
  const MdCase cases[] = {
      {"paragraphs collapse white space", "<p>one\n   two</p>\n\n<p>three</p>", "one two\n\nthree"},
      {"headings", "<h1>Top</h1><h3>Deep <em>er</em>\n</h3><h6>six</h6>", "# Top\n\n### Deep *er*\n\n###### six"},
      {"emphasis keeps blanks outside the markers", "a<b> bold </b>b <i>it</i> <del>gone</del> <strong></strong>",
       "a **bold** b *it* ~~gone~~"},
      {"nested emphasis of one kind", "<b>x <strong>y</strong></b>", "**x y**"},
      {"line breaks", "<p>a<br>b<br></p><p>c</p>", "a  \nb\n\nc"},
      {"links", "<a href=\"https://x.test/a b\" title='T \"q\"'>go <b>there</b></a>",
       "[go **there**](https://x.test/a%20b \"T \\\"q\\\"\")"},
      {"links without text or target", "<a href=\"/x\"></a><a>plain</a> <a href=\"javascript:go()\">js</a>", "plain js"},
      {"block content inside a link", "<a href=\"/card\"><div><h3>Title</h3><p>Teaser</p></div></a>",
       "[Title Teaser](/card)"},
      {"images", "<img src=\"/i.png\" alt=\"An [x]\"> <img src=\"data:image/png;base64,AAAA\" alt=\"inline\">",
       "![An \\[x\\]](/i.png) inline"},
      {"inline code", "<p>Use <code>a`b</code> or <kbd>Ctrl</kbd> or <code>`x`</code></p>",
       "Use ``a`b`` or `Ctrl` or `` `x` ``"},
      {"pre with language and markup inside", "<pre class=\"lang-py\">\nif a &lt; b:\n    <b>pass</b>\n</pre>",
       "```py\nif a < b:\n    pass\n```"},
      {"pre holding backticks", "<pre>```\nx\n```</pre>", "````\n```\nx\n```\n````"},
      {"nested lists", "<ul><li>a<ul><li>b<ol><li>c</li></ol></li></ul></li><li>d</li></ul>",
       "- a\n  - b\n    1. c\n- d"},
      {"ordered list start and multi-line items", "<ol start=\"9\"><li><p>nine</p><p>more</p></li><li>ten</li></ol>",
       "9. nine\n\n   more\n\n10. ten"},
      {"empty list items vanish", "<ul><li></li><li> </li><li>x</li></ul>", "- x"},
      {"block quote", "<blockquote><p>a</p><blockquote>b</blockquote></blockquote>", "> a\n>\n> > b"},
      {"table", "<table><tr><th>h|1</th><th>h2</th></tr><tr><td>a<br>b</td></tr></table>",
       "| h\\|1 | h2 |\n| --- | --- |\n| a b |  |"},
      {"table caption", "<table><caption>Cap</caption><tr><td>1</td><td>2</td></tr></table>",
       "Cap\n\n| 1 | 2 |\n| --- | --- |"},
      {"layout table", "<table><tr><td><p>para one</p><p>para two</p></td><td>side</td></tr></table>",
       "para one\n\npara two\n\nside"},
      {"rule", "a<hr>b", "a\n\n---\n\nb"},
      {"hidden and skipped content",
       "<p hidden>h</p><div style=\"display: none\">d</div><script>s</script><svg><text>t</text></svg>"
       "<template>t</template><select><option>o</option></select>shown",
       "shown"},
      {"divs break lines", "<div>a</div><div>b<div>c</div></div>", "a\nb\nc"},
      {"permalink marks dropped", "<h2>Title<a href=\"#t\">\xc2\xb6</a></h2>", "## Title"},
      // References past U+10FFFF long enough to overflow a 32-bit sum once came
      // out as a stray non-UTF-8 byte, or swallowed the rest of the text.
      {"references beyond Unicode", "<p>a&#xEEEEEEEE;b&#xFFFFFFFF;c&#99999999999d&#x110000;e&#1114111;</p>",
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD" "e\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_html_to_markdown(c.html), c.markdown) << c.name;
}

// Covers the kinds of reference a page can hold, for links and images alike. The base has a query
// and a fragment because the kinds differ in what they keep of them.
TEST(HtmlToMarkdownConverterTest, ResolvesLinksAgainstTheBase) {
  MarkdownOptions o;
  o.base_url = "https://docs.test/v2/guide/page.html?x=1#top";
  // From /v2/guide/page.html, "../api.html" climbs to /v2/api.html. "#sec" keeps the base's ?x=1
  // and replaces only the fragment, while "?q=2" replaces the query and drops the fragment.
  // "//cdn.test/x" takes just the scheme, and the mailto link is left alone.
  EXPECT_EQ(convert_html_to_markdown("<a href=\"../api.html\">a</a> <a href=\"#sec\">b</a> <a href=\"?q=2\">c</a> "
                                     "<a href=\"//cdn.test/x\">d</a> <a href=\"mailto:me@test\">e</a> "
                                     "<img src=\"img/p.png\" alt=\"p\">",
                                     o),
            "[a](https://docs.test/v2/api.html) [b](https://docs.test/v2/guide/page.html?x=1#sec) "
            "[c](https://docs.test/v2/guide/page.html?q=2) [d](https://cdn.test/x) [e](mailto:me@test) "
            "![p](https://docs.test/v2/guide/img/p.png)");
}

// Checks a full page by long passages, so the joints between lists, code, quotes, tables and rules
// are covered along with the elements.
TEST(HtmlToMarkdownConverterTest, DocumentationFixture) {
  MarkdownOptions o;
  o.base_url = "https://docs.example.com/v2/guide/streams.html";
  std::string md = convert_html_to_markdown(fixture("docs_page.html"), o);
  // The numbered steps begin at 3, so the list's start value must survive. The second table row
  // shows a cell that spans columns: its text comes first and an empty cell keeps the row at
  // three.
  for (const char* expected : {
           "- [Home](https://docs.example.com/v2/index.html)\n- [Streams](https://docs.example.com/v2/guide/streams.html)\n\n# Streams\n\n",
           "A *stream* reads bytes from a `Source` and hands them to a **callback**. See "
           "[the RFC](https://example.org/rfc \"The RFC\") for the wire format.\n\n## Options\n\n",
           "- `buffer_size`: bytes read at once.\n  - The default is `4096`.\n  - Values below 512 are raised to 512.\n"
           "- `timeout`: seconds to wait.\n\n3. Open the stream.\n4. Read until the end.\n\n",
           "```cpp\nauto s = demo::open(\"data.bin\");\nif (s.size() < 10 && s.ok()) {\n    s.read(buf);\n}\n```\n\n"
           "> Streams are not thread-safe.\n>\n> Use one per thread.\n\n",
           "| Name | Type | Meaning |\n| --- | --- | --- |\n| `size` | int | bytes \\| blocks |\n| `mode` | read or write |  |",
           "Images: ![Data flow](https://docs.example.com/v2/guide/img/flow.png \"Flow\") and an icon\n\n---\n\n",
       })
    EXPECT_NE(md.find(expected), std::string::npos) << "missing:\n" << expected << "\nin:\n" << md;
  // The three newlines stand for two blank lines in a row, which must not occur anywhere in the
  // result.
  for (const char* absent : {"dataLayer", "search.js", "docs.css", "libdemo 2.1 documentation", "\n\n\n", "base64"})
    EXPECT_EQ(md.find(absent), std::string::npos) << absent;
}

// The same fixture as the visible text test, now with links and images. Their addresses must come
// out absolute, resolved against the base.
TEST(HtmlToMarkdownConverterTest, NewsFixture) {
  MarkdownOptions o;
  o.base_url = "https://news.example.com/2026/bridge";
  std::string md = convert_html_to_markdown(fixture("news_page.html"), o);
  for (const char* expected : {
           "[Home](https://news.example.com/) [World](https://news.example.com/world) "
           "[Local](https://news.example.com/local) Menu\n\n# City council approves new bridge\n\n",
           "By [Jane Doe](https://news.example.com/authors/jdoe) \xc2\xb7 1 December 2026\n\n",
           "The council voted 7\xe2\x80\x93" "2 on Tuesday to fund the bridge, ending a *decade-long* debate.\n\n"
           "Construction starts in spring.",
           "![Model of the bridge](https://news.example.com/photos/bridge.jpg)\nA model of the new bridge.",
           "### Most read\n\n1. [Storm warning](https://news.example.com/a1)\n2. [Election results]",
       })
    EXPECT_NE(md.find(expected), std::string::npos) << "missing:\n" << expected << "\nin:\n" << md;
  // These words belong to scripts, notices, frames and link attributes that have no place in the
  // article. One hit anywhere in the output fails the test.
  for (const char* absent : {"pageview", "cookies", "Advertisement", "noopener", "javascript", "ads.example.net/frame"})
    EXPECT_EQ(md.find(absent), std::string::npos) << absent;
}

// For each input the converter may either succeed or give up with std::runtime_error, but must do
// so within ten seconds. Another kind of exception escapes the handler and fails the test.
TEST(HtmlToMarkdownConverterTest, HostileInputEndsQuickly) {
  struct Case {
    const char* name;
    std::string html;
    const char* must_contain;  // when the converter succeeds
  };
  std::string nested_divs;
  for (int k = 0; k < 10000; ++k) nested_divs += "<div>";
  nested_divs += "deep";
  // The byte \xe9 announces a three-byte character that the following blank cuts short, so one
  // U+FFFD is expected after "caf". The link has bad bytes in both its target and its text.
  std::string invalid_utf8 = "<p>caf\xe9 \xff\xfe\xc3</p><a href=\"\xff\">l\xe9nk</a>";
  std::string lists, formatting, soup;
  for (int k = 0; k < 20000; ++k) lists += "<ul><li>";
  // Unclosed formatting elements that the parser reopens in every paragraph.
  for (int k = 0; k < 3000; ++k) formatting += "<b id=" + std::to_string(k) + ">";
  // HTML parsing keeps at most three equal formatting elements on its list of those to reopen. The
  // differing ids keep all 3,000 on it.
  formatting += "</div>";
  for (int k = 0; k < 20000; ++k) formatting += "<p>x</p>";
  for (int k = 0; k < 5000; ++k) soup += "<td><table></tr><a href=x><p></b><li><select><option>\"'<!--";
  const Case cases[] = {
      {"10,000 nested divs", nested_divs, "deep"},
      {"invalid UTF-8", invalid_utf8, "caf\xef\xbf\xbd"},
      {"20,000 nested lists", lists, ""},
      {"reopened formatting", formatting, "x"},
      {"tag soup", soup, ""},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      std::string md = convert_html_to_markdown(c.html);
      // Broken input must not leak through: whatever bytes came in, a successful result is valid
      // UTF-8.
      EXPECT_TRUE(utf8_valid(md)) << c.name;
      EXPECT_NE(md.find(c.must_contain), std::string::npos) << c.name;
    } catch (const std::runtime_error& e) {
      // Too costly to convert: callers fall back to plain text.
      SUCCEED() << c.name << ": " << e.what();
    }
    // Taken after the try block, so giving up has to be quick too, and before html_visible_text,
    // whose time is not counted.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 10.0) << c.name;
    html_visible_text(c.html);  // webfetch sanitizes its input first; here it only must not fail
  }
  // The plain text path has no way out through an exception here: it must keep the text below all
  // 10,000 divs.
  EXPECT_NE(html_visible_text(nested_divs).find("deep"), std::string::npos);
}

// Input without a tag comes back byte for byte, with its runs of newlines and outer blanks.
// Folding and trimming belong to input that has markup. In "x <3 y" and "1<2" a digit follows the
// "<", so neither is taken for a tag.
TEST(HtmlToMarkdownHelperTest, TextWithoutMarkupIsUnchanged) {
  for (const char* text : {"a < b", "plain **bold** and _it_\n\n\n\nkeep", "", "x <3 y", "  padded  ", "1<2"})
    EXPECT_EQ(html_to_markdown(text), text) << text;
}

// Once there is markup outside code, the rest is tidied as well: four newlines fold to two and the
// ends are trimmed. Fenced code is exempt and keeps its own four newlines. When the tags stand
// only inside code, nothing is changed at all.
TEST(HtmlToMarkdownHelperTest, MarkdownWithSomeHtml) {
  const MdCase cases[] = {
      {"tag after a letter is markup", "x<y", "x"},
      {"line break tag", "line one<br>line two", "line one  \nline two"},
      {"markdown around html is kept",
       "# Plan\n\n- first\n  - nested **bold**\n- second\n\n<details><summary>More</summary>\n\nhidden *text*\n</details>",
       "# Plan\n\n- first\n  - nested **bold**\n- second\n\nMore\n\nhidden *text*"},
      {"code keeps its angle brackets", "Use `std::vector<int>` here.<br>\n```cpp\nstd::map<K, V> m;\n\n\n\nm[k] = v;\n```\n<b>done</b>",
       "Use `std::vector<int>` here.  \n```cpp\nstd::map<K, V> m;\n\n\n\nm[k] = v;\n```\n**done**"},
      {"tags only inside code leave the text untouched", "Wrap it in `<div>`:\n\n```html\n<div>\n\n\n\n</div>\n```",
       "Wrap it in `<div>`:\n\n```html\n<div>\n\n\n\n</div>\n```"},
      {"runs of line breaks fold to two", "a\n\n\n\n<p>b</p>\n\n\n\nc", "a\n\nb\n\nc"},
      {"surrounding white space is trimmed", "\n\n  <p>x</p>  \n", "x"},
      {"unclosed fence protects the rest", "<i>a</i>\n~~~\n<b>\n", "*a*\n~~~\n<b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.markdown) << c.name;
}

// Nests twice as many lists as the hostile input test, to push the converter towards giving up.
// html_to_markdown must return text in either case and never let the failure out.
TEST(HtmlToMarkdownHelperTest, FallsBackToStrippedTagsWhenConversionFails) {
  std::string lists;
  for (int k = 0; k < 40000; ++k) lists += "<ul><li>";
  lists += "end";
  std::string out = html_to_markdown(lists);
  // Either the converter coped or the tags were stripped; no markup survives.
  EXPECT_EQ(out.find("<ul>"), std::string::npos);
  // The word sits inside the innermost item, so it shows that the text was not thrown away with
  // the tags.
  EXPECT_NE(out.find("end"), std::string::npos);
}

}  // namespace
}  // namespace zelkor::text
