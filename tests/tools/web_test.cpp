/*
 * Runs the webfetch and websearch tools against small HTTP servers inside the test process and
 * compares the text they return. A typical test registers handlers on a LocalServer, starts it,
 * calls a tool through fetch, _websearch_execute or execute_tool, and checks the answer, the
 * request the server saw, or the time taken. Failures come back as text too, so they are checked
 * as strings. Handlers run on server threads, so what they record is written under a mutex or
 * counted in an atomic. The websearch tests steer the tool to their server through
 * ZELKOR_SEARCH_URL, a process-wide variable that is put back afterwards.
 */
#include "tools/web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agents/modes.h"
#include "text/lines.h"
#include "tools/dispatch.h"

using namespace zelkor::tools::detail;

namespace zelkor::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A scripted HTTP server on 127.0.0.1 and an ephemeral port, for one test.
class LocalServer {
 public:
  httplib::Server server;

  // Binding happens before the thread starts, so the port is known and url() is usable once this
  // returns. listen_after_bind() blocks until stop(), hence the thread. The wait at the end makes
  // sure that even a very short test has a running server to stop.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The flag has to be set before stop(): the join waits for handlers still in flight, and some
  // stall for up to 20 s unless they see it. The joinable() check covers a server that was never
  // started.
  ~LocalServer() {
    stopping = true;
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Meaningful only after start(), since the port is 0 until then. The path needs its leading
  // slash; an empty path gives the bare base address.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Set when the test ends, so that handlers that stall give up.
  std::atomic<bool> stopping{false};

 private:
  int port_ = 0;
  std::thread thread_;
};

// Sleeps in small steps so that a stalled handler notices the end of the test.
void stall(const std::atomic<bool>& stopping, std::chrono::milliseconds total) {
  // With 10 ms steps, a handler asked to wait 20 s returns about 10 ms after stopping is set.
  auto until = Clock::now() + total;
  while (!stopping && Clock::now() < until) std::this_thread::sleep_for(10ms);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A gzip member holding `data` in stored (uncompressed) deflate blocks, so the
// test needs no compressor to prove that content encodings are undone.
std::string gzip_stored(const std::string& data) {
  // The CRC-32 that the gzip trailer must carry: it starts as all ones, is updated one bit at a
  // time, and is inverted at the end. A decoder rejects the member if it does not match.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  // The explicit length is needed because the header contains zero bytes; built from the bare
  // literal, the string would end after three bytes. The flags byte is zero, so no optional fields
  // follow the ten bytes.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t pos = 0;
  // A do-while, so that empty data still produces one block marked as final; a deflate stream
  // without one is incomplete.
  do {
    // A stored block has a 16-bit length, so longer data is split: 300000 bytes become four blocks
    // of 65535 and a last one of 37860.
    size_t len = std::min<size_t>(65535, data.size() - pos);
    bool last = pos + len == data.size();
    // Bit 0 marks the final block and the next two bits, both zero, mean "stored". The remaining
    // bits are padding up to the byte boundary, so one whole byte serves as the block header.
    out += static_cast<char>(last ? 1 : 0);
    // The length goes low byte first, followed by its complement, which decoders check. A length
    // of 300 (0x012C) is written as 2C 01 D3 FE.
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(~len & 0xFF);
    out += static_cast<char>((~len >> 8) & 0xFF);
    out.append(data, pos, len);
    pos += len;
  } while (pos < data.size());
  // The trailer is the CRC and then the uncompressed size, four bytes each, low byte first.
  for (int k = 0; k < 4; ++k) out += static_cast<char>((crc >> (8 * k)) & 0xFF);
  for (int k = 0; k < 4; ++k) out += static_cast<char>((data.size() >> (8 * k)) & 0xFF);
  return out;
}

// Optional arguments are sent only when given, so the default values here exercise the tool's own
// defaults. A timeout of zero or less is dropped, so a test of such values has to build its
// arguments itself.
std::string fetch(const std::string& url, const std::string& format = "", double timeout = 0,
                  const AbortFlag* abort = nullptr) {
  Json args = Json::object();
  args["url"] = url;
  if (!format.empty()) args["format"] = format;
  if (timeout > 0) args["timeout"] = timeout;
  return _webfetch_execute(args, abort).text;
}

// A successful answer has header lines, a blank line and then the content. Splitting at the first
// blank line keeps any later ones in the body; an answer with none, such as a one-line error,
// gives an empty string.
std::string body_of(const std::string& answer) {
  size_t p = answer.find("\n\n");
  return p == std::string::npos ? std::string() : answer.substr(p + 2);
}

// How many characters a fetch received, read from a result that the
// character cap cut: the 200000 kept plus those it says it omitted.
size_t received_characters(const std::string& body) {
  const std::string note = "\n\n[Web content truncated: ";
  // Searched from the end because the notice is the last thing appended.
  size_t p = body.rfind(note);
  if (p == std::string::npos) return text::code_points(body);
  // p is a byte offset, so it equals the number of characters kept only for single-byte text,
  // which is what the callers send. For 262144 received characters this adds 200000 and 62144;
  // stoul stops at the first non-digit after the number.
  return p + std::stoul(body.substr(p + note.size()));
}

// Contains what the formats must treat differently: a script holding a quoted tag that must not
// count as markup, an entity, a relative link, and a run of three blanks that the text format
// keeps and Markdown collapses.
constexpr const char* ARTICLE = R"(<!DOCTYPE html>
<html><head><title>News</title><style>body { color: red }</style>
<script>var tracking = "<p>not text</p>";</script></head>
<body><div class="nav"><a href="/home">Home</a></div>
<h1>Big &amp; bold</h1>
<p>First   paragraph with <b>weight</b>.</p>
<ul><li>one</li><li>two</li></ul>
<script>document.write("hidden")</script>
</body></html>)";

TEST(WebfetchTest, RejectsAddressesThatAreNotHttpOrHttps) {
  for (const char* url : {"ftp://host/x", "HTTP://host/x", "Https://host/x", "host/x", "", "file:///etc/passwd"})
    EXPECT_EQ(fetch(url), "Error: URL must start with http:// or https://") << url;
}

TEST(WebfetchTest, FormatsOfAnHtmlPage) {
  LocalServer srv;
  std::string user_agent;
  std::mutex mu;
  srv.server.Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on a server thread, while the test body owns the string.
    std::lock_guard lock(mu);
    user_agent = req.get_header_value("User-Agent");
    res.set_content(ARTICLE, "text/html; charset=utf-8");
  });
  srv.start();
  std::string url = srv.url("/page");

  std::string text = fetch(url, "text");
  EXPECT_EQ(text, "URL: " + url + "\nContent-Type: text/html; charset=utf-8\n\n" +
                      "Home\nBig & bold\nFirst   paragraph with  weight  .\none\ntwo");  // pieces joined by blanks
  EXPECT_EQ(user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 "
            "Safari/537.36");

  // Markdown is the default format; links are resolved against the page.
  std::string md = body_of(fetch(url));
  EXPECT_EQ(md, "[Home](" + srv.url("/home") + ")\n\n# Big & bold\n\nFirst paragraph with **weight**.\n\n- one\n- two");

  // The html format hands back the source unchanged, scripts and styles included.
  EXPECT_EQ(body_of(fetch(url, "html")), ARTICLE);
}

