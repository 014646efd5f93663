// The web server core with another program behind it, for tests and
// benchmarks: the product always serves its own executable.
//   web_test_server PROGRAM [--port N] [--token T] [--max-connections N]
//                   [--max-message N] [--public-url URL] [--grace MS]
// Prints "PORT <n>" once it listens, serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "web/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: web_test_server PROGRAM [options]\n";
    return 2;
  }
  zelkor::web::ServerSettings s;
  s.port = 0;
  s.command = {argv[1]};
  s.token = "test-token-0123456789abcdef";
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") s.port = std::atoi(v.c_str());
    else if (k == "--token") s.token = v;
    else if (k == "--max-connections") s.limits.max_connections = std::atoi(v.c_str());
    else if (k == "--max-message") s.limits.max_message_bytes = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--public-url") s.public_url = v;
    else if (k == "--grace") s.limits.reconnect_grace_ms = std::atoi(v.c_str());
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  zelkor::web::ZelkorServer server(s);
  try {
    server.start();
  } catch (const zelkor::web::StartError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << "PORT " << server.port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  return 0;
}
