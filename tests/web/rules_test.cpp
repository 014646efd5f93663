// The server's rules without a server: addresses, the page template, the
// token and Origin decisions, the static table and the control frames.
#include <gtest/gtest.h>

#include <set>

#include "web/access.h"
#include "web/address.h"
#include "web/assets.h"
#include "web/frames.h"
#include "web/http_request.h"
#include "web/page.h"
#include "web/websocket.h"

namespace zelkor::web {
namespace {

// One row of the address table: `forced`, `scheme` and `host` go into address_base, and
// `websocket` and `statics` are what must come out of the base it returns. An empty `forced` means
// that no public URL is set; `what` only labels a failure.
struct AddressCase {
  const char* what;
  std::string forced;
  std::string scheme;
  std::string host;
  std::string websocket;
  std::string statics;
};

TEST(WebAddresses, BuiltOnTheForcedUrlOrTheRequest) {
  // The result is dereferenced unchecked, so a refusal of this URL would be undefined behaviour
  // here and not a test failure. The null second argument shows that a caller may decline the
  // reason text.
  std::string forced_https = *parse_public_url("https://zelkor.example.org/", nullptr);
  const AddressCase cases[] = {
      {"LAN address and port, no public URL", "", "http", "192.168.1.50:10365",
       "ws://192.168.1.50:10365/websocket", "http://192.168.1.50:10365/static/"},
      {"https public URL with a trailing slash; Host ignored", forced_https, "http", "10.0.0.2:10365",
       "wss://zelkor.example.org/websocket", "https://zelkor.example.org/static/"},
      {"public URL with a path prefix", "http://proxy.local/zelkor", "http", "x:1",
       "ws://proxy.local/zelkor/websocket", "http://proxy.local/zelkor/static/"},
      {"request over TLS", "", "https", "host.example:443", "wss://host.example:443/websocket",
       "https://host.example:443/static/"},
  };
  for (const auto& c : cases) {
    std::string base = address_base(c.forced, c.scheme, c.host);
    EXPECT_EQ(websocket_address(base), c.websocket) << c.what;
    EXPECT_EQ(static_address(base), c.statics) << c.what;
  }
  // The trailing slash is dropped while parsing, so appending "/websocket" later does not produce
  // a double slash.
  EXPECT_EQ(forced_https, "https://zelkor.example.org");
}

// Anything that is not wholly a positive integer falls back to 16. Surrounding blanks and a plus
// sign are tolerated, but "12px" gives 16 and not 12, because a leading number is not enough.
// "99999999999" does not fit a 32-bit int and falls back as well.
TEST(WebAddresses, FontSize) {
  const std::pair<std::optional<std::string_view>, int> cases[] = {
      {std::nullopt, 16}, {"20", 20}, {" 12 ", 12}, {"+14", 14}, {"big", 16}, {"", 16},
      {"12px", 16},       {"1.5", 16}, {"0", 16},   {"-3", 16},  {"99999999999", 16},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(font_size_from(in), want) << (in ? *in : "(absent)");
}

TEST(WebAddresses, HostHeaderAndPublicUrlChecks) {
  // The port is optional, and an IPv6 address must stand in brackets so that its colons are not
  // taken for the port separator.
  for (const char* ok : {"localhost", "localhost:10365", "192.168.1.50:10365", "[::1]:8080", "[fe80::1]", "a-b.c_d.example"})
    EXPECT_TRUE(valid_host(ok)) << ok;
  // Ports must lie in 1 to 65535 and be all digits, which rules out 0, 70000 and "12ab". Quotes
  // and angle brackets matter because the host becomes part of addresses written into the page.
  for (const char* bad : {"", "evil.com\"><script>", "host:0", "host:70000", "host:12ab", "ho st", "[::1", ".x",
                          "a/b", "user@host"})
    EXPECT_FALSE(valid_host(bad)) << bad;

  std::string why;
  for (const char* bad : {"ftp://x", "zelkor.example", "https://", "https://h/?q=1", "https://h/#f",
                          "https://h/a b", "https://u@h/", "https://h/\"x"}) {
    EXPECT_FALSE(parse_public_url(bad, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
  // The scheme is recognised in any case, yet the text is kept as written; only the run of
  // trailing slashes goes.
  EXPECT_EQ(*parse_public_url("HTTP://Host:8080///", nullptr), "HTTP://Host:8080");
}

TEST(WebAccess, OriginDecision) {
  // `origin` is nullopt when the header is absent, which differs from the literal text "null" that
  // browsers send for an opaque origin. With `forced` empty, the origin's host and port are
  // compared with `host` and the scheme is not. With `forced` set, the origin must match that URL,
  // scheme included, as the last row shows.
  struct Case {
    std::optional<std::string_view> origin;
    std::string host, forced;
    bool allowed;
  } cases[] = {
      {std::nullopt, "127.0.0.1:10365", "", true},                         // a program, not a page
      {"http://127.0.0.1:10365", "127.0.0.1:10365", "", true},
      {"http://LOCALHOST:10365", "localhost:10365", "", true},             // case does not matter
      {"https://127.0.0.1:10365", "127.0.0.1:10365", "", true},            // TLS in front, same host
      {"http://evil.example", "127.0.0.1:10365", "", false},
      {"http://127.0.0.1:9999", "127.0.0.1:10365", "", false},             // another port is another site
      {"null", "127.0.0.1:10365", "", false},
      {"http://127.0.0.1:10365.evil.example", "127.0.0.1:10365", "", false},
      {"https://zelkor.example.org", "10.0.0.2:10365", "https://zelkor.example.org", true},
      {"https://zelkor.example.org", "10.0.0.2:10365", "", false},
      {"http://zelkor.example.org", "10.0.0.2:10365", "https://zelkor.example.org", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_allowed(c.origin, c.host, c.forced), c.allowed) << (c.origin ? *c.origin : "(none)");
}

TEST(WebAccess, Tokens) {
  std::string a = generate_token(), b = generate_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  std::string why;
  // A generated token has to pass the same rules as one supplied through the environment.
  EXPECT_TRUE(token_from_env(a, &why));
  // This alphabet needs no percent-encoding in a query string. The cast is required because
  // isalnum is undefined for negative char values.
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');

  EXPECT_TRUE(tokens_equal(a, a));
  EXPECT_FALSE(tokens_equal(a, b));
  EXPECT_FALSE(tokens_equal(a.substr(0, 31), a));  // a prefix is not the token
  EXPECT_FALSE(tokens_equal(a + "x", a));
  EXPECT_FALSE(tokens_equal("", ""));  // an empty token never opens anything

  EXPECT_FALSE(token_from_env("short", &why));
  EXPECT_NE(why.find("at least 24"), std::string::npos);
  // This text has 31 characters, so its length is fine and the refusal comes from the semicolon
  // alone.
  EXPECT_FALSE(token_from_env("abcdefghijklmnopqrstuvwxyz;DROP", &why));
  // Exactly 24 characters, a to x: the lower bound is inclusive.
  EXPECT_TRUE(token_from_env("abcdefghijklmnopqrstuvwx", &why));

  const std::string T = "abcdefghijklmnopqrstuvwxyz";
  // The page itself holds nothing secret; a wrong token is still refused.
  EXPECT_TRUE(page_allowed(std::nullopt, T));
  EXPECT_TRUE(page_allowed(T, T));
  EXPECT_FALSE(page_allowed("wrong", T));
  // A token that is present but empty counts as a wrong one, not as an absent one.
  EXPECT_FALSE(page_allowed("", T));
  EXPECT_TRUE(has_token(T, T));
  // The two checks part only here: an absent token passes page_allowed but fails has_token.
  EXPECT_FALSE(has_token(std::nullopt, T));
  EXPECT_FALSE(has_token("wrong", T));
}

TEST(WebAccess, QueryHandling) {
  // Values come back percent-decoded: "a%2Db" is read as "a-b".
  EXPECT_EQ(query_value("fontsize=20&token=a%2Db", "token"), "a-b");
  // Names are compared whole, so "tokenx" does not answer for "token". When a name is repeated,
  // the first value wins, as the next check shows.
  EXPECT_EQ(query_value("tokenx=1", "token"), std::nullopt);
  EXPECT_EQ(query_value("token=1&token=2", "token"), "1");
  EXPECT_EQ(query_without_token("token=abc&fontsize=20"), "fontsize=20");
  // The remaining pairs keep their order and their raw encoding: "%20y" is passed on undecoded.
  EXPECT_EQ(query_without_token("fontsize=20&token=abc&x=%20y"), "fontsize=20&x=%20y");
  EXPECT_EQ(query_without_token("token=abc"), "");
  EXPECT_EQ(query_without_token("tok%65n=abc&a=1"), "a=1");  // an encoded name is still the token
}

TEST(WebPage, TemplateFilling) {
  // A template value is either text or an integer, and a key may contain dots, which are plain
  // characters of the name here.
  TemplateValues v{{"a", std::string("<b>\"x\"&'y'")}, {"n", 16LL}, {"config.static.url", std::string("http://h/static/")}};
  EXPECT_EQ(fill_template("{{ a }}|{{n}}|{{ config.static.url }}", v),
            "&lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;|16|http://h/static/");
  EXPECT_EQ(fill_template("{{ a | json }} {{ n|json }}", v), "\"\\u003cb\\u003e\\\"x\\\"\\u0026'y'\" 16");
  // A missing key, an unknown filter and an unclosed placeholder all throw, so a mistake in the
  // template cannot reach the browser as an empty or half-filled page.
  EXPECT_THROW(fill_template("{{ missing }}", v), std::invalid_argument);
  EXPECT_THROW(fill_template("{{ a | upper }}", v), std::invalid_argument);
  EXPECT_THROW(fill_template("{{ a ", v), std::invalid_argument);
}

TEST(WebPage, EmbeddedTemplateUsesThePageKeys) {
  PageValues pv{20, "ws://h:1/websocket", "http://h:1/static/", "Zelkor"};
  std::string page = fill_template(page_template(), page_template_values(pv));
  EXPECT_NE(page.find("<title>Zelkor</title>"), std::string::npos);
  EXPECT_NE(page.find("\"fontSize\": 20"), std::string::npos);
  EXPECT_NE(page.find("\"websocketUrl\": \"ws://h:1/websocket\""), std::string::npos);
  auto xterm = find_asset("xterm.js");
  // This has to be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(xterm);
  EXPECT_NE(page.find("src=\"http://h:1/static/" + std::string(xterm->hashed_name) + "\""), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // Every file the page names is in the static table.
  size_t pos = 0;
  // Each round moves `pos` past the address prefix before taking the name, which runs up to the
  // closing quote. Without that step the same match would be found forever.
  while ((pos = page.find("http://h:1/static/", pos)) != std::string::npos) {
    pos += std::string("http://h:1/static/").size();
    std::string name = page.substr(pos, page.find('"', pos) - pos);
    bool hashed = false;
    EXPECT_TRUE(find_asset(name, &hashed)) << name;
    EXPECT_TRUE(hashed) << name << " is not named by its content";
  }
}

TEST(WebPage, ContentSecurityPolicyNamesOnlyTheServer) {
  PageValues pv{16, "wss://zelkor.example.org/websocket", "https://zelkor.example.org/static/", "Zelkor"};
  std::string csp = content_security_policy(pv);
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  // The semicolon is part of the search on purpose: it proves that the directive ends there and
  // lists no further script source. The policy carries only the origin of the static address,
  // without its "/static/" path.
  EXPECT_NE(csp.find("script-src 'self' https://zelkor.example.org;"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' https://zelkor.example.org wss://zelkor.example.org"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("*"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST(WebStatic, OnlyTheTableIsServed) {
  std::set<std::string> names;
  for (const Asset& a : all_assets()) {
    names.insert(std::string(a.name));
    EXPECT_FALSE(a.body.empty()) << a.name;
  }
  for (const char* n : {"xterm.js", "xterm.css", "addon-fit.js", "addon-web-links.js", "addon-clipboard.js", "app.js"})
    EXPECT_TRUE(names.count(n)) << n;
  EXPECT_EQ(find_asset("xterm.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_asset("xterm.css")->content_type, "text/css; charset=utf-8");
  // Lookup is by exact name. Case is significant, "./" is not normalised and percent signs are not
  // decoded, so no spelling of a path can lead out of the table.
  for (const char* attempt : {"../../etc/passwd", "/etc/passwd", "..", "./xterm.js", "xterm.js/", "XTERM.JS",
                              "xterm.js%00", "%2e%2e/app.js", "", "app_index.html", "package.json"})
    EXPECT_FALSE(find_asset(attempt)) << attempt;
}

TEST(WebFrames, Resize) {
  // `want` is nullopt where the message must be refused. A size may be written as a float if it is
  // whole: 80.0 passes and 80.5 does not. 4096 is accepted and 100000 refused. 9.3e18 is just
  // above the signed 64-bit maximum of about 9.22e18, where converting the float to an integer
  // would be undefined.
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", std::pair{120, 40}},
      {R"({"rows":40,"extra":[1,2],"type":"resize","cols":120})", std::pair{120, 40}},  // order, other members
      {R"({"type":"resize","cols":80.0,"rows":24})", std::pair{80, 24}},
      {R"({"type":"resize","cols":80.5,"rows":24})", std::nullopt},
      {R"({"type":"resize","cols":"80","rows":24})", std::nullopt},
      {R"({"type":"resize","cols":0,"rows":24})", std::nullopt},
      {R"({"type":"resize","cols":-5,"rows":24})", std::nullopt},
      {R"({"type":"resize","cols":100000,"rows":24})", std::nullopt},
      // Floats past every integer type: refused before any conversion.
      {R"({"type":"resize","cols":1e300,"rows":24})", std::nullopt},
      {R"({"type":"resize","cols":-1e300,"rows":24})", std::nullopt},
      {R"({"type":"resize","cols":9.3e18,"rows":24})", std::nullopt},
      {R"({"type":"resize","cols":4096.0,"rows":1.0})", std::pair{4096, 1}},
      {R"({"type":"resize","cols":80})", std::nullopt},
      {R"({"type":"stdin","data":"x"})", std::nullopt},
      {R"(["resize",80,24])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_resize(c.text);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->cols, c.want->first) << c.text;
      EXPECT_EQ(r->rows, c.want->second) << c.text;
    }
  }
  // The same size can arrive in the query. Other parameters are ignored, but both numbers must be
  // present and valid; there is no default for a missing one.
  auto q = resize_from_query("token=x&cols=100&rows=30");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->cols, 100);
  EXPECT_EQ(q->rows, 30);
  EXPECT_FALSE(resize_from_query("cols=100"));
  EXPECT_FALSE(resize_from_query("cols=100&rows=x"));
}

TEST(WebHttp, RequestHeads) {
  struct Case {
    std::string text;
    HeadStatus want;
    std::string path, query;
  } cases[] = {
      {"GET /?token=a&x=1 HTTP/1.1\r\nHost: h:1\r\nUpgrade:  WebSocket \r\n\r\n", HeadStatus::COMPLETE, "/", "token=a&x=1"},
      {"GET /static/app.js HTTP/1.0\r\n\r\nleftover", HeadStatus::COMPLETE, "/static/app.js", ""},
      {"GET / HTTP/1.1\r\nHost: h", HeadStatus::INCOMPLETE, "", ""},
      {"GET / HTTP/1.1\r\n", HeadStatus::INCOMPLETE, "", ""},
      {"GET http://other/ HTTP/1.1\r\n\r\n", HeadStatus::BAD, "", ""},  // only origin-form targets
      {"GET / HTTP/2\r\n\r\n", HeadStatus::BAD, "", ""},
      {"GET  / HTTP/1.1\r\n\r\n", HeadStatus::BAD, "", ""},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", HeadStatus::BAD, "", ""},
      {"GET / HTTP/1.1\r\n folded: line\r\n\r\n", HeadStatus::BAD, "", ""},
      {"GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n", HeadStatus::BAD, "", ""},
      {"G(T / HTTP/1.1\r\n\r\n", HeadStatus::BAD, "", ""},
  };
  for (const auto& c : cases) {
    // Head and count are fresh for every row, so nothing parsed from an earlier request can
    // satisfy a later check.
    RequestHead h;
    size_t used = 0;
    ASSERT_EQ(parse_request_head(c.text, &h, &used), c.want) << c.text;
    if (c.want != HeadStatus::COMPLETE) continue;
    EXPECT_EQ(h.path, c.path);
    EXPECT_EQ(h.query, c.query);
    // `used` counts the bytes of the head including its blank line. In the second row the
    // remainder is "leftover", which stays for the caller to handle.
    EXPECT_EQ(c.text.substr(used).find("\r\n"), std::string::npos) << "consumed up to the blank line";
  }
  RequestHead h;
  size_t used = 0;
  ASSERT_EQ(parse_request_head("GET / HTTP/1.1\r\nHost: h:1\r\nConnection: keep-alive, Upgrade\r\n\r\n", &h, &used),
            HeadStatus::COMPLETE);
  EXPECT_EQ(h.header("host"), "h:1");
  // The header is treated as a comma-separated list and its items are compared without regard to
  // case, so "keep-alive, Upgrade" contains "upgrade".
  EXPECT_TRUE(h.header_lists("connection", "upgrade"));
  EXPECT_FALSE(h.header_lists("connection", "close"));
  EXPECT_EQ(h.header("missing"), std::nullopt);
}

TEST(WebSocketFrames, Headers) {
  // RFC 6455's own handshake example.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // `length` is the payload size and `size` the header's own, mask included. Second byte 0x85 is
  // the mask bit plus 5, giving 2 + 4 = 6 header bytes. 0xfe announces a 16-bit length, so 0x0100
  // is 256 and the header is 2 + 2 + 4 = 8. 0xff announces a 64-bit length and a 14-byte header; a
  // length with its top bit set is invalid. The byte counts passed to std::string are needed
  // because the literals contain zero bytes.
  struct Case {
    std::string bytes;
    HeaderStatus want;
    uint64_t length;
    size_t size;
  } cases[] = {
      {std::string("\x81\x85\x37\xfa\x21\x3d", 6), HeaderStatus::COMPLETE, 5, 6},
      {std::string("\x82\xfe\x01\x00mask", 8), HeaderStatus::COMPLETE, 256, 8},
      {std::string("\x82\xff\x00\x00\x00\x00\x40\x00\x00\x00mask", 14), HeaderStatus::COMPLETE, uint64_t{1} << 30, 14},
      {std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00mask", 14), HeaderStatus::INVALID, 0, 0},
      {std::string("\x82\xff\x00\x00", 4), HeaderStatus::INCOMPLETE, 0, 0},
      {std::string("\x82\x85\x37", 3), HeaderStatus::INCOMPLETE, 0, 0},
      {std::string("\x82", 1), HeaderStatus::INCOMPLETE, 0, 0},
  };
  for (const auto& c : cases) {
    FrameHeader h;
    ASSERT_EQ(parse_frame_header(c.bytes, &h), c.want) << testing::PrintToString(c.bytes);
    if (c.want != HeaderStatus::COMPLETE) continue;
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.size, c.size);
    EXPECT_TRUE(h.masked);
  }
  // The RFC's masked "Hello".
  std::string hello("\x7f\x9f\x4d\x51\x58", 5);
  FrameHeader h;
  ASSERT_EQ(parse_frame_header(std::string("\x81\x85\x37\xfa\x21\x3d", 6), &h), HeaderStatus::COMPLETE);
  // Works in place by XOR with the four mask bytes, which repeat: 0x7f ^ 0x37 is 'H', and the
  // fifth byte uses 0x37 again, 0x58 ^ 0x37 being 'o'.
  unmask(hello.data(), hello.size(), h.mask);
  EXPECT_EQ(hello, "Hello");
  // Frames made here carry no mask, so the second byte is the bare length.
  EXPECT_EQ(make_frame(OP_TEXT, "Hello"), std::string("\x81\x05Hello", 7));
  EXPECT_EQ(make_frame(OP_BINARY, std::string(256, 'x')).substr(0, 4), std::string("\x82\x7e\x01\x00", 4));
  // 70000 exceeds the 65535 that a 16-bit length can hold, so the 64-bit form is used, with 70000
  // = 0x11170 in network byte order.
  EXPECT_EQ(make_frame(OP_BINARY, std::string(70000, 'x')).substr(0, 10),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
}

}  // namespace
}  // namespace zelkor::web
