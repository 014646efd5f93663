/*
 * Runs the web server from the command line: checks the port, blocks the stop signals, builds and
 * starts the server, prints the address with its token, then sleeps until a signal arrives and
 * stops the server. The order matters, because threads inherit the signal mask in force when they
 * are started. A failure gives exit status 1 with a message on standard error.
 */
#include "web/web_command.h"

#include <signal.h>

#include <iostream>

#include "core/debuglog.h"
#include "web/server.h"

namespace zelkor::web {

std::string web_help_text() {
  return "Usage: zelkor web [--port PORT] [--public-url URL] [--host ADDRESS]\n"
         "\n"
         "Serves Zelkor to web browsers: each browser tab gets an application of its own.\n"
         "Open the address it prints; its token is the key to the page.\n"
         "\n"
         "Options:\n"
         "  --port PORT       Web server port (default: 10365)\n"
         "  --public-url URL  Public URL for websocket (e.g. http://192.168.1.50:10365)\n"
         "  --host ADDRESS    Address to listen on (default: 0.0.0.0, every interface;\n"
         "                    127.0.0.1: this machine only)\n"
         "  -h, --help        Show this help message\n"
         "\n"
         "Environment:\n"
         "  ZELKOR_WEB_TOKEN  The access token (at least 24 of A-Z a-z 0-9 - . _ ~);\n"
         "                    a fresh one at each start when unset\n";
}

namespace {

bool is_loopback(const std::string& host) { return host.rfind("127.", 0) == 0 || host == "::1"; }

// The host part of the address the user opens.
std::string open_host(const std::string& host) {
  // A wildcard address is for listening, not for opening, so it becomes localhost, as loopback
  // does. Any other host with a colon is IPv6 and needs brackets before a port: fe80::1 gives
  // [fe80::1].
  if (host == DEFAULT_HOST || host == "::" || is_loopback(host)) return "localhost";
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int cmd_web(long long port, const std::string& public_url, const std::string& host) {
  // Checked on the long long, before the cast to int below could change the value. Port 0, which
  // the server settings accept, is refused here.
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
  // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  try {
    auto server = build_server(static_cast<int>(port), public_url, host);
    server->start();
    std::string base = server->forced_url().empty()
                           ? "http://" + open_host(host) + ":" + std::to_string(server->port())
                           : server->forced_url();
    if (host == DEFAULT_HOST) {
      std::cout << "Zelkor web server starting on http://0.0.0.0:" << port << " (accessible from any IP)\n";
    } else {
      std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      std::cout << "Zelkor web server starting on http://" << shown << ":" << port
                << (is_loopback(host) ? " (accessible from this machine only)" : "") << "\n";
    }
    // Flushed because this thread blocks next; output going to a pipe would otherwise sit in the
    // buffer.
    std::cout << "Open: " << base << "/?token=" << server->settings().token << "\n" << std::flush;
    int sig = 0;
    // A blocked signal stays pending, so one that came during startup is taken here at once.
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
