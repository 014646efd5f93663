// Serves canned chat-completions answers until killed; prints its port.
//   bench_fake_server stream N   - /v1/chat/completions streams N small content chunks
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fake_server.h"

using namespace zelkor::testing;

int main(int argc, char** argv) {
  int chunks = argc > 2 ? std::atoi(argv[2]) : 20000;
  FakeServer server;
  std::string body;
  for (int i = 0; i < chunks; ++i) body += "data: " + content_chunk("tok" + std::to_string(i % 10) + " ") + "\n\n";
  body += "data: " + finish_chunk("stop") + "\n\ndata: [DONE]\n\n";
  Reply stream;
  stream.body = {{body, 0}};
  server.set_default(stream);
  for (int i = 0; i < 1000; ++i)
    server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"bench-model"}]})"));
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  pause();
}