// The default format does not pass JSON through untouched: each line loses its indentation and
// blank lines disappear, while the line breaks between the remaining lines stay.
TEST(WebfetchTest, JsonInMarkdownFormatGoesThroughTheTextExtractor) {
  LocalServer srv;
  srv.server.Get("/data.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\n    \"name\": \"zelkor\",\n\n    \"tags\": [\"a\", \"b\"]\n}\n", "application/json");
  });
  srv.server.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("  \n\n ", "text/plain");
  });
  srv.start();
  EXPECT_EQ(body_of(fetch(srv.url("/data.json"))), "{\n\"name\": \"zelkor\",\n\"tags\": [\"a\", \"b\"]\n}");
  // Nothing visible: the decoded text comes back as it is.
  EXPECT_EQ(body_of(fetch(srv.url("/empty"), "text")), "  \n\n ");
}

TEST(WebfetchTest, PageTooCostlyToConvertFallsBackToItsText) {
  // Thousands of nested lists make the HTML5 tree algorithms quadratic; on a
  // slow machine the conversion gives up and the extractor's pieces, joined
  // by blanks, serve. Either way the answer comes in bounded time and keeps
  // the text.
  std::string page;
  // Nothing is closed, so this opens 40000 nested elements. At 8 bytes a round the page is about
  // 160 kB, below the 262144-byte budget checked further down, so the word at its end is not cut
  // off.
  for (int k = 0; k < 20000; ++k) page += "<ul><li>";
  page += "bottom";
  LocalServer srv;
  srv.server.Get("/deep", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  srv.start();
  auto t0 = Clock::now();
  std::string body = body_of(fetch(srv.url("/deep")));
  EXPECT_LT(seconds_since(t0), 15.0);
  // The extractor may leave a blank after the last piece where the converter does not, so both
  // endings are accepted.
  EXPECT_TRUE(body.ends_with("bottom ") || body.ends_with("bottom"))
      << body.substr(body.size() > 80 ? body.size() - 80 : 0);
  // Guards against a third outcome, the raw source, which would also contain the text.
  EXPECT_EQ(body.find("<ul>"), std::string::npos);
}

TEST(WebfetchTest, ErrorStatusesAndFailedRequests) {
  LocalServer srv;
  std::atomic<int> loop_hits{0};
  srv.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<h1>not here</h1>", "text/html");
  });
  srv.server.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++loop_hits;
    res.set_redirect("/loop");
  });
  srv.server.Get("/to-missing", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/missing"); });
  srv.start();

  EXPECT_EQ(fetch(srv.url("/missing")), "Error: HTTP 404 fetching " + srv.url("/missing"));
  // The error names the address that was asked for, not the one the redirect led to.
  EXPECT_EQ(fetch(srv.url("/to-missing")), "Error: HTTP 404 fetching " + srv.url("/to-missing"));

  std::string loop = fetch(srv.url("/loop"));
  // Only the fixed start, the fixed end and the word "redirect" are compared, so the exact wording
  // in between is free to change.
  EXPECT_TRUE(loop.starts_with("Error: ")) << loop;
  EXPECT_TRUE(loop.ends_with(" fetching " + srv.url("/loop"))) << loop;
  EXPECT_NE(loop.find("redirect"), std::string::npos) << loop;
  EXPECT_EQ(loop_hits.load(), 11);  // the first request and ten redirects

  // A port where nothing listens.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname() reads it
  // back. Closing the socket without ever listening leaves an address that refuses connections.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  std::string closed_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  std::string refused = fetch(closed_url);
  EXPECT_TRUE(refused.starts_with("Error: ") && refused.ends_with(" fetching " + closed_url)) << refused;
}

