#include "core/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_server.h"
#include "support/process.h"
#include "support/run_async.h"

using namespace zelkor;
using namespace zelkor::testing;

namespace {

// Threads of this process whose name is `name` (transfer threads are "http").
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace

// A stream dropped together with its event loop while the body is still
// coming: the transfer thread notices the cancellation later and ends on its
// own, after the loop is gone, and must touch nothing that belonged to it.
TEST(HttpStream, TransferThreadOutlivesTheLoop) {
  FakeServer server;
  Reply slow;
  slow.body.push_back({"first", 0});
  for (int i = 0; i < 30; ++i) slow.body.push_back({"more", 100});
  server.set_default(slow);
  {
    asio::io_context loop;
    http::Request request;
    request.url = server.url("/slow");
    auto stream = http::HttpStream::start(loop.get_executor(), request);
    auto head = run_async<http::Head>(loop, [&] { return stream->head(); });
    EXPECT_EQ(head.status, 200);
    stream.reset();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threads_named("http") > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(threads_named("http"), 0);
}

// A failure before the head is given by try_head as a value, and thrown by
// head(); a head that came is given either way, whatever its status.
TEST(HttpStream, FailureBeforeTheHeadIsAValueOrAnException) {
  // A port nobody listens on: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  FakeServer server;
  server.set_default(status_reply(404, "{}"));

  asio::io_context loop;
  http::Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  std::optional<http::HttpError> error;
  auto stream = http::HttpStream::start(loop.get_executor(), refused);
  auto head = run_async<std::optional<http::Head>>(loop, [&] { return stream->try_head(error); });
  EXPECT_FALSE(head);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), http::ErrorKind::connect);
  EXPECT_FALSE(error->head_received());
  try {
    stream = http::HttpStream::start(loop.get_executor(), refused);
    run_async<http::Head>(loop, [&] { return stream->head(); });
    ADD_FAILURE() << "head() returned for a refused connection";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::connect);
  }

  http::Request answered;
  answered.url = server.url("/missing");
  error.reset();
  stream = http::HttpStream::start(loop.get_executor(), answered);
  head = run_async<std::optional<http::Head>>(loop, [&] { return stream->try_head(error); });
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_FALSE(error);
}

// Certificates are checked against the system's CA directory rather than the
// bundle file; that must never mean "not checked". A local TLS server with a
// self-signed certificate is refused, for the blocking and the streamed form.
TEST(Http, UntrustedCertificateIsRefused) {
  TempDir dir("tls");
  std::string d = dir.path();
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
                    " -addext subjectAltName=IP:127.0.0.1 -keyout " + d + "/key.pem -out " + d + "/cert.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl is not available";
  std::ofstream(d + "/v.txt") << "1.0\n";
  // A free port: bound to 0, read back, let go for the server.
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  const std::string port_text = std::to_string(port);  // nothing is allocated after fork()
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(d.c_str()) != 0) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
    execlp("openssl", "openssl", "s_server", "-accept", port_text.c_str(), "-cert", "cert.pem", "-key", "key.pem",
           "-WWW", "-quiet", nullptr);
    _exit(127);
  }
  http::Request r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/v.txt";
  r.connect_timeout = 2;
  r.total_timeout = 5;
  std::string failure;
  for (int i = 0; i < 50; ++i) {  // until the server listens
    try {
      http::fetch_text(r);
      failure = "accepted";
      break;
    } catch (const http::HttpError& e) {
      failure = e.what();
      if (e.kind() != http::ErrorKind::connect || failure.find("certificate") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;

  asio::io_context loop;
  std::string streamed;
  run_async<void>(loop, [&]() -> asio::awaitable<void> {
    auto stream = http::HttpStream::start(loop.get_executor(), r);
    try {
      co_await stream->head();
      streamed = "accepted";
    } catch (const http::HttpError& e) {
      streamed = e.what();
    }
  });
  EXPECT_NE(streamed.find("certificate"), std::string::npos) << streamed;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}
