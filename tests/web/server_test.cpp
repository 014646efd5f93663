// The server end to end, with the stand-in terminal program behind it and
// the test's own websocket client in front.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "web/access.h"
#include "web/server.h"
#include "web/web_support.h"
#include "web/ws_client.h"

namespace zelkor::web {
namespace {

using testing::http_get;
using testing::WsClient;

// The refusal cases are cut from this value: one keeps its length and changes only the last
// character, another is its first ten characters.
const std::string TOKEN = "test-token-0123456789abcdef";

// The server runs inside the test process, so a test can read live_sessions() directly while it
// talks to the server over real sockets. Each test calls start() itself, because the limits and
// the public address have to be settled before the server exists.
class WebServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, std::string public_url = "") {
    // The server's own environment has a plain TERM and the token variable;
    // the application must see neither.
    setenv("TERM", "xterm", 1);
    // With this unset, a COLORTERM=truecolor seen by the application can't have been inherited
    // from whoever runs the tests.
    unsetenv("COLORTERM");
    // Set on purpose: the application's TOKEN=absent only proves something if the variable was
    // there to be removed.
    setenv(TOKEN_ENV, TOKEN.c_str(), 1);
    ServerSettings s;
    s.host = "127.0.0.1";
    // Port 0 lets the kernel pick a free port, so the real number is read back from the server
    // after start(). Host, Origin and cookie name are all built from that number.
    s.port = 0;
    s.command = {ZELKOR_WEB_STANDIN};
    s.token = TOKEN;
    s.public_url = public_url;
    s.limits = limits;
    server_ = std::make_unique<ZelkorServer>(s);
    server_->start();
    port_ = server_->port();
  }
  // The server is null if a test never got as far as start().
  // StoppingTheServerEndsEveryApplication has already called stop() by this point, so stop() has
  // to bear a second call.
  void TearDown() override {
    if (server_) server_->stop();
    unsetenv(TOKEN_ENV);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // `extra` is pasted straight after the token, so it has to bring its own separator, as in
  // "&cols=100&rows=30".
  std::string ws_target(const std::string& extra = "") const {
    return "/websocket?token=" + TOKEN + extra;
  }
  // A connection from the page, as a browser makes it.
  std::unique_ptr<WsClient> open_app(const std::string& extra = "") {
    // Browsers put an Origin on every websocket handshake, and the server compares it, so it is
    // given here explicitly.
    auto c = std::make_unique<WsClient>(port_, ws_target(extra), testing::Headers{{"Origin", "http://" + host()}});
    EXPECT_TRUE(c->accepted()) << c->handshake().status << " " << c->handshake().body;
    EXPECT_TRUE(c->wait_for("SIZE ", 10)) << c->output();
    return c;
  }
  // Gives -1 while the label has not been printed. process_alive() and wait_gone() take that for a
  // process that has gone, so wait for the label before asking.
  static pid_t pid_of(const WsClient& c, const std::string& label = "PID") {
    return static_cast<pid_t>(testing::number_after(c.output(), label));
  }

  std::unique_ptr<ZelkorServer> server_;
  int port_ = 0;
};

// The cases with ws_target() carry the right token, so only their Origin or Host can be the reason
// for the refusal. The others send no Origin and fail on the token alone.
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
      {"wrong cookie", "/websocket", {{"Cookie", token_cookie_name(port_) + "=nope"}}, 403},
      {"another site's page", ws_target(), {{"Origin", "http://evil.example"}}, 403},
      {"another port's page", ws_target(), {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"sandboxed page", ws_target(), {{"Origin", "null"}}, 403},
      {"bad Host", ws_target(), {{"Host", "x\"><script>"}}, 400},
  };
  for (const auto& c : cases) {
    WsClient ws(port_, c.target, c.headers);
    EXPECT_FALSE(ws.accepted()) << c.what;
    EXPECT_EQ(ws.handshake().status, c.status) << c.what;
    // Read straight after the refusal with no waiting: a refused handshake must not count as a
    // session even briefly.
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
  start();
  // Both rounds use one server, so the second also shows that the first left nothing behind that
  // blocks a new session.
  for (bool clean_close : {true, false}) {
    auto c = open_app();
    pid_t app = pid_of(*c);
    c->send_binary("shell\r");
    ASSERT_TRUE(c->wait_for("SHELL ", 5));
    ASSERT_TRUE(c->wait_for("\r\n", 1));
    pid_t shell = pid_of(*c, "SHELL");
    ASSERT_GT(shell, 0);
    // Without this check, a shell that never ran would pass the wait_gone() below.
    ASSERT_TRUE(testing::process_alive(shell));
    if (clean_close)
      c->close(1001);  // the tab goes away
    c.reset();         // or the connection just drops
    EXPECT_TRUE(testing::wait_gone(app, 10)) << "clean close: " << clean_close;
    EXPECT_TRUE(testing::wait_gone(shell, 10)) << "clean close: " << clean_close;
    // The session count may drop a little after the processes have gone, so it gets up to 100 x 50
    // ms = 5 seconds.
    for (int i = 0; i < 100 && server_->live_sessions() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server_->live_sessions(), 0u);
  }
}

TEST_F(WebServerTest, AnApplicationThatIgnoresTheHangUpIsKilled) {
  start();
  auto c = open_app();
  // The pid is taken now because the output it is read from goes away with the client.
  pid_t app = pid_of(*c);
  c->send_binary("stubborn\r");
  // The hang-up must not come before the application has confirmed that it will ignore it, or it
  // would simply end at once.
  ASSERT_TRUE(c->wait_for("STUBBORN", 5));
  auto t0 = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_TRUE(testing::wait_gone(app, 15));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Measured from just before the connection drops. A shorter time would mean the kill came
  // without a chance to end in order.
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
  a.reset();
  EXPECT_TRUE(testing::wait_gone(pa, 10));
  b->send_binary("still-b");
  EXPECT_TRUE(b->wait_for("still-b", 5));
  // Looked up after b's own echo has arrived, so b was demonstrably receiving output by then.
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
  // Short, so that several pings fit well inside the 15 seconds allowed below.
  limits.ping_interval_ms = 200;
  start(limits);
  auto c = open_app();
  pid_t app = pid_of(*c);
  // The peer never answers: the server gives up on it and ends its application.
  int pings = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // With answer_pings off, a ping is returned to the caller and no pong is sent, which plays the
    // dead peer.
    auto f = c->read_frame(1, /*answer_pings=*/false);
    if (f && f->opcode == 9) ++pings;
    // Both conditions are needed: frames that arrived before the end are still read and counted
    // after the application has gone.
    if (!f && !testing::process_alive(app)) break;
  }
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(testing::wait_gone(app, 10));
}