TEST(WebfetchTest, FollowsRedirectsAndResolvesLinksAgainstTheFinalPage) {
  LocalServer srv;
  srv.server.Get("/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/docs/a/"); });
  srv.server.Get("/docs/a/", [](const httplib::Request&, httplib::Response& res) {
    // From /docs/a/ these resolve to /docs/b.html and /docs/a/img/x.png. Resolved against /start
    // they would be /b.html and /img/x.png, so the expected text shows which base was used.
    res.set_content(R"(<p><a href="../b.html">next</a> <img src="img/x.png" alt="pic"></p>)", "text/html");
  });
  srv.start();
  std::string answer = fetch(srv.url("/start"));
  // The header keeps the requested address even though the links use the final one.
  EXPECT_TRUE(answer.starts_with("URL: " + srv.url("/start") + "\nContent-Type: text/html")) << answer;
  EXPECT_EQ(body_of(answer), "[next](" + srv.url("/docs/b.html") + ") ![pic](" + srv.url("/docs/a/img/x.png") + ")");
}

TEST(WebfetchTest, ByteBudgetStopsAMegabyteBody) {
  LocalServer srv;
  srv.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::string chunk(16384, 'a');
      for (int k = 0; k < 64 && !srv.stopping; ++k) {  // 1 MiB in all
        // The write fails once the client has hung up; returning false then ends the response
        // early instead of producing the rest.
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  srv.start();
  // The html format leaves the body as received, so the count reflects what was read. The budget
  // of 262144 is exactly 16 chunks of 16384, and the upper bound leaves room for a read that
  // overshoots.
  size_t received = received_characters(body_of(fetch(srv.url("/big"), "html")));
  EXPECT_GE(received, 262144u);
  EXPECT_LT(received, 262144u + 65536u);  // at most the chunk that crossed the mark
}

TEST(WebfetchTest, GzipBodiesAreDecodedBeforeTheBudgetCounts) {
  LocalServer srv;
  std::string page = "<html><body><p>" + std::string(100, 'x') + "</p><p>tail</p></body></html>";
  std::string large(300000, 'b');
  srv.server.Get("/gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip_stored(page), "text/html");
  });
  srv.server.Get("/gz-large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip_stored(large), "text/plain");
  });
  srv.start();
  // The two paragraphs come out as two lines only if the gzip layer was removed before the text
  // was extracted.
  EXPECT_EQ(body_of(fetch(srv.url("/gz"), "text")), std::string(100, 'x') + "\ntail");
  std::string cut = body_of(fetch(srv.url("/gz-large"), "html"));
  EXPECT_TRUE(cut.starts_with(std::string(200000, 'b'))) << cut.substr(0, 100);
  EXPECT_GE(received_characters(cut), 262144u);
  // Without a budget on the decoded body the count would be exactly 300000, so this bound has to
  // be strict.
  EXPECT_LT(received_characters(cut), 300000u);
}

