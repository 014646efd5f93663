// The provider picker's connection test against a scripted endpoint.
#include "ui/screens/provider_check.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include "support/fake_server.h"
#include "support/run_async.h"

namespace zelkor::ui {
namespace {

using zelkor::testing::FakeServer;
using zelkor::testing::Reply;

EndpointCheck check(const std::string& url, const std::string& key) {
  asio::io_context loop;
  return zelkor::testing::run_async<EndpointCheck>(
      loop, [&] { return check_endpoint(loop.get_executor(), url, key); });
}

TEST(EndpointCheck, AnyAnswerBelow500PassesAndTheKeyIsSent) {
  FakeServer server;
  for (int status : {200, 401, 404}) {
    Reply r;
    r.status = status;
    server.enqueue(r);
    EndpointCheck c = check(server.url("/v1/"), status == 200 ? "sk-1" : "");
    EXPECT_TRUE(c.ok) << status << " " << c.message;
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].header("authorization"), "");
}

// The threads of this process that run a transfer.
int transfer_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "http") ++n;
  }
  return n;
}

TEST(EndpointCheck, AServerErrorFails) {
  FakeServer server;
  Reply r;
  r.status = 503;
  server.enqueue(r);
  EndpointCheck c = check(server.url("/v1"), "k");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, "Invalid endpoint (server error 503)");
}

TEST(EndpointCheck, NoTransferOutlivesTheCheck) {
  // The head at once, then a body that stalls: the transfer only notices
  // that it was stopped at its next poll, after the status is known.
  FakeServer server;
  for (int status : {503, 200}) {
    Reply r;
    r.status = status;
    r.body = {zelkor::testing::Piece("{", 0), zelkor::testing::Piece("}", 1500)};
    server.enqueue(r);
  }
  EXPECT_FALSE(check(server.url("/v1"), "k").ok);
  EXPECT_EQ(transfer_threads(), 0);
  EXPECT_TRUE(check(server.url("/v1"), "k").ok);
  EXPECT_EQ(transfer_threads(), 0);
}

TEST(EndpointCheck, ACancelledCheckEndsItsTransferFirst) {
  // What quitting during a check does: the task is cancelled while the
  // endpoint has not answered yet.
  FakeServer server;
  Reply r;
  r.head_delay_ms = 1500;
  server.enqueue(r);
  asio::io_context loop;
  asio::cancellation_signal stop;
  bool cancelled = false, done = false;
  asio::co_spawn(loop, check_endpoint(loop.get_executor(), server.url("/v1"), ""),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, EndpointCheck) {
                   done = true;
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const std::system_error& err) {
                     cancelled = err.code() == asio::error::operation_aborted;
                   }
                 }));
  asio::steady_timer later(loop, std::chrono::milliseconds(200));
  later.async_wait([&](std::error_code) { stop.emit(asio::cancellation_type::all); });
  loop.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(cancelled) << "the cancellation reaches the caller";
  EXPECT_EQ(transfer_threads(), 0);
}

TEST(EndpointCheck, AnUnreachableEndpointFailsWithoutShowingSecrets) {
  int port;
  {
    FakeServer gone;  // a port nobody listens on once it is closed
    port = gone.port();
  }
  std::string url = "http://alice:pw-secret@127.0.0.1:" + std::to_string(port) + "/v1";
  EndpointCheck c = check(url, "sk-very-secret");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message.rfind("Endpoint not reachable or invalid: ", 0), 0u) << c.message;
  EXPECT_EQ(c.message.find("pw-secret"), std::string::npos) << c.message;
  EXPECT_EQ(c.message.find("sk-very-secret"), std::string::npos) << c.message;

  EXPECT_EQ(endpoint_error_text("Failed to connect to http://u:p@h/v1 using key sk-x", "http://u:p@h/v1", "sk-x"),
            "Endpoint not reachable or invalid: Failed to connect to http://h/v1 using key ***");
}

}  // namespace
}  // namespace zelkor::ui