TEST_F(WebServerTest, APageThatStopsReadingLosesItsConnection) {
  ServerLimits limits;
  limits.request_timeout_ms = 1000;
  start(limits);
  auto c = open_app();
  pid_t app = pid_of(*c);
  // Far more output than the socket buffers hold, and nobody reads it.
  c->send_binary("flood 200000000\r");
  // c stays open until the test ends and is never read, so the application's end can't come from
  // the client closing.
  EXPECT_TRUE(testing::wait_gone(app, 60));
}

TEST_F(WebServerTest, PageTokenCookieAndHeaders) {
  start();
  auto refused = http_get(port_, "/");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(http_get(port_, "/?token=wrong-token-0123456789abcd").status, 403);

  // The token in the address is traded for a cookie. The redirect drops it and keeps the other
  // parameters, so it does not stay in the address bar.
  auto redirect = http_get(port_, "/?fontsize=20&token=" + TOKEN);
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("location"), "/?fontsize=20");
  std::string cookie = redirect.header("set-cookie");
  // rfind with position 0 matches only at the start, so the cookie must begin with exactly this
  // name and value.
  EXPECT_EQ(cookie.rfind(token_cookie_name(port_) + "=" + TOKEN + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  // Another cookie stands in front, so the server has to pick its own out of the list.
  testing::Headers with_cookie{{"Cookie", "other=1; " + token_cookie_name(port_) + "=" + TOKEN}};
  auto page = http_get(port_, "/?fontsize=20", with_cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  EXPECT_NE(page.header("content-security-policy").find("connect-src 'self' http://" + host() + " ws://" + host()),
            std::string::npos)
      << page.header("content-security-policy");
  EXPECT_NE(page.body.find("\"websocketUrl\": \"ws://" + host() + "/websocket\""), std::string::npos);
  EXPECT_NE(page.body.find("\"fontSize\": 20"), std::string::npos);
  EXPECT_EQ(page.body.find(TOKEN), std::string::npos);  // the token stays out of the page
  // The comparison with false turns the test round: it passes when "fontSize": 16 is in the page,
  // the fallback for a value that is not a number.
  EXPECT_EQ(http_get(port_, "/?fontsize=huge", with_cookie).body.find("\"fontSize\": 16") == std::string::npos, false);

  // The browser's own cookie opens the websocket.
  WsClient ws(port_, "/websocket", {{"Origin", "http://" + host()}, with_cookie[0]});
  EXPECT_TRUE(ws.accepted()) << ws.handshake().status;

  // The static files need the cookie as well; the same request without it gets 403 below.
  auto asset = http_get(port_, "/static/xterm.js", with_cookie);
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_GT(asset.body.size(), 100000u);
  EXPECT_EQ(http_get(port_, "/static/xterm.js").status, 403);
  // The cookie is valid here, so these are turned down for their path. The second is the first
  // with its dots percent-encoded, which catches a check made before decoding.
  for (const char* bad : {"/static/../../etc/passwd", "/static/%2e%2e/%2e%2e/etc/passwd", "/static/",
                          "/static/app_index.html", "/etc/passwd", "/websocket"}) {
    int status = http_get(port_, bad, with_cookie).status;
    EXPECT_TRUE(status == 404 || status == 400 || status == 403) << bad << " " << status;
  }
  EXPECT_EQ(http_get(port_, "/", with_cookie, "POST").status, 405);
  // No cross-origin reads: a preflight from another site is not approved.
  auto preflight = http_get(port_, "/", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}},
                            "OPTIONS");
  // header() gives an empty string for a header that was not sent, which is what this expects.
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "");
}