TEST(WebfetchTest, CharacterCapCountsCodePoints) {
  LocalServer srv;
  std::string ascii(250000, 'z');
  std::string accents;
  for (int k = 0; k < 130000; ++k) accents += "\xc3\xa9";  // 260000 bytes, 130000 characters
  srv.server.Get("/long", [&](const httplib::Request&, httplib::Response& res) { res.set_content(ascii, "text/plain"); });
  srv.server.Get("/accents", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(accents, "text/plain");
  });
  srv.start();
  EXPECT_EQ(body_of(fetch(srv.url("/long"), "html")),
            std::string(200000, 'z') + "\n\n[Web content truncated: 50000 chars omitted]");
  // 260000 bytes would exceed a cap of 200000 counted in bytes, but 130000 characters do not. The
  // size also stays below the 262144-byte budget, so the body must arrive whole.
  EXPECT_EQ(body_of(fetch(srv.url("/accents"), "html")), accents);
}

TEST(WebfetchTest, InvalidUtf8IsReplaced) {
  LocalServer srv;
  srv.server.Get("/bad", [](const httplib::Request&, httplib::Response& res) {
    // The declared charset is not honoured: in latin1 the byte E9 would be a valid letter, but it
    // is read as broken UTF-8 and becomes U+FFFD, the bytes EF BF BD expected below.
    res.set_content(std::string("<p>caf\xe9 \xff\xfe ok</p>"), "text/html; charset=latin1");
  });
  srv.start();
  for (const char* format : {"text", "markdown", "html"}) {
    std::string answer = fetch(srv.url("/bad"), format);
    EXPECT_TRUE(text::utf8_valid(answer)) << format;
    EXPECT_NE(answer.find("caf\xef\xbf\xbd"), std::string::npos) << format << ": " << answer;
  }
}

