/*
 * Runs the web server in the foreground of the calling thread: it checks the port, blocks the stop
 * signals, builds and starts the server, prints the address with its token, then waits in sigwait
 * and stops the server once a signal arrives. Exceptions from building, starting or stopping
 * become a line on standard error and status 1.
 */
#include "web/web_command.h"

#include <signal.h>

#include <iostream>

#include "core/debuglog.h"
#include "web/server.h"

namespace zelkor::web {

int cmd_web(long long port, const std::string& public_url) {
  // Tested before the cast to int, which would turn 4294967297 into 1. Port 0 is refused too.
  if (port < 1 || port > 65535) {
    std::cerr << "Error: port " << port << " is out of range (1-65535)\n";
    return 1;
  }
  // The stop signals are blocked in every thread (the server's workers are
  // started below and inherit the mask) and taken by this one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a closed socket then returns EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  try {
    auto server = build_server(static_cast<int>(port), public_url);
    server->start();
    std::string base = server->forced_url().empty() ? "http://localhost:" + std::to_string(server->port())
                                                    : server->forced_url();
    std::cout << "Zelkor web server starting on http://0.0.0.0:" << port << " (accessible from any IP)\n"
              << "Open: " << base << "/?token=" << server->settings().token << "\n"
              << std::flush;
    int sig = 0;
    sigwait(&stop, &sig);
    debuglog::log("web: stopping on signal " + std::to_string(sig));
    server->stop();
    return 0;
  } catch (const StartError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zelkor::web
