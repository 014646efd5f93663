#include "core/http.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_server.h"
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