// Five pieces 300 ms apart take about 1.5 s, inside the 2 s limit, so pauses between pieces must
// not end the fetch. The text format drops the last line feed.
TEST(WebfetchTest, SlowBodyWithinTheTimeoutArrivesWhole) {
  LocalServer srv;
  srv.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      for (int k = 0; k < 5; ++k) {
        std::string piece = "line " + std::to_string(k) + "\n";
        if (!sink.write(piece.data(), piece.size())) return false;
        stall(srv.stopping, 300ms);
      }
      sink.done();
      return true;
    });
  });
  srv.start();
  EXPECT_EQ(body_of(fetch(srv.url("/slow"), "text", 2)), "line 0\nline 1\nline 2\nline 3\nline 4");
}

TEST(WebfetchTest, ServerThatNeverAnswersTimesOut) {
  // A listening socket that never accepts: the connection opens, no byte comes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections for a listening socket by itself, up to the backlog, so
  // connecting succeeds and only the wait for a response can run out.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  auto t0 = Clock::now();
  std::string answer = fetch(url, "", 1);
  double elapsed = seconds_since(t0);
  close(fd);
  EXPECT_TRUE(answer.starts_with("Error: ") && answer.ends_with(" fetching " + url)) << answer;
  EXPECT_LT(elapsed, 5.0);

  // A zero or negative timeout fails fast instead of meaning "no limit".
  int fd2 = socket(AF_INET, SOCK_STREAM, 0);
  // getsockname() has put the chosen port into addr, so the second socket takes the same port
  // again and url stays valid.
  ASSERT_EQ(bind(fd2, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd2, 4), 0);
  t0 = Clock::now();
  // Built by hand because fetch() leaves out a timeout that is not positive.
  Json args = {{"url", url}, {"timeout", -5}};
  answer = _webfetch_execute(args, nullptr).text;
  close(fd2);
  EXPECT_TRUE(answer.starts_with("Error: ")) << answer;
  EXPECT_LT(seconds_since(t0), 5.0);
}

TEST(WebfetchTest, AbortFlagStopsTheBody) {
  LocalServer srv;
  srv.server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      while (!srv.stopping) {
        if (!sink.write("x\n", 2)) return false;
        stall(srv.stopping, 50ms);
      }
      return false;
    });
  });
  srv.start();
  AbortFlag abort;
  // The flag is raised from another thread while the body is still trickling in. The 30 s timeout
  // is far beyond the 5 s bound, so a quick return can only come from the flag.
  std::thread setter([&] {
    std::this_thread::sleep_for(300ms);
    abort.set();
  });
  auto t0 = Clock::now();
  std::string answer = fetch(srv.url("/endless"), "text", 30, &abort);
  // Must come before the end of the test: destroying a std::thread that is still joinable
  // terminates the process.
  setter.join();
  EXPECT_EQ(answer, "(interrupted by user)");
  EXPECT_LT(seconds_since(t0), 5.0);
}

// ---------------------------------------------------------------------------
// websearch

class WebsearchTest : public ::testing::Test {
 protected:
  // One route serves all the search tests: it records the request and passes it to handler, which
  // a test must set before its first request because calling an empty std::function throws. The
  // lock has its own scope, so a handler that stalls does not hold it. The server starts before
  // the variable is set, since the address needs the port.
  void SetUp() override {
    srv.server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        bodies.push_back(req.body);
        content_type = req.get_header_value("Content-Type");
        accept = req.get_header_value("Accept");
      }
      handler(req, res);
    });
    srv.start();
    const char* old = std::getenv("ZELKOR_SEARCH_URL");
    // Copied at once, because the pointer from getenv may stop being valid after setenv. had_env
    // tells a variable that was unset from one set to an empty value.
    if (old) saved_env = old;
    had_env = old != nullptr;
    setenv("ZELKOR_SEARCH_URL", srv.url("").c_str(), 1);
  }
  // Also undoes changes a test makes to the variable itself; otherwise later tests in the process
  // would inherit them.
  void TearDown() override {
    if (had_env)
      setenv("ZELKOR_SEARCH_URL", saved_env.c_str(), 1);
    else
      unsetenv("ZELKOR_SEARCH_URL");
  }
  void answer_with(std::string body, std::string type = "application/json") {
    // Captured by value, because the handler runs after this function has returned.
    handler = [body, type](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); };
  }
  std::string last_body() {
    std::lock_guard lock(mu);
    return bodies.empty() ? std::string() : bodies.back();
  }

  LocalServer srv;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::string content_type, accept;
  std::function<void(const httplib::Request&, httplib::Response&)> handler;
  std::string saved_env;
  bool had_env = false;
};

