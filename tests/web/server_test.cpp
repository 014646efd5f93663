// The server end to end, with the stand-in terminal program behind it and
// the test's own websocket client in front.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <memory>
#include <thread>

#include "web/access.h"
#include "web/assets.h"
#include "web/server.h"
#include "web/web_support.h"
#include "web/ws_client.h"

namespace zelkor::web {
namespace {

using testing::http_get;
using testing::WsClient;

const std::string TOKEN = "test-token-0123456789abcdef";
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// True once the server has closed `fd` (end of stream or a reset).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

class WebServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, std::string public_url = "") {
    // The server's own environment has a plain TERM and the token variable;
    // the application must see neither.
    setenv("TERM", "xterm", 1);
    unsetenv("COLORTERM");
    setenv(TOKEN_ENV, TOKEN.c_str(), 1);
    ServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.command = {ZELKOR_WEB_STANDIN};
    s.token = TOKEN;
    s.public_url = public_url;
    s.limits = limits;
    server_ = std::make_unique<ZelkorServer>(s);
    server_->start();
    port_ = server_->port();
  }
  void TearDown() override {
    others_.clear();
    if (server_) server_->stop();
    unsetenv(TOKEN_ENV);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ws_target(const std::string& extra = "") const {
    return "/websocket?token=" + TOKEN + extra;
  }
  // A connection from the page, as a browser makes it.
  std::unique_ptr<WsClient> open_app(const std::string& extra = "") {
    auto c = std::make_unique<WsClient>(port_, ws_target(extra), testing::Headers{{"Origin", "http://" + host()}});
    EXPECT_TRUE(c->accepted()) << c->handshake().status << " " << c->handshake().body;
    EXPECT_TRUE(c->wait_for("SIZE ", 10)) << c->output();
    return c;
  }
  static pid_t pid_of(const WsClient& c, const std::string& label = "PID") {
    return static_cast<pid_t>(testing::number_after(c.output(), label));
  }
  // The reconnect ticket from the server's first text frame.
  static std::string ticket_of(const WsClient& c) {
    const std::string& t = c.texts();
    std::string key = "\"ticket\":\"";
    size_t at = t.rfind(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return t.substr(at, t.find('"', at) - at);
  }

  std::unique_ptr<ZelkorServer> server_;
  int port_ = 0;
  std::vector<std::unique_ptr<WsClient>> others_;
};

TEST_F(WebServerTest, HandshakeRefusalsStartNoProcess) {
  start();
  struct Case {
    const char* what;
    std::string target;
    testing::Headers headers;
    int status;
  } cases[] = {
      {"no token", "/websocket", {}, 403},
      {"wrong token", "/websocket?token=test-token-0123456789abcdeX", {}, 403},
      {"token cut short", "/websocket?token=test-token", {}, 403},
      // Cookies never open it: browsers send them to every port of the host.
      {"the token in a cookie", "/websocket", {{"Cookie", "zelkor_token_" + std::to_string(port_) + "=" + TOKEN}}, 403},
      {"another site's page", ws_target(), {{"Origin", "http://evil.example"}}, 403},
      {"another port's page", ws_target(), {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"sandboxed page", ws_target(), {{"Origin", "null"}}, 403},
      {"bad Host", ws_target(), {{"Host", "x\"><script>"}}, 400},
  };
  for (const auto& c : cases) {
    WsClient ws(port_, c.target, c.headers);
    EXPECT_FALSE(ws.accepted()) << c.what;
    EXPECT_EQ(ws.handshake().status, c.status) << c.what;
    EXPECT_EQ(server_->live_sessions(), 0u) << c.what;
  }
}

TEST_F(WebServerTest, FirstFrameEnvironmentAndSize) {
  start();
  auto c = open_app("&cols=100&rows=30");
  const std::string& out = c->output();
  size_t alt = out.find("\x1b[?1049h");
  // A 24-bit colour sequence (38;2;red;green;blue). Finding it byte for byte shows that colours
  // are not reduced on the way.
  size_t ready = out.find("\x1b[38;2;157;124;216mSTAND-IN READY");
  ASSERT_NE(alt, std::string::npos);
  ASSERT_NE(ready, std::string::npos);
  // The switch to the alternate screen has to come before the first drawing, or the frame would
  // land on the normal screen.
  EXPECT_LT(alt, ready);
  EXPECT_NE(out.find("TERM=xterm-256color COLORTERM=truecolor"), std::string::npos) << out;
  EXPECT_NE(out.find("DRIVER=zelkor.web_driver:WebDriver"), std::string::npos) << out;
  EXPECT_NE(out.find("TOKEN=absent"), std::string::npos) << out;
  EXPECT_NE(out.find("SIZE 100x30"), std::string::npos) << out;
}

TEST_F(WebServerTest, KeystrokesAndResizesReachTheTerminal) {
  start();
  auto c = open_app();
  // No cols or rows were in the address, so this is the default size.
  EXPECT_NE(c->output().find("SIZE 80x24"), std::string::npos);
  // Binary frames carry keystrokes and text frames carry control messages. The two bytes c3 a9 are
  // one UTF-8 character and must come back unchanged.
  c->send_binary("h\xc3\xa9llo\r");
  EXPECT_TRUE(c->wait_for("h\xc3\xa9llo", 5));
  c->send_text(R"({"type":"resize","cols":132,"rows":43,"note":"ignored"})");
  EXPECT_TRUE(c->wait_for("SIZE 132x43", 5)) << c->output();
  // A resize cut into fragments is put together first.
  c->send_frame(1, R"({"type":"resize",)", false);
  // Opcode 0 continues the text frame before it. Neither half is valid JSON alone, so the resize
  // can only work on the joined message.
  c->send_frame(0, R"("cols":90,"rows":20})", true);
  EXPECT_TRUE(c->wait_for("SIZE 90x20", 5)) << c->output();
  // Text frames that are not a usable resize change nothing, and the
  // connection stays.
  c->send_text("not json");
  c->send_text(R"({"type":"resize","cols":0,"rows":5})");
  c->send_binary("size\r");
  // "SIZE 90x20" is already in the output from the step before, and wait_for() searches everything
  // received. Putting the echo of the typed command in front makes the needle match only the new
  // answer.
  EXPECT_TRUE(c->wait_for("size\r\r\nSIZE 90x20", 5)) << c->output();
}

TEST_F(WebServerTest, ClosingTheSocketEndsTheApplicationAndItsShells) {
  // A close frame (the tab went away) ends the session at once, whatever
  // the grace period; a dropped connection once the grace period is over.
  ServerLimits limits;
  limits.reconnect_grace_ms = 300;
  start(limits);
  for (bool clean_close : {true, false}) {
    auto c = open_app();
    pid_t app = pid_of(*c);
    c->send_binary("shell\r");
    ASSERT_TRUE(c->wait_for("SHELL ", 5));
    ASSERT_TRUE(c->wait_for("\r\n", 1));
    pid_t shell = pid_of(*c, "SHELL");
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(testing::process_alive(shell));
    if (clean_close) {
      c->close(1001);  // the tab goes away
      EXPECT_EQ(c->wait_closed(5), 1001);
      EXPECT_EQ(server_->open_sessions(), 0u);  // ending: its place is free at once
    }
    c.reset();  // or the connection just drops
    EXPECT_TRUE(testing::wait_gone(app, 10)) << "clean close: " << clean_close;
    EXPECT_TRUE(testing::wait_gone(shell, 10)) << "clean close: " << clean_close;
    for (int i = 0; i < 100 && server_->live_sessions() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server_->live_sessions(), 0u);
  }
}

TEST_F(WebServerTest, ADroppedPageComesBackToItsApplication) {
  ServerLimits limits;
  limits.reconnect_grace_ms = 1500;
  start(limits);
  auto c = open_app("&cols=100&rows=30");
  pid_t app = pid_of(*c);
  std::string ticket = ticket_of(*c);
  ASSERT_FALSE(ticket.empty()) << c->output();
  c->send_binary("before");
  ASSERT_TRUE(c->wait_for("before", 5));
  c.reset();  // dropped without a close frame
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(testing::process_alive(app));
  EXPECT_EQ(server_->open_sessions(), 1u);

  // The same size again: the application is asked to draw anew all the same.
  auto back = std::make_unique<WsClient>(port_, ws_target("&cols=100&rows=30&ticket=" + ticket),
                                         testing::Headers{{"Origin", "http://" + host()}});
  ASSERT_TRUE(back->accepted());
  EXPECT_TRUE(back->wait_for("SIZE 100x30", 5)) << back->output();
  EXPECT_EQ(back->output().find("STAND-IN READY"), std::string::npos);  // not a new process
  back->send_binary("after");
  EXPECT_TRUE(back->wait_for("after", 5));
  EXPECT_EQ(ticket_of(*back), ticket);

  // A ticket is worth nothing without the token, and a wrong one starts nothing.
  WsClient no_token(port_, "/websocket?ticket=" + ticket);
  EXPECT_EQ(no_token.handshake().status, 403);
  {
    WsClient wrong(port_, ws_target("&ticket=not-the-ticket"));
    ASSERT_TRUE(wrong.accepted());
    EXPECT_EQ(wrong.wait_closed(5), 4404);
  }

  // Past the grace period the application ends, and its ticket with it.
  back.reset();
  EXPECT_TRUE(testing::wait_gone(app, 10));
  WsClient late(port_, ws_target("&ticket=" + ticket));
  ASSERT_TRUE(late.accepted());
  EXPECT_EQ(late.wait_closed(5), 4404);
  // The refused connection's own bookkeeping ends a moment after its close
  // frame (slower under the sanitizers): what counts is that nothing stays.
  for (int i = 0; i < 100 && server_->live_sessions() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server_->live_sessions(), 0u);
}

TEST_F(WebServerTest, APageBackOnANewConnectionReplacesTheOldOne) {
  // The old connection still looks open to the server (a half-open socket
  // after a network change): the page's return wins.
  start();
  auto old_conn = open_app();
  pid_t app = pid_of(*old_conn);
  std::string ticket = ticket_of(*old_conn);
  WsClient back(port_, ws_target("&ticket=" + ticket), testing::Headers{{"Origin", "http://" + host()}});
  ASSERT_TRUE(back.accepted());
  EXPECT_NE(old_conn->wait_closed(5), 0);
  back.send_binary("size\r");
  EXPECT_TRUE(back.wait_for("SIZE", 5));
  EXPECT_TRUE(testing::process_alive(app));
  EXPECT_EQ(server_->live_sessions(), 1u);
}

TEST_F(WebServerTest, AnApplicationThatIgnoresTheHangUpIsKilled) {
  ServerLimits limits;
  limits.reconnect_grace_ms = 0;
  start(limits);
  auto c = open_app();
  pid_t app = pid_of(*c);
  c->send_binary("stubborn\r");
  ASSERT_TRUE(c->wait_for("STUBBORN", 5));
  auto t0 = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_TRUE(testing::wait_gone(app, 15));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 2.0);  // it had its grace period first
}

TEST_F(WebServerTest, TheApplicationsOwnExitClosesTheSocketNormally) {
  start();
  {
    auto c = open_app();
    c->send_binary("exit 3\r");
    // The application's exit status 3 does not show in the close code: 1000 is the websocket's
    // normal closure.
    EXPECT_EQ(c->wait_closed(10), 1000);
  }
  {
    // It leaves a shell in a session of its own behind: that ends too.
    auto c = open_app();
    c->send_binary("orphan\r");
    ASSERT_TRUE(c->wait_for("SHELL ", 5));
    ASSERT_TRUE(c->wait_for("\r\n", 1));
    pid_t shell = pid_of(*c, "SHELL");
    // Here the server closes the connection, not the client, and the shell has to end although its
    // parent left by itself.
    EXPECT_EQ(c->wait_closed(10), 1000);
    EXPECT_TRUE(testing::wait_gone(shell, 10));
  }
}

TEST_F(WebServerTest, ConnectionsAreIndependent) {
  start();
  auto a = open_app();
  auto b = open_app();
  pid_t pa = pid_of(*a), pb = pid_of(*b);
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  EXPECT_NE(pa, pb);
  a->send_binary("only-a");
  EXPECT_TRUE(a->wait_for("only-a", 5));
  a->close(1001);
  a.reset();
  EXPECT_TRUE(testing::wait_gone(pa, 10));
  b->send_binary("still-b");
  EXPECT_TRUE(b->wait_for("still-b", 5));
  EXPECT_EQ(b->output().find("only-a"), std::string::npos);
  EXPECT_TRUE(testing::process_alive(pb));
}

TEST_F(WebServerTest, StoppingTheServerEndsEveryApplication) {
  start();
  auto a = open_app();
  auto b = open_app();
  b->send_binary("shell\r");
  ASSERT_TRUE(b->wait_for("SHELL ", 5));
  ASSERT_TRUE(b->wait_for("\r\n", 1));
  // All pids are collected before stop(), while the applications are known to be running.
  std::vector<pid_t> pids{pid_of(*a), pid_of(*b), pid_of(*b, "SHELL")};
  server_->stop();
  // No wait_gone() here: stop() may return only once the processes have ended.
  for (pid_t p : pids) EXPECT_FALSE(testing::process_alive(p)) << p;
}

TEST_F(WebServerTest, LimitsOnMessagesAndConnections) {
  ServerLimits limits;
  limits.max_message_bytes = 64 * 1024;
  limits.max_connections = 2;
  start(limits);
  auto a = open_app();
  pid_t pa = pid_of(*a);
  auto b = open_app();
  {
    // a and b fill both places, so a valid token and address still get 503, as a plain HTTP answer
    // before any upgrade.
    WsClient third(port_, ws_target());
    EXPECT_EQ(third.handshake().status, 503);
  }
  // One message over the limit, in fragments or whole, closes its connection
  // and ends its application; the other connection goes on.
  a->send_frame(2, std::string(40 * 1024, 'a'), false);
  // Each fragment is 40 KiB and under the 64 KiB limit, but together they make 80 KiB. The limit
  // therefore has to count the whole message, not single frames.
  a->send_frame(0, std::string(40 * 1024, 'a'), true);
  // 1009 is the websocket close code for a message that is too big.
  EXPECT_EQ(a->wait_closed(10), 1009);
  EXPECT_TRUE(testing::wait_gone(pa, 10));
  // 60 KiB plus one byte is 61441 bytes, just under the limit of 65536, so this must go through.
  b->send_binary(std::string(60 * 1024, 'b') + "\r");
  EXPECT_TRUE(b->wait_for("bbbb", 5));
  // The place is free again.
  for (int i = 0; i < 100 && server_->live_sessions() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WsClient again(port_, ws_target());
  EXPECT_TRUE(again.accepted()) << again.handshake().status;
}

TEST_F(WebServerTest, DeadPeersAreFoundByPings) {
  ServerLimits limits;
  limits.ping_interval_ms = 200;
  limits.reconnect_grace_ms = 0;
  start(limits);
  auto c = open_app();
  pid_t app = pid_of(*c);
  // The peer never answers: the server gives up on it and ends its application.
  int pings = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = c->read_frame(1, /*answer_pings=*/false);
    if (f && f->opcode == 9) ++pings;
    if (!f && !testing::process_alive(app)) break;
  }
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(testing::wait_gone(app, 10));
}

TEST_F(WebServerTest, APageThatStopsReadingLosesItsConnection) {
  ServerLimits limits;
  limits.request_timeout_ms = 1000;
  limits.reconnect_grace_ms = 0;
  start(limits);
  auto c = open_app();
  pid_t app = pid_of(*c);
  // Far more output than the socket buffers hold, and nobody reads it.
  c->send_binary("flood 200000000\r");
  EXPECT_TRUE(testing::wait_gone(app, 60));
}

TEST_F(WebServerTest, PageTokenAndHeaders) {
  start();
  // The page holds nothing secret: without a token it is served (it then
  // uses the token its tab keeps); a wrong token is refused.
  EXPECT_EQ(http_get(port_, "/").status, 200);
  EXPECT_EQ(http_get(port_, "/?token=wrong-token-0123456789abcd").status, 403);

  auto page = http_get(port_, "/?fontsize=20&token=" + TOKEN);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("set-cookie"), "");  // nothing a browser would send to other servers
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  EXPECT_NE(page.header("content-security-policy").find("connect-src 'self' http://" + host() + " ws://" + host()),
            std::string::npos)
      << page.header("content-security-policy");
  EXPECT_NE(page.body.find("\"websocketUrl\": \"ws://" + host() + "/websocket\""), std::string::npos);
  EXPECT_NE(page.body.find("\"fontSize\": 20"), std::string::npos);
  EXPECT_EQ(page.body.find(TOKEN), std::string::npos);  // the token stays out of the page
  EXPECT_NE(http_get(port_, "/?fontsize=huge").body.find("\"fontSize\": 16"), std::string::npos);

  // The page's files are public code: no token needed.
  auto asset = http_get(port_, "/static/xterm.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_GT(asset.body.size(), 100000u);
  EXPECT_EQ(asset.header("cache-control"), "no-cache");  // a plain name may change with the program
  // The page names its files by their content: kept for good, and sent
  // compressed to a browser that takes gzip.
  auto xterm = find_asset("xterm.js");
  ASSERT_TRUE(xterm);
  std::string hashed = "/static/" + std::string(xterm->hashed_name);
  EXPECT_NE(page.body.find(hashed), std::string::npos);
  auto plain = http_get(port_, hashed);
  EXPECT_EQ(plain.body, asset.body);
  EXPECT_EQ(plain.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(plain.header("content-encoding"), "");
  auto packed = http_get(port_, hashed, {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(packed.header("content-encoding"), "gzip");
  EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
  EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(packed.body.size(), asset.body.size() / 2);
  EXPECT_EQ(http_get(port_, hashed, {{"Accept-Encoding", "gzip;q=0, br"}}).header("content-encoding"), "");
  for (const char* bad : {"/static/../../etc/passwd", "/static/%2e%2e/%2e%2e/etc/passwd", "/static/",
                          "/static/app_index.html", "/etc/passwd", "/websocket"}) {
    int status = http_get(port_, bad).status;
    EXPECT_TRUE(status == 404 || status == 400 || status == 403) << bad << " " << status;
  }
  EXPECT_EQ(http_get(port_, "/", {}, "POST").status, 405);
  // No cross-origin reads: a preflight from another site is not approved.
  auto preflight = http_get(port_, "/", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}},
                            "OPTIONS");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "");
}

TEST_F(WebServerTest, HostHeaderIsCheckedBeforeItReachesThePage) {
  start();
  testing::Headers h{{"Host", "evil\"><script>alert(1)</script>"}};
  auto r = http_get(port_, "/", h);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  // A request head over the limit is not served.
  auto big = http_get(port_, "/", {{"X-Filler", std::string(20000, 'x')}});
  EXPECT_NE(big.status, 200);
}

TEST_F(WebServerTest, PublicUrlDecidesAddressesAndOrigin) {
  start({}, "https://zelkor.example.org");
  testing::Headers h{{"Host", "10.1.2.3:10365"}};
  auto page = http_get(port_, "/?token=" + TOKEN, h);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("\"websocketUrl\": \"wss://zelkor.example.org/websocket\""), std::string::npos);
  EXPECT_NE(page.body.find("https://zelkor.example.org/static/" + std::string(find_asset("xterm.js")->hashed_name)),
            std::string::npos);
  WsClient ok(port_, ws_target(), {{"Origin", "https://zelkor.example.org"}, {"Host", "zelkor.example.org"}});
  EXPECT_TRUE(ok.accepted());
  WsClient bad(port_, ws_target(), {{"Origin", "https://other.example.org"}, {"Host", "zelkor.example.org"}});
  EXPECT_EQ(bad.handshake().status, 403);
}

TEST_F(WebServerTest, AnnouncedHugeFramesAreRefusedAtTheirHeader) {
  ServerLimits limits;
  limits.reconnect_grace_ms = 0;
  start(limits);
  auto c = open_app();
  pid_t app = pid_of(*c);
  // A binary frame announcing 1 GiB, masked, then a little of it.
  std::string header = "\x82\xff";
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((uint64_t{1} << 30) >> shift & 0xff);
  header += "abcd";
  c->send_raw(header + std::string(64 * 1024, 'x'));
  auto t0 = Clock::now();
  EXPECT_EQ(c->wait_closed(5), 1009);
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_TRUE(testing::wait_gone(app, 10));
}

TEST_F(WebServerTest, AFrameThatStallsEndsItsConnection) {
  ServerLimits limits;
  limits.request_timeout_ms = 800;
  limits.reconnect_grace_ms = 0;
  start(limits);
  auto c = open_app();
  pid_t app = pid_of(*c);
  // 1000 bytes announced, 10 sent, then nothing; pings are answered, so
  // the peer looks alive.
  c->send_raw(std::string("\x82\xfe\x03\xe8") + "abcd" + std::string(10, 'x'));
  auto t0 = Clock::now();
  int code = c->wait_closed(10);
  EXPECT_NE(code, 0) << "still open after 10 s";
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_TRUE(testing::wait_gone(app, 10));
}

TEST_F(WebServerTest, APageThatStopsReadingBlocksNoOne) {
  start();
  auto slow = open_app();
  pid_t slow_app = pid_of(*slow);
  // Output far past every buffer, never read.
  slow->send_binary("flood 200000000\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    EXPECT_EQ(server_->live_sessions(), static_cast<size_t>(1 + round));
    EXPECT_LT(seconds_since(t0), 0.1) << "the bookkeeping waited";
    t0 = Clock::now();
    auto page = http_get(port_, "/?token=" + TOKEN);
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(seconds_since(t0), 1.0) << "a page load waited";
    t0 = Clock::now();
    auto other = std::make_unique<WsClient>(port_, ws_target(), testing::Headers{{"Origin", "http://" + host()}});
    ASSERT_TRUE(other->accepted());
    ASSERT_TRUE(other->wait_for("SIZE ", 5));
    other->send_binary("quick");
    EXPECT_TRUE(other->wait_for("quick", 5));
    EXPECT_LT(seconds_since(t0), 1.0) << "another page waited";
    others_.push_back(std::move(other));
  }
  EXPECT_TRUE(testing::process_alive(slow_app));
}

TEST_F(WebServerTest, SlowClientsWithoutAHeadHoldNothing) {
  // 60 clients that dribble a request head a byte at a time: they are
  // dropped after the head time-out, one address keeps only so many
  // waiting, and a normal page load meanwhile is as quick as ever.
  ServerLimits limits;
  limits.head_timeout_ms = 1500;
  start(limits);
  constexpr int SLOW = 60;
  std::vector<int> fds;
  for (int i = 0; i < SLOW; ++i) fds.push_back(testing::connect_loopback(port_));
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  auto t0 = Clock::now();
  std::vector<double> loads;
  for (size_t byte = 0; seconds_since(t0) < 2.5; ++byte) {
    for (int fd : fds) send(fd, &head[byte % head.size()], 1, MSG_NOSIGNAL);
    auto l0 = Clock::now();
    auto page = http_get(port_, "/?token=" + TOKEN);
    loads.push_back(seconds_since(l0));
    EXPECT_EQ(page.status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (byte == 2) {
      int still_open = 0;
      for (int fd : fds) still_open += closed_by_server(fd) ? 0 : 1;
      EXPECT_LE(still_open, limits.max_heads_per_address);
    }
  }
  for (double l : loads) EXPECT_LT(l, 1.0);
  int still_open = 0;
  for (int fd : fds) {
    still_open += closed_by_server(fd) ? 0 : 1;
    close(fd);
  }
  EXPECT_EQ(still_open, 0) << "past the head time-out every slow client is gone";
}

TEST_F(WebServerTest, OnlyOpenSessionsCountAgainstTheLimit) {
  // 200 connect/close cycles, 20 at a time: sessions whose process is still
  // ending hold no place.
  start();
  std::atomic<int> refused{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        WsClient c(port_, ws_target(), testing::Headers{{"Origin", "http://" + host()}});
        if (!c.accepted()) {
          ++refused;
          continue;
        }
        ++accepted;
        c.wait_for("SIZE ", 5);
        c.close(1000);
        c.wait_closed(5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(accepted.load(), 200);
  for (int i = 0; i < 200 && server_->live_sessions() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server_->live_sessions(), 0u);
}

}  // namespace
}  // namespace zelkor::web
