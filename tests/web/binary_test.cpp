// `zelkor web` itself: its start line, its start errors, its stop, and the
// application it serves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "web/web_support.h"
#include "web/ws_client.h"

namespace zelkor::testing {
namespace {

// 28 characters, above the minimum of 24 that the server demands of ZELKOR_WEB_TOKEN; a shorter
// one would end every start with an error.
const std::string TOKEN = "binary-test-token-0123456789";
// The prompt input's placeholder as the bytes carry it: its first letter
// stands under the drawn cursor, in a style of its own.
const std::string PLACEHOLDER = "ype your message...";

// `zelkor web` on a free port. The applications it starts never reach a real
// service nor the user's own data: unless a test gives its own data
// directory, they get an empty one whose endpoint refuses at once, and the
// catalog and version services are refused too.
struct WebBinary {
  explicit WebBinary(std::map<std::string, std::optional<std::string>> env = {}, std::vector<std::string> extra = {})
      : port(free_port()) {
    // emplace leaves a key that is already present alone, so a value a test passes in env wins
    // over the defaults set here. A test that gives its own ZELKOR_VERSION_URL keeps it.
    env.emplace("ZELKOR_WEB_TOKEN", TOKEN);
    if (!env.count("ZELKOR_DATA_DIR")) {
      // The stream is a temporary, destroyed at the end of this statement, so config.json is
      // flushed and closed before the process is spawned below.
      std::ofstream(std::filesystem::path(data.path()) / "config.json")
          << R"({"model": "test-model", "provider_url": "http://127.0.0.1:9/v1", "provider_api_key": "k"})";
      env.emplace("ZELKOR_DATA_DIR", data.path());
    }
    env.emplace("ZELKOR_CATALOG_URL", "http://127.0.0.1:9/catalog");
    env.emplace("ZELKOR_VERSION_URL", "http://127.0.0.1:9/version.txt");
    env.emplace("TERM", "xterm");  // the application must get true colour all the same
    env.emplace("COLORTERM", std::nullopt);
    std::vector<std::string> argv{zelkor_binary(), "web", "--port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Spawned>(argv, env);
  }
  TempDir data{"web-binary"};
  int port;
  // Declared last and so destroyed first: the process object goes before the data directory that
  // its applications use.
  std::unique_ptr<Spawned> proc;
};

TEST(WebBinary, StartLineTokenAndStop) {
  WebBinary w;
  ASSERT_TRUE(w.proc->wait_stdout("?token=", 10)) << w.proc->err();
  ASSERT_TRUE(w.proc->wait_stdout("\n", 1));
  std::string port = std::to_string(w.port);
  EXPECT_EQ(w.proc->out(), "Zelkor web server starting on http://0.0.0.0:" + port +
                               " (accessible from any IP)\nOpen: http://localhost:" + port + "/?token=" + TOKEN + "\n");
  EXPECT_EQ(http_get(w.port, "/?token=wrong-token-0123456789abcdef").status, 403);
  auto page = http_get(w.port, "/?token=" + TOKEN);
  EXPECT_EQ(page.status, 200);
  // The page hands out no cookie, so the token has to travel in the query string, as it does in
  // the WebSocket URLs of these tests.
  EXPECT_EQ(page.header("set-cookie"), "");
  // A wrong token is turned away during the HTTP handshake, with a plain 403 in place of the
  // upgrade to a WebSocket.
  WsClient refused(w.port, "/websocket?token=nope-nope-nope-nope-nope-nope");
  EXPECT_EQ(refused.handshake().status, 403);
  EXPECT_EQ(w.proc->stop(SIGTERM), 0);
}

TEST(WebBinary, StartErrorsGoToStandardErrorWithStatusOne) {
  // Occupies a port for the whole loop below. The zeroed sin_port lets the kernel choose a free
  // one at bind, and getsockname then writes the chosen number back into the same structure.
  int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(busy, 1);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  std::string in_use = std::to_string(ntohs(a.sin_port));

  // Arguments after "web", extra environment, and the exact text expected on standard error. The
  // last case combines a busy port with a five-character token and expects the token's error,
  // which pins the order of the checks: the token comes before the port is bound.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {{"--port", in_use}, {}, "Error: port " + in_use + " is already in use\n"},
      {{"--port", "0"}, {}, "Error: port 0 is out of range (1-65535)\n"},
      {{"--port", "70000"}, {}, "Error: port 70000 is out of range (1-65535)\n"},
      {{"--port", "-1"}, {}, "Error: port -1 is out of range (1-65535)\n"},
      {{"--port", "1", "--public-url", "javascript:alert(1)"}, {},
       "Error: invalid public URL 'javascript:alert(1)': the public URL must start with http:// or https://\n"},
      {{"--port", in_use}, {{"ZELKOR_WEB_TOKEN", "short"}},
       "Error: ZELKOR_WEB_TOKEN must be at least 24 characters long\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{zelkor_binary(), "web"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv, c.env, 20);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << "no start line for a server that did not start";
  }
  close(busy);
}

TEST(WebBinary, HelpHostAndUnknownOptions) {
  // Help wins over starting: although a valid port is given, the process prints its usage and
  // exits with 0.
  auto help = run_process({zelkor_binary(), "web", "--port", "1", "--help"}, {}, 20);
  EXPECT_EQ(help.exit_code, 0);
  // Searching backwards from position 0 can only match at the very start, so this demands that the
  // help text begins with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: zelkor web [--port PORT] [--public-url URL] [--host ADDRESS]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  --host ADDRESS"), std::string::npos);
  EXPECT_EQ(run_process({zelkor_binary(), "web", "-h"}, {}, 20).out, help.out);

  // Unknown arguments exit with 2, whether they look like an option or not and even after a valid
  // --port. The usage line that follows the error is shorter than the one in the help: it leaves
  // out --host.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "Error: unknown option '--bogus'\n"},
      {{"--port", "8080", "extra"}, "Error: unknown option 'extra'\n"},
      {{"--hots", "127.0.0.1"}, "Error: unknown option '--hots'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{zelkor_binary(), "web"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv, {}, 20);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err + "Usage: zelkor web [--port PORT] [--public-url URL]\n");
    EXPECT_EQ(r.out, "");
  }
  // Problems with the value of --host exit with 1, not 2. A missing value still gets the usage
  // line, while a value that is no IP address gets the error alone.
  auto no_value = run_process({zelkor_binary(), "web", "--host"}, {}, 20);
  EXPECT_EQ(no_value.exit_code, 1);
  EXPECT_EQ(no_value.err, "Error: --host requires a value\nUsage: zelkor web [--port PORT] [--public-url URL]\n");
  auto bad = run_process({zelkor_binary(), "web", "--host", "localhost.invalid"}, {}, 20);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Error: cannot listen on localhost.invalid: not an IP address\n");
}

TEST(WebBinary, HostLimitsTheAddressesServed) {
  WebBinary w({}, {"--host", "127.0.0.1"});
  ASSERT_TRUE(w.proc->wait_stdout("?token=", 10)) << w.proc->err();
  ASSERT_TRUE(w.proc->wait_stdout("\n", 1));
  std::string port = std::to_string(w.port);
  EXPECT_EQ(w.proc->out(), "Zelkor web server starting on http://127.0.0.1:" + port +
                               " (accessible from this machine only)\nOpen: http://localhost:" + port +
                               "/?token=" + TOKEN + "\n");
  EXPECT_EQ(http_get(w.port, "/?token=" + TOKEN).status, 200);
  // Another address of this machine: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(w.port));
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  // Cleared so that a value left by an earlier call cannot satisfy the check for ECONNREFUSED.
  errno = 0;
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(fd);
  EXPECT_EQ(w.proc->stop(SIGTERM), 0);
}

TEST(WebBinary, NoProcessOfASessionHoldsTheToken) {
  WebBinary w;
  ASSERT_TRUE(w.proc->wait_stdout("?token=", 10)) << w.proc->err();
  WsClient ws(w.port, "/websocket?token=" + TOKEN + "&cols=100&rows=30");
  ASSERT_TRUE(ws.accepted());
  // Once the prompt is drawn the application is running, so the process tree examined below is
  // complete.
  ASSERT_TRUE(ws.wait_for(PLACEHOLDER, 10)) << ws.output();
  // Returns the file's bytes as they are, including the NULs that separate entries in environ and
  // cmdline. A file that cannot be opened gives an empty string.
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Children of any of a process's threads, from /proc (the task's own
  // list names only the children of that thread).
  auto children = [&](pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      // Only the entries of /proc whose names are all digits are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read(e.path() / "stat");
      // A stat line reads "pid (name) state ppid ...", and the name may itself hold spaces or
      // parentheses, so parsing starts after the last ")". For "42 (a b) S 7" that is index 7; two
      // further on lies "S 7", giving state S and parent 7.
      size_t close = stat.rfind(')');
      // A process that ended between the listing and the read gives an empty string, has no ")"
      // and is passed over.
      if (close == std::string::npos) continue;
      std::istringstream in(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      in >> state >> ppid;
      // A zombie has already exited but stays listed until its parent reaps it; counting it would
      // upset the checks for exactly one child.
      if (ppid == pid && state != "Z") out.push_back(std::stoi(name));
    }
    return out;
  };
  // The tree is a chain: the server has one keeper as its child, and the keeper has one
  // application.
  std::vector<pid_t> keepers = children(w.proc->pid());
  ASSERT_EQ(keepers.size(), 1u);
  pid_t keeper = keepers[0];
  std::vector<pid_t> apps = children(keeper);
  ASSERT_EQ(apps.size(), 1u);
  for (pid_t p : {w.proc->pid(), keeper, apps[0]}) {
    // The kernel shows the memory that held the environment at exec, so a variable merely unset
    // afterwards would still be found. This matters for the server, which WebBinary starts with
    // the token in its environment.
    std::string env = read("/proc/" + std::to_string(p) + "/environ");
    // Without this, an unreadable environ would come back empty and the search for the token would
    // pass without having looked at anything.
    EXPECT_FALSE(env.empty()) << p;
    EXPECT_EQ(env.find(TOKEN), std::string::npos) << "process " << p << " holds the token";
  }
  // The command line is a single argument with its closing NUL, so no option or path shows in it.
  EXPECT_EQ(read("/proc/" + std::to_string(keeper) + "/cmdline"), std::string("zelkor-web-keeper") + '\0');
  EXPECT_EQ(read("/proc/" + std::to_string(keeper) + "/comm"), "zelkor-web-keep\n");  // the kernel keeps 15 characters
  EXPECT_EQ(w.proc->stop(SIGTERM), 0);
}

TEST(WebBinary, ServesItsOwnExecutable) {
  WebBinary w;
  ASSERT_TRUE(w.proc->wait_stdout("?token=", 10)) << w.proc->err();
  WsClient ws(w.port, "/websocket?token=" + TOKEN + "&cols=100&rows=30");
  ASSERT_TRUE(ws.accepted()) << ws.handshake().status;
  // The first frame: the application's prompt input, on the alternate
  // screen, in true colour although the server's TERM is "xterm".
  ASSERT_TRUE(ws.wait_for(PLACEHOLDER, 10)) << ws.output();
  EXPECT_NE(ws.output().find("\x1b[?1049h"), std::string::npos);
  // 38;2 introduces a foreground colour given as red, green and blue, 38;5 one from the 256-colour
  // palette. Only the first may appear.
  EXPECT_NE(ws.output().find("\x1b[38;2;"), std::string::npos) << ws.output();
  EXPECT_EQ(ws.output().find("\x1b[38;5;"), std::string::npos);
}

TEST(WebBinary, ATypedPromptReachesTheEndpoint) {
  FakeServer chat;
  chat.set_default(answer({"ANSWER FROM THE ENDPOINT"}));
  OneShot data(chat, "test-model", "web");
  WebBinary w({{"ZELKOR_DATA_DIR", data.data_dir()}, {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/v"}});
  ASSERT_TRUE(w.proc->wait_stdout("?token=", 10)) << w.proc->err();
  WsClient ws(w.port, "/websocket?token=" + TOKEN + "&cols=100&rows=30");
  ASSERT_TRUE(ws.accepted());
  ASSERT_TRUE(ws.wait_for(PLACEHOLDER, 10)) << ws.output();
  ws.send_binary("hello from the browser");
  // A carriage return is what a terminal sends for Enter; it submits the text typed before it.
  ws.send_binary("\r");
  EXPECT_TRUE(ws.wait_for("ANSWER FROM THE ENDPOINT", 20)) << ws.output();
  bool seen = false;
  // The answer on screen shows only that some request was made. Looking through the recorded
  // bodies proves that the typed text was in one of them.
  for (const auto& body : chat_bodies(chat))
    if (body.dump().find("hello from the browser") != std::string::npos) seen = true;
  EXPECT_TRUE(seen);
}

TEST(WebBinary, ClosingTheSocketEndsTheApplicationAndTheShellsItStarted) {
  // The model runs a long command; the shell it runs in has a session of its
  // own, so only the server's tracking can end it when the browser goes.
  auto pid_file = std::filesystem::temp_directory_path() / ("zelkor-web-shell-" + std::to_string(::getpid()));
  // A file left by an earlier run with the same process id would hand the loop below the wrong
  // shell.
  std::filesystem::remove(pid_file);
  FakeServer chat;
  Reply call;
  // The scripted reply makes the application run bash, which writes its own pid ($$) to the file
  // and then sleeps for 300 seconds. That is far longer than the 15 seconds allowed below, so the
  // shell cannot pass the test by simply finishing.
  call.body = sse({tool_call_chunk(0, "c1", "bash",
                                   R"({"command": "echo $$ > )" + pid_file.string() + R"(; sleep 300"})"),
                   finish_chunk("tool_calls"), "[DONE]"});
  chat.enqueue_for("/v1/chat/completions", call);
  chat.set_default(answer({"done"}));
  OneShot data(chat, "test-model", "web-shell");
  WebBinary w({{"ZELKOR_DATA_DIR", data.data_dir()}, {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/v"}});
  ASSERT_TRUE(w.proc->wait_stdout("?token=", 10)) << w.proc->err();
  {
    WsClient ws(w.port, "/websocket?token=" + TOKEN + "&cols=100&rows=30");
    ASSERT_TRUE(ws.accepted());
    ASSERT_TRUE(ws.wait_for(PLACEHOLDER, 10)) << ws.output();
    ws.send_binary("run the long command\r");
    pid_t shell = -1;
    // Polls for up to 200 times 50 ms, about 10 seconds. While the file is missing or still empty
    // the read fails and shell stays at or below 0, which keeps the loop going.
    for (int i = 0; i < 200 && shell <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(pid_file);
      in >> shell;
    }
    ASSERT_GT(shell, 0) << "the shell never started: " << ws.output();
    // Shows that the shell is running before the socket closes; otherwise one that had ended by
    // itself would count as cleaned up.
    ASSERT_TRUE(process_alive(shell));
    ws.close();
    EXPECT_TRUE(wait_gone(shell, 15)) << "the shell outlived the connection";
  }
  std::filesystem::remove(pid_file);
  EXPECT_EQ(w.proc->stop(SIGTERM), 0);
}

TEST(WebBinary, AServerThatDiesTakesItsApplicationsAlong) {
  // The keeper of each application watches a pipe from the server, so even
  // a server killed outright leaves nothing running.
  Spawned server({ZELKOR_WEB_TEST_SERVER, ZELKOR_WEB_STANDIN, "--token", TOKEN});
  ASSERT_TRUE(server.wait_stdout("\n", 10));
  int port = static_cast<int>(number_after(server.out(), "PORT"));
  WsClient ws(port, "/websocket?token=" + TOKEN);
  ASSERT_TRUE(ws.accepted());
  ws.send_binary("shell\r");
  ASSERT_TRUE(ws.wait_for("SHELL ", 10));
  ASSERT_TRUE(ws.wait_for("\r\n", 2));
  pid_t app = static_cast<pid_t>(number_after(ws.output(), "PID"));
  pid_t shell = static_cast<pid_t>(number_after(ws.output(), "SHELL"));
  ASSERT_TRUE(process_alive(app));
  // SIGKILL cannot be caught, so the server runs no cleanup of its own. The kernel closes its end
  // of the pipe, and the client's socket object is still in scope, so it is the server's death
  // that must end both processes.
  server.stop(SIGKILL);
  EXPECT_TRUE(wait_gone(app, 10));
  EXPECT_TRUE(wait_gone(shell, 10));
}

}  // namespace
}  // namespace zelkor::testing