// The \n inside the raw string is a JSON escape, so the body stays on one line and fits a single
// data line of an event stream. The blanks around the text show that the tool trims it.
constexpr const char* TEXT_ANSWER =
    R"({"jsonrpc": "2.0", "id": 1, "result": {"content": [{"type": "text", "text": "  Title: Result\nURL: https://a.example\n  "}]}})";

TEST_F(WebsearchTest, RequestShapeAndPlainJsonAnswer) {
  answer_with(TEXT_ANSWER);
  EXPECT_EQ(_websearch_execute({{"query", "zelkor news"}}, nullptr).text, "Title: Result\nURL: https://a.example");
  // Compared as a whole string, so key order, the blanks after colons and commas, and the
  // filled-in defaults are all fixed.
  EXPECT_EQ(last_body(),
            R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "web_search_exa", )"
            R"("arguments": {"query": "zelkor news", "type": "auto", "numResults": 8, "livecrawl": "fallback"}}})");
  EXPECT_EQ(content_type, "application/json");
  EXPECT_EQ(accept, "application/json, text/event-stream");
}

TEST_F(WebsearchTest, NumbersAreTruncatedAndClamped) {
  answer_with(TEXT_ANSWER);
  struct Case {
    Json num;
    const char* sent;
  };
  // Fractions are cut toward zero and the result is held within 1 to 25: 7.9 gives 7, and -3.5
  // gives 1. 1e300 fits no integer type, so the limit has to apply before any conversion. A null
  // counts as absent and gives the default 8.
  for (const Case& c : {Case{100, "25"}, Case{0, "1"}, Case{7.9, "7"}, Case{-3.5, "1"}, Case{25, "25"},
                        Case{1e300, "25"}, Case{nullptr, "8"}}) {
    Json args = {{"query", "q"}, {"numResults", c.num}};
    _websearch_execute(args, nullptr).text;
    // The comma pins the end of the number; without it, an expected 1 would also match 10.
    EXPECT_NE(last_body().find(std::string("\"numResults\": ") + c.sent + ","), std::string::npos)
        << c.num.dump() << " -> " << last_body();
  }
  Json args = {{"query", "q"}, {"type", "deep"}, {"livecrawl", "preferred"}, {"contextMaxCharacters", 5000.9}};
  _websearch_execute(args, nullptr).text;
  EXPECT_NE(last_body().find(R"("arguments": {"query": "q", "type": "deep", "numResults": 8, )"
                             R"("livecrawl": "preferred", "contextMaxCharacters": 5000}})"),
            std::string::npos)
      << last_body();
}

TEST_F(WebsearchTest, AnswerShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::string none = "No search results found. Please try a different query.";
  // Lines that are not usable JSON are skipped, as are empty texts and items of other types, and
  // the first real text wins. Whatever yields no text, even a JSON-RPC error, gives the same "no
  // results" message and not a failure.
  const std::vector<Case> cases = {
      {"event stream", "event: message\ndata: " + std::string(TEXT_ANSWER) + "\n\n",
       "Title: Result\nURL: https://a.example"},
      {"crlf event stream with noise",
       ": keep-alive\r\nevent: message\r\ndata:not json\r\ndata: {broken\r\ndata: {\"result\": {\"content\": "
       "[{\"type\": \"text\", \"text\": \"found\"}]}}\r\n\r\n",
       "found"},
      {"text only on a later line",
       "{\"result\": {\"content\": [{\"type\": \"text\", \"text\": \"\"}]}}\n"
       "{\"result\": {\"content\": [{\"type\": \"image\", \"data\": \"x\"}, {\"type\": \"text\", \"text\": \"second\"}]}}",
       "second"},
      {"only non-text content", R"({"result": {"content": [{"type": "image", "data": "AAAA"}, "text"]}})", none},
      {"json-rpc error", R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32602, "message": "bad params"}})", none},
      {"result not an object", R"({"result": "text"})", none},
      {"empty body", "", none},
      {"whitespace text", R"({"result": {"content": [{"type": "text", "text": "   "}]}})", none},
  };
  for (const auto& c : cases) {
    // Plain JSON bodies are sent under the event-stream type as well, so the reader has to tell
    // the forms apart by content.
    answer_with(c.body, "text/event-stream");
    EXPECT_EQ(_websearch_execute({{"query", "q"}}, nullptr).text, c.expected) << c.name;
  }
}

