// Serves canned chat-completions answers until killed; prints its port.
//   bench_fake_server stream N   - /v1/chat/completions streams N small content chunks
//   bench_fake_server grep [PATH [PATTERN]]
//                                - each run gets a grep of PATTERN (default "static")
//                                  over PATH (default /usr/include) as its first
//                                  round, then a short answer
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_server.h"

using namespace zelkor::testing;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "stream";
  FakeServer server;
  if (mode == "grep") {
    nlohmann::json args = {{"pattern", argc > 3 ? argv[3] : "static"}, {"path", argc > 2 ? argv[2] : "/usr/include"}};
    // Two chat requests per run, taken in order: the tool call, then the answer.
    for (int i = 0; i < 500; ++i) {
      Reply call;
      std::string id = "g";
      id += std::to_string(i);
      call.body = sse({tool_call_chunk(0, id, "grep", args.dump()),
                       finish_chunk("tool_calls"), "[DONE]"});
      server.enqueue_for("/v1/chat/completions", call);
      server.enqueue_for("/v1/chat/completions", answer({"Found them."}));
    }
  } else {
    int chunks = argc > 2 ? std::atoi(argv[2]) : 20000;
    std::string body;
    for (int i = 0; i < chunks; ++i) body += "data: " + content_chunk("tok" + std::to_string(i % 10) + " ") + "\n\n";
    body += "data: " + finish_chunk("stop") + "\n\ndata: [DONE]\n\n";
    Reply stream;
    stream.body = {{body, 0}};
    server.set_default(stream);
  }
  for (int i = 0; i < 1000; ++i)
    server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"bench-model"}]})"));
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  pause();
}