TEST_F(WebServerTest, HostHeaderIsCheckedBeforeItReachesThePage) {
  start();
  testing::Headers h{{"Cookie", token_cookie_name(port_) + "=" + TOKEN}};
  // http_get() adds its default Host only when the caller gives none, so this is the only one
  // sent.
  h.push_back({"Host", "evil\"><script>alert(1)</script>"});
  auto r = http_get(port_, "/", h);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  // A request head over the limit is not served.
  auto big = http_get(port_, "/", {{"X-Filler", std::string(20000, 'x')}});
  EXPECT_NE(big.status, 200);
}

TEST_F(WebServerTest, PublicUrlDecidesAddressesAndOrigin) {
  start({}, "https://zelkor.example.org");
  // The Host differs from the public address on purpose: the page's addresses below must come from
  // the setting and not from the request.
  testing::Headers h{{"Cookie", token_cookie_name(port_) + "=" + TOKEN}, {"Host", "10.1.2.3:10365"}};
  auto page = http_get(port_, "/", h);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("\"websocketUrl\": \"wss://zelkor.example.org/websocket\""), std::string::npos);
  EXPECT_NE(page.body.find("https://zelkor.example.org/static/xterm.js"), std::string::npos);
  auto redirect = http_get(port_, "/?token=" + TOKEN);
  // With a public address the redirect is absolute, where the server without one answers with a
  // bare path.
  EXPECT_EQ(redirect.header("location"), "https://zelkor.example.org/");
  EXPECT_NE(redirect.header("set-cookie").find("Secure"), std::string::npos);
  // The client still speaks plain HTTP to the loopback port, as a proxy in front would. The Origin
  // is compared with the public https address, not with the port.
  WsClient ok(port_, ws_target(), {{"Origin", "https://zelkor.example.org"}, {"Host", "zelkor.example.org"}});
  EXPECT_TRUE(ok.accepted());
  // Token and Host are right here, so the Origin alone causes the refusal.
  WsClient bad(port_, ws_target(), {{"Origin", "https://other.example.org"}, {"Host", "zelkor.example.org"}});
  EXPECT_EQ(bad.handshake().status, 403);
}

}  // namespace
}  // namespace zelkor::web