TEST_F(WebsearchTest, FailuresBecomeTheFailureText) {
  // The body holds a perfectly good result, so only the status can make this a failure.
  handler = [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(TEXT_ANSWER, "application/json");
  };
  std::string answer = _websearch_execute({{"query", "q"}}, nullptr).text;
  EXPECT_TRUE(answer.starts_with("Web search request failed: ")) << answer;
  EXPECT_NE(answer.find("503"), std::string::npos) << answer;

  // Redirects are not followed: they count as failures.
  handler = [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/elsewhere"); };
  answer = _websearch_execute({{"query", "q"}}, nullptr).text;
  EXPECT_TRUE(answer.starts_with("Web search request failed: ")) << answer;

  setenv("ZELKOR_SEARCH_URL", "http://127.0.0.1:1", 1);
  answer = _websearch_execute({{"query", "q"}}, nullptr).text;
  EXPECT_TRUE(answer.starts_with("Web search request failed: ")) << answer;

  // The variable still points at the port used for the failed connection, so getting this message
  // shows that the query is checked before a request is tried.
  EXPECT_EQ(_websearch_execute({{"query", ""}}, nullptr).text, "Error: query is required");
  EXPECT_EQ(_websearch_execute(Json::object(), nullptr).text, "Error: query is required");
}

TEST_F(WebsearchTest, StopsReadingAtTheFirstText) {
  handler = [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
      std::string first = "data: " + std::string(TEXT_ANSWER) + "\n";
      // One line is sent, without the blank line that ends an event, and the connection stays
      // open. An answer within 5 s shows that the tool waits neither for the end of the event nor
      // for the end of the body.
      sink.write(first.data(), first.size());
      stall(srv.stopping, 20s);  // the rest never comes
      return false;
    });
  };
  auto t0 = Clock::now();
  EXPECT_EQ(_websearch_execute({{"query", "q"}}, nullptr).text, "Title: Result\nURL: https://a.example");
  EXPECT_LT(seconds_since(t0), 5.0);
}

TEST_F(WebsearchTest, AbortFlagIsHonouredWhileWaiting) {
  handler = [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
      // A comment line of the event stream: data arrives, but nothing that could count as an
      // answer, so the tool has to go on waiting.
      sink.write(": waiting\n", 10);
      stall(srv.stopping, 20s);
      return false;
    });
  };
  AbortFlag abort;
  abort.set();
  auto t0 = Clock::now();
  EXPECT_EQ(_websearch_execute({{"query", "q"}}, &abort).text, "(interrupted by user)");
  double elapsed = seconds_since(t0);
  EXPECT_GE(elapsed, 0.45);  // the flag is first consulted half a second in
  EXPECT_LT(elapsed, 3.0);
}

TEST_F(WebsearchTest, RegisteredToolsRunThroughDispatch) {
  const ToolTable table = build_tool_table();
  auto chat = zelkor::agents::get_tool_definitions_for_mode(table, "chat");
  ASSERT_GE(chat.size(), 2u);
  EXPECT_EQ(chat[0]["function"]["name"], "webfetch");
  EXPECT_EQ(chat[1]["function"]["name"], "websearch");

  answer_with(TEXT_ANSWER);
  // Arguments as a model writes them: a misspelt tool name, a number as text.
  EXPECT_EQ(execute_tool(table, "WebSearch", Json{{"query", "q"}, {"numResults", "7.9"}}).text,
            "Title: Result\nURL: https://a.example");
  // The text "7.9" was first turned into a number and then cut to 7, like a number given directly.
  EXPECT_NE(last_body().find("\"numResults\": 7,"), std::string::npos) << last_body();

  srv.server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>one</p><p>two</p>", "text/html");
  });
  EXPECT_EQ(body_of(execute_tool(table, "webfetch", Json{{"url", srv.url("/page")}, {"format", "text"}, {"timeout", "5"}}).text),
            "one\ntwo");
  // The accepted values are listed in the order in which the tool's definition declares them.
  EXPECT_EQ(execute_tool(table, "webfetch", Json{{"url", srv.url("/page")}, {"format", "pdf"}}).text,
            "Error: invalid value 'pdf' for parameter 'format' of tool 'webfetch'. Must be one of: 'text', "
            "'markdown', 'html'. Call the tool again with a valid value.");
}

TEST(WebToolsTest, SearchEndpointHonoursTheEnvironment) {
  const char* old = std::getenv("ZELKOR_SEARCH_URL");
  // Copied before the first setenv; afterwards old serves only to tell whether the variable was
  // set.
  std::string saved = old ? old : "";
  // The slash at the end of the base must not be doubled when mcp is appended.
  setenv("ZELKOR_SEARCH_URL", "http://127.0.0.1:9/base/", 1);
  EXPECT_EQ(search_endpoint(), "http://127.0.0.1:9/base/mcp");
  // An empty value counts as unset, so the built-in address applies; only its ending is checked.
  setenv("ZELKOR_SEARCH_URL", "", 1);
  EXPECT_TRUE(search_endpoint().ends_with("/mcp"));
  EXPECT_FALSE(search_endpoint().starts_with("http://127.0.0.1:9"));
  if (old)
    setenv("ZELKOR_SEARCH_URL", saved.c_str(), 1);
  else
    unsetenv("ZELKOR_SEARCH_URL");
}

TEST(WebToolsTest, DefinitionsAsOfferedToTheModel) {
  auto specs = web_tool_specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "webfetch");
  EXPECT_EQ(specs[0].description, "Fetch content from an HTTP or HTTPS URL and return it as text.");
  // The dump is compared as one string, so the order of the properties and of the enum values is
  // fixed along with the wording.
  EXPECT_EQ(specs[0].parameters.dump(),
            R"j({"type":"object","properties":{"url":{"type":"string","description":"The HTTP or HTTPS URL to fetch content from"},)j"
            R"j("format":{"enum":["text","markdown","html"],"description":"The format to return the content in (default: markdown)"},)j"
            R"j("timeout":{"type":"number","description":"Optional timeout in seconds (maximum: 120)"}},"required":["url"],"additionalProperties":false})j");
  EXPECT_EQ(specs[1].name, "websearch");
  EXPECT_EQ(specs[1].description,
            "Search the web using a search provider. Use this for current information beyond knowledge cutoff.");
  // The default of 8 stated here is the number the tool sends when numResults is absent or null,
  // so the two have to change together.
  EXPECT_EQ(specs[1].parameters.dump(),
            R"j({"type":"object","properties":{"query":{"type":"string","description":"Websearch query"},)j"
            R"j("numResults":{"type":"number","description":"Number of search results to return (default: 8)"},)j"
            R"j("livecrawl":{"enum":["fallback","preferred"],"description":"Live crawl mode"},)j"
            R"j("type":{"enum":["auto","fast","deep"],"description":"Search type"},)j"
            R"j("contextMaxCharacters":{"type":"number","description":"Maximum characters for context (default: 10000)"}},)j"
            R"j("required":["query"],"additionalProperties":false})j");
}

}  // namespace
}  // namespace zelkor::tools
